#include "main/headless_run.h"

#include <chrono>

#include "backup/headless_run.h"
#include "index_store/index_reader.h"
#include "index_store/search_structure.h"
#include "index_store/sqlite_db.h"
#include "shared/central_log.h"

namespace kel::shell {

int run_headless(const std::vector<std::string>& args) { return backup::run_headless_backup(args); }

int finish_process(int code) {
  // A search structure half built is finished at a later start; the exit does not wait for it.
  index_store::stop_search_structure_builds();
  index_store::close_index_readers();
  if (!index_store::wait_for_open_databases(std::chrono::seconds(180)))
    append_central_log("Exit: an index write was still running after 180s and is abandoned.");
  return code;
}

}  // namespace kel::shell
