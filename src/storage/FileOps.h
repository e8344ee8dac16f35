// File operations behind JsonStorage, with the system's error texts
// ("open ./x.json: no such file or directory").
#pragma once

#include <string>
#include <string_view>

#include "core/Result.h"

namespace storage {

// The most a settings file may hold; real ones hold a few hundred bytes.
inline constexpr std::size_t kMaxFileBytes = 1024 * 1024;

// The whole content of the regular file at `path` (a symbolic link is
// followed). Anything else, such as a FIFO or a device, is refused without
// being read ("read ./x.json: not a regular file"), as is a file of more
// than kMaxFileBytes ("read ./x.json: file too large").
core::Result<std::string> ReadWholeFile(const std::string& path);

// Replaces the file at `path` with `bytes` atomically: the bytes go to a new
// file in the same folder, which is flushed to disk and then renamed over the
// target. The result is a regular file of mode 0600, whatever stood at
// `path` before (a looser mode, or a symbolic link, which is replaced and
// not followed). On any failure the old file stays whole and the temporary
// file is removed.
core::Status ReplaceFile(const std::string& path, std::string_view bytes);

// Removes the temporary files that saves of `path` left behind when their
// process died: "<path>.<16 hex digits>.tmp" files that no process holds
// locked and that are more than a few seconds old. Nothing else is touched,
// and failures are ignored. True when temporary files of `path` are left
// that a later call may find abandoned (too new, or locked, for now).
bool RemoveStaleTempFiles(const std::string& path);

core::Status RemoveFile(const std::string& path);

}  // namespace storage
