#pragma once
// What a running WebDAV or share server holds: the shared folder, opened beneath a descriptor
// once it exists, and the settings it started with. The lock, the password and read-only are
// read again for every request (from the cached settings loader), so a change applies to the
// next request without a restart.

#include <filesystem>
#include <memory>
#include <mutex>

#include "platform/confined_root.h"
#include "server_core/server_config.h"

namespace kel::webdav {

class ServedFolder {
 public:
  ServedFolder(std::filesystem::path root, server::ServerConfig start_config)
      : path_(std::move(root)), start_config_(std::move(start_config)) {}

  const std::filesystem::path& path() const { return path_; }
  // The open folder; nothing while the folder cannot be opened (it is tried again next time).
  std::shared_ptr<const platform::ConfinedRoot> root();
  // The settings now in the file; the ones the server started with when the file cannot be read.
  server::ServerConfig settings() const;

 private:
  std::filesystem::path path_;
  server::ServerConfig start_config_;
  std::mutex mu_;
  std::shared_ptr<const platform::ConfinedRoot> root_;
};

}  // namespace kel::webdav
