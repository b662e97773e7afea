// The pages' event stream: every event the program sends reaches the pages of its window
// (a streamed reply only the page that asked), after the live state and any open folder choice
// a page that (re)connects must see first.

#include <algorithm>
#include <chrono>

#include "ui_host/browser_core.h"

namespace kel::ui_host::browser {

using http::HttpRequest;

void serve_events(const std::shared_ptr<Core>& core, int fd, const HttpRequest& req) {
  auto sub = std::make_shared<Subscriber>();
  sub->window = req.query_param("window").value_or("main");
  sub->connection = req.query_param("connection").value_or("");
  {
    std::lock_guard lock(core->sub_mu);
    core->subscribers.push_back(sub);
  }
  // Read after subscribing: whatever changes later arrives as its own event behind these.
  std::deque<std::string> first;
  if (core->config.live_state) {
    for (const auto& [event, payload] : core->config.live_state())
      first.push_back(event_frame(event, payload));
  }
  {
    std::lock_guard lock(core->chooser_mu);
    for (const auto& [id, choice] : core->choices) {
      const auto& shown = choice.shown_to;
      if (std::find(shown.begin(), shown.end(), sub->connection) == shown.end()) continue;
      first.push_back(event_frame("host_folder_dialog", folder_choice_payload(id, choice)));
    }
  }
  if (!first.empty()) {
    std::lock_guard lock(core->sub_mu);
    sub->queue.insert(sub->queue.begin(), first.begin(), first.end());
  }
  bool alive = send_all(fd,
                        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                        "Cache-Control: no-store\r\nConnection: close\r\n"
                        "X-Content-Type-Options: nosniff\r\n\r\n: connected\n\n");
  while (alive && !core->is_exiting()) {
    std::deque<std::string> batch;
    {
      std::unique_lock lock(core->sub_mu);
      core->sub_cv.wait_for(lock, std::chrono::seconds(15),
                            [&] { return !sub->queue.empty() || core->is_exiting(); });
      batch.swap(sub->queue);
    }
    if (batch.empty()) {
      alive = send_all(fd, ": keep-alive\n\n");
      continue;
    }
    for (const auto& frame : batch) {
      alive = send_all(fd, frame);
      if (!alive) break;
    }
  }
  std::lock_guard lock(core->sub_mu);
  std::erase(core->subscribers, sub);
}

}  // namespace kel::ui_host::browser
