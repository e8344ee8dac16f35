// File operations behind JsonStorage, with the system's error texts
// ("open ./x.json: no such file or directory").
#pragma once

#include <string>
#include <string_view>

#include "core/Result.h"

namespace storage {

core::Result<std::string> ReadWholeFile(const std::string& path);

// Replaces the file at `path` with `bytes` atomically: the bytes go to a new
// file in the same folder, which is flushed to disk and then renamed over the
// target. A new file gets mode 0600; a replaced one keeps its mode. On any
// failure the old file stays whole and the temporary file is removed.
core::Status ReplaceFile(const std::string& path, std::string_view bytes);

// Removes the temporary files that saves of `path` left behind when their
// process died: "<path>.<16 hex digits>.tmp" files that no process holds
// locked and that are more than a few seconds old. Nothing else is touched,
// and failures are ignored.
void RemoveStaleTempFiles(const std::string& path);

core::Status RemoveFile(const std::string& path);

}  // namespace storage
