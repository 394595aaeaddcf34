#pragma once
// File helpers: whole-file reads and crash-safe replacement.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vorda {

Result<std::string> readFile(const std::filesystem::path& path);

// Writes bytes to a fresh, uniquely named temporary file beside path (created with `mode` from
// the start), flushes it to disk and renames it over path, so a reader or a crash sees either the
// old file or the new one, never a torn one. Concurrent writers of one path never share a
// temporary file; the last rename wins.
Status writeFileAtomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

// Creates the folder and its parents with `mode` for each folder it creates.
Status makeDirs(const std::filesystem::path& dir, mode_t mode = 0755);

}  // namespace vorda
