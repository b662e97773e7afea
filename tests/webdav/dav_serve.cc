// The WebDAV server and the share server over one folder, for trying peers (litmus, rclone,
// cadaver) by hand without the whole application: dav_serve <folder> <webdav port> <share port>.
// Settings come from server_config.json in $APPDATA/kelVORANT as in the application. Runs until
// its standard input ends.

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "server_core/http_listener.h"
#include "server_core/server_config.h"
#include "smb/share_server.h"
#include "webdav/webdav_server.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: dav_serve <folder> <webdav port> <share port>\n");
    return 2;
  }
  using namespace kel;
  auto folder = std::make_shared<webdav::ServedFolder>(argv[1], server::default_server_config());
  std::string error;
  auto dav = server::start_http_listener(
      static_cast<std::uint16_t>(std::stoi(argv[2])),
      [folder](http::Transport& t, const std::string& peer) {
        webdav::serve_webdav_connection(*folder, t, peer);
      },
      error);
  auto share = server::start_http_listener(
      static_cast<std::uint16_t>(std::stoi(argv[3])),
      [folder](http::Transport& t, const std::string& peer) {
        smb::serve_share_connection(*folder, t, peer);
      },
      error);
  if (!dav || !share) {
    std::fprintf(stderr, "dav_serve: %s\n", error.c_str());
    return 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server::stop_running_servers();
  return 0;
}
