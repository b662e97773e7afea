// The process entry. The headless backup run ("--auto") is served here, in a program that links
// no desktop stack: starting GTK, WebKit, JavaScriptCore and GIO would cost an unattended run more
// than a small backup takes. Every other start hands over to kelvorant-desktop beside this
// program, with the same arguments and the same process.

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "index_store/sqlite_db.h"
#include "main/headless_run.h"
#include "main/launch_mode.h"
#include "platform/paths.h"
#include "shared/central_log.h"

namespace {

constexpr const char* kDesktopProgram = "kelvorant-desktop";

// An index save that outlasted its task's wait may still be writing. Ending the process under it
// would throw that work away, so give it as long as the task itself waited.
int finish(int code) {
  if (!kel::index_store::wait_for_open_databases(std::chrono::seconds(180)))
    kel::append_central_log("Exit: an index write was still running after 180s and is abandoned.");
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (kel::shell::choose_launch_mode(args) == kel::shell::LaunchMode::kHeadless)
    return finish(kel::shell::run_headless(args));

  const std::filesystem::path desktop = kel::platform::executable_dir() / kDesktopProgram;
  ::execv(desktop.c_str(), argv);
  std::fprintf(stderr, "kelVORANT: cannot start %s: %s\n", desktop.c_str(), std::strerror(errno));
  return 127;
}
