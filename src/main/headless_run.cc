#include "main/headless_run.h"

#include "backup/headless_run.h"

namespace kel::shell {

int run_headless(const std::vector<std::string>& args) { return backup::run_headless_backup(args); }

}  // namespace kel::shell
