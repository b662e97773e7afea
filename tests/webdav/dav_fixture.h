#pragma once
// A served folder for the WebDAV and share server tests: a fresh shared root, a data folder of
// its own (APPDATA) holding server_config.json, and one of the servers listening on a free
// loopback port of the private network.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "platform/tcp_server.h"
#include "server_core/server_config.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"
#include "webdav/folder_server.h"

namespace kel::testing {

class DavFixture {
 public:
  explicit DavFixture(webdav::ConnectionServe serve);
  ~DavFixture();

  std::uint16_t port() const { return listener_->port(); }
  const std::filesystem::path& root() const { return root_; }
  TempDir& dir() { return dir_; }
  // Rewrites server_config.json with `change` applied to the current settings.
  void settings(const std::function<void(server::ServerConfig&)>& change);

 private:
  TempDir dir_;
  EnvGuard env_;
  std::filesystem::path root_;
  std::shared_ptr<platform::TcpServer> listener_;
};

// Every entry below `root` with its kind and content (links by their target), for "nothing
// changed" checks.
std::map<std::string, std::string> snapshot_tree(const std::filesystem::path& root);

}  // namespace kel::testing
