#pragma once
// What one browser host's threads share: the host's state (its listening socket, the pages'
// event subscribers, the tasks queued for the thread that runs it, open folder choices), the
// small HTTP replies every route uses, and the routes each file of the host serves. Only for the
// browser host's own files.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_message.h"
#include "ui_host/download.h"
#include "ui_host/web_host.h"

namespace kel::ui_host::browser {

using Json = nlohmann::json;

// Writes all of `data` to the socket; false once the peer is gone.
bool send_all(int fd, std::string_view data);
// `s` as a JSON string.
std::string json_text(std::string_view s);
// One server-sent event as the pages' bridge reads it.
std::string event_frame(std::string_view event, std::string_view payload);
std::string forbidden();
std::string json_error(int status, std::string_view text);

struct Subscriber {
  std::string window;
  std::string connection;  // the page's own id, as it sends it with its commands
  std::deque<std::string> queue;
};

// The "requestId" of a command's arguments or an event's payload, top-level or inside "request".
std::optional<std::uint64_t> request_id_of(std::string_view json);

// Which page asked for each streamed reply: events that carry a request id go to that page alone.
class RequestOwners {
 public:
  void note(std::uint64_t id, std::string connection) {
    std::lock_guard lock(mu_);
    auto [it, fresh] = owners_.insert_or_assign(id, std::move(connection));
    if (!fresh) return;
    order_.push_back(id);
    if (order_.size() > kKept) {
      owners_.erase(order_.front());
      order_.pop_front();
    }
  }
  std::optional<std::string> owner(std::uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = owners_.find(id);
    if (it == owners_.end()) return std::nullopt;
    return it->second;
  }

 private:
  static constexpr std::size_t kKept = 4096;
  std::mutex mu_;
  std::map<std::uint64_t, std::string> owners_;
  std::deque<std::uint64_t> order_;
};

// A folder choice asked of the pages and not yet answered.
struct FolderChoice {
  std::string title;
  // The pages (connection ids) it was shown on: a reload of one of them shows it again, a tab
  // opened later does not.
  std::vector<std::string> shown_to;
  bool answered = false;
  std::optional<std::string> path;
};

// Everything the connection threads touch; they hold it by shared_ptr so a host that goes away
// never leaves them with dangling state.
struct Core : std::enable_shared_from_this<Core> {
  HostConfig config;
  std::uint16_t port = 0;
  std::string token;
  int listen_fd = -1;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  bool exiting = false;
  int exit_code = 0;
  std::vector<std::string> windows;

  std::mutex sub_mu;
  std::condition_variable sub_cv;
  std::vector<std::shared_ptr<Subscriber>> subscribers;

  std::atomic<int> connections{0};  // connection threads alive
  std::atomic<int> admitted{0};     // of those, the ones past their checks

  std::mutex pending_mu;
  std::deque<int> pending;  // sockets still sending their head, oldest first
  std::vector<int> open_sockets;  // every connection's socket until it is closed (pending_mu)

  DownloadTickets downloads;
  RequestOwners request_owners;

  std::mutex chooser_mu;
  std::condition_variable chooser_cv;
  std::uint64_t next_choice_id = 1;
  std::map<std::uint64_t, FolderChoice> choices;

  void enter_pending(int fd);

  // False when the connection was dropped for a newer one meanwhile.
  bool leave_pending(int fd);

  bool is_exiting();

  void post(std::function<void()> task);

  void exit(int code);

  void send_event(const std::string* target, std::string_view event, std::string_view payload);

  bool has_page();

  std::vector<std::string> page_connections();

  bool has_page_among(const std::vector<std::string>& connections);

  bool has_window(std::string_view label);

  const WindowSpec* spec_of(std::string_view label);

  // Built-in commands as far as a browser tab can honour them: events work, window queries
  // answer a plain, visible window, and window changes are accepted without effect.
  // Arguments of the wrong JSON kind fail the call instead of escaping as exceptions.
  void run_builtin(PageCall call);

  void run_builtin_unchecked(PageCall call);
};

// The event stream of one page: GET /ipc/events.
void serve_events(const std::shared_ptr<Core>& core, int fd, const http::HttpRequest& req);

// Files: the embedded pages, local thumbnails (/thumb), the program's own text files
// (/host/view) and Save As downloads (/download).
void serve_asset(const std::shared_ptr<Core>& core, int fd, const http::HttpRequest& req);
void serve_local_file(const std::shared_ptr<Core>& core, int fd, const http::HttpRequest& req);
void serve_view(const std::shared_ptr<Core>& core, int fd, const http::HttpRequest& req);
void serve_download(const std::shared_ptr<Core>& core, int fd, const http::HttpRequest& req);

// The folder chooser the pages draw: its listing (/host/folders), the pages' answer
// (/host/folder-answer), and the host's side of a choice.
void serve_folders(int fd, const http::HttpRequest& req);
void serve_folder_answer(const std::shared_ptr<Core>& core, int fd, const http::HttpRequest& req);
std::string folder_choice_payload(std::uint64_t id, const FolderChoice& choice);
WebHost::DialogAnswer pick_folder(Core& core, std::string_view title);

}  // namespace kel::ui_host::browser
