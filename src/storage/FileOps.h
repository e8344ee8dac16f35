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

core::Status RemoveFile(const std::string& path);

}  // namespace storage
