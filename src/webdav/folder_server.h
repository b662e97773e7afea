#pragma once
// A running WebDAV or share server and its process-wide slot: start fills the slot, stop empties
// it, and every operation on one server holds that server's slot lock from start to end.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "commands/reply.h"
#include "http/http_connection.h"
#include "platform/tcp_server.h"
#include "server_core/server_config.h"
#include "shared/result.h"
#include "webdav/served_folder.h"

namespace kel::webdav {

using ConnectionServe =
    std::function<void(ServedFolder& folder, http::Transport& transport, const std::string& peer)>;

// What tells the WebDAV server and the share server apart in their control.
struct FolderServerKind {
  const char* label;  // firewall label and log name: "WebDAV", "SMB"
  ConnectionServe serve;
  std::function<std::uint16_t(const server::ServerConfig&)> port;
  // The folder to share, from the settings as the start has changed them.
  std::function<std::filesystem::path(const server::ServerConfig&)> folder;
  bool server::ServerConfig::*enabled;
};

class FolderServerSlot {
 public:
  explicit FolderServerSlot(FolderServerKind kind) : kind_(std::move(kind)) {}
  ~FolderServerSlot();

  // True at once when running. Otherwise loads the settings (defaults when unreadable), lets
  // `adjust` change them (the WebDAV task index), binds the port and starts serving, asks for the
  // firewall opening, sets the enabled flag and saves. A bind failure is the system's text and
  // changes nothing.
  Status start(const std::function<void(server::ServerConfig&)>& adjust = {});
  // Stops the server when running (requests in progress are cut off) and clears its enabled
  // flag in the file.
  void stop();
  bool running();
  // The running server's port, else the port the settings name.
  std::uint16_t port();
  // The folder the running server shares; nothing while it is stopped.
  std::optional<std::filesystem::path> folder();

 private:
  struct Running {
    std::shared_ptr<ServedFolder> folder;
    std::shared_ptr<platform::TcpServer> listener;
  };
  FolderServerKind kind_;
  std::mutex mu_;
  std::optional<Running> running_;
};

}  // namespace kel::webdav
