#pragma once
// The interface files built into the program (style sheets, the parameters file), read by their
// URL path in the embedded asset table ("/css/tokens.css"). The host installs the reader at
// start-up; until then no built-in file is available.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kel::commands {

using BuiltinFileReader = std::function<std::optional<std::string>(std::string_view url_path)>;

// Installs `reader` for the rest of the process; an empty function removes it.
void set_builtin_file_reader(BuiltinFileReader reader);
// The built-in file's text, or nothing when it is not part of this build.
std::optional<std::string> read_builtin_file(std::string_view url_path);

}  // namespace kel::commands
