#pragma once
// The mode the command line asks for. Every argument is looked at, the program path included.

#include <string>
#include <vector>

namespace kel::shell {

enum class LaunchMode {
  kDesktop,     // the normal desktop start
  kAutoWidget,  // "--auto-widget" (ASCII letters in any case, whole word): wins over "--auto"
  kHeadless,    // "--auto" or "-Auto" (ASCII letters in any case, whole word)
};

LaunchMode choose_launch_mode(const std::vector<std::string>& args);

}  // namespace kel::shell
