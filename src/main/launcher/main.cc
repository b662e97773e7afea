// The process entry. The headless backup run ("--auto") is served here, in a program that links
// no desktop stack: starting GTK, WebKit, JavaScriptCore and GIO would cost an unattended run more
// than a small backup takes. Every other start hands over to kelvorant-desktop beside this
// program, with the same arguments and the same process.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "main/headless_run.h"
#include "main/launch_mode.h"
#include "platform/paths.h"

namespace {

constexpr const char* kDesktopProgram = "kelvorant-desktop";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (kel::shell::choose_launch_mode(args) == kel::shell::LaunchMode::kHeadless)
    return kel::shell::finish_process(kel::shell::run_headless(args));

  const std::filesystem::path desktop = kel::platform::executable_dir() / kDesktopProgram;
  ::execv(desktop.c_str(), argv);
  std::fprintf(stderr, "kelVORANT: cannot start %s: %s\n", desktop.c_str(), std::strerror(errno));
  return 127;
}
