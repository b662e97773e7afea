#pragma once
// Opening a file or folder the way the desktop would on a double click.

#include <filesystem>

#include "shared/result.h"

namespace kel::commands {

// Opens `path` with its default program and returns without waiting for it. The path is used as
// given. Fails with "Could not open {path}: {system message}".
Status open_with_shell(const std::filesystem::path& path);

// For a text file the user wants to read (a CSV list): its default program, else the text
// editor's (text/plain), else the file shown in the file manager. Fails with
// open_with_shell's text and what the fallbacks said.
Status open_text_file(const std::filesystem::path& path);

}  // namespace kel::commands
