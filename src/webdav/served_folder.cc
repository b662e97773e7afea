/*
 * Opens the shared folder on first use and keeps it under a mutex, and asks the loader for the
 * settings at each settings() call.
 */
#include "webdav/served_folder.h"

#include <string>

namespace kel::webdav {

std::shared_ptr<const platform::ConfinedRoot> ServedFolder::root() {
  std::lock_guard lock(mu_);
  if (!root_) {
    std::string error;
    root_ = platform::ConfinedRoot::open(path_, error);
  }
  return root_;
}

server::ServerConfig ServedFolder::settings() const {
  auto loaded = server::load_server_config();
  return loaded.ok() ? loaded.value() : start_config_;
}

}  // namespace kel::webdav
