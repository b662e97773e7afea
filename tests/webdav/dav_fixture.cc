/*
 * Starts one server over a temporary shared folder and lets tests change its settings while it
 * runs. The constructor sets APPDATA first, then saves a configuration that permits writing, then
 * starts the listener; settings loads, changes and saves that configuration again. snapshot_tree
 * turns a tree into a map that can be compared.
 */
#include "webdav/dav_fixture.h"

#include "server_core/http_listener.h"

namespace kel::testing {

DavFixture::DavFixture(webdav::ConnectionServe serve) {
  env_.set("APPDATA", (dir_ / "appdata").string());
  std::filesystem::create_directories(dir_ / "appdata" / "kelVORANT");
  root_ = dir_.mkdir("share");
  settings([](server::ServerConfig& c) { c.read_only = false; });
  std::string error;
  auto folder = std::make_shared<webdav::ServedFolder>(root_, server::default_server_config());
  // Port 0 lets the system pick a free port. The handler shares ownership of the folder, so the
  // folder outlives this constructor.
  listener_ = server::start_http_listener(
      0,
      [folder, serve](http::Transport& transport, const std::string& peer) {
        serve(*folder, transport, peer);
      },
      error, "127.0.0.1");
}

DavFixture::~DavFixture() {
  if (listener_) listener_->stop(std::chrono::milliseconds(500));
}

void DavFixture::settings(const std::function<void(server::ServerConfig&)>& change) {
  auto loaded = server::load_server_config();
  server::ServerConfig config = loaded.ok() ? loaded.value() : server::default_server_config();
  change(config);
  (void)server::save_server_config(config);
}

std::map<std::string, std::string> snapshot_tree(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    const auto rel = std::filesystem::relative(it->path(), root).string();
    // Links are tested first because is_directory follows them. The iterator by default does not
    // descend into linked folders.
    if (it->is_symlink()) {
      out[rel] = "link:" + std::filesystem::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "folder";
    } else {
      out[rel] = "file:" + read_file(it->path());
    }
  }
  return out;
}

}  // namespace kel::testing
