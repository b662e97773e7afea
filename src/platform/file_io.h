#pragma once
// Small whole-file operations that need more than std::filesystem offers: an append that lands
// in one write, and a rewrite that never leaves a half-written file behind.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace kel::platform {

// Appends `bytes` to `file` with a single write on a descriptor opened with O_APPEND, creating
// the file (mode 0644 before umask) when it is missing. Other appenders, in this process or
// another, never split the bytes. Returns the error of open or write; a short write is an error.
std::error_code append_to_file(const std::filesystem::path& file, std::string_view bytes);

// Replaces the whole content of `file` with `bytes`: writes a temporary sibling ending in ".tmp",
// flushes it, then renames it over `file`. On failure `file` keeps its previous content and the
// temporary file is removed.
std::error_code replace_file_contents(const std::filesystem::path& file, std::string_view bytes);

// Reads the whole of `file` into `out`. Returns the error of open or read; `out` is then
// unspecified.
std::error_code read_whole_file(const std::filesystem::path& file, std::string& out);

}  // namespace kel::platform
