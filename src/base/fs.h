// File helpers with the house rules: folders 0700, files 0600, replacement through "<name>.tmp"
// and a rename so readers see the old or the new whole content.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ovelis::base {

// Creates dir and every missing parent with `mode`; fine when it exists as a folder.
Error MkdirAll(const std::string& dir, unsigned mode = 0700);

// Writes content to path + ".tmp" (created or truncated, `mode`, flushed to disk), then renames it
// over path. Errors: "write tmp <what>: %w", "rename <what>: %w" where <what> names the file.
// Concurrent writers of one path (threads or processes) take turns on an exclusive lock of the
// ".tmp" file; a stale ".tmp" left by a crash is simply overwritten.
Error WriteFileAtomic(const std::string& path, std::string_view content, std::string_view what, unsigned mode = 0600);

// Reads a whole file; a missing file's error Is(std::errc::no_such_file_or_directory).
Result<std::string> ReadFile(const std::string& path);

// The characters that separate a path's parts; JoinPath puts in the first.
#ifdef _WIN32
inline constexpr char kSeparators[] = "\\/";
#else
inline constexpr char kSeparators[] = "/";
#endif

std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace ovelis::base
