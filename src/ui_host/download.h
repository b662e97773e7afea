#pragma once
// Browser downloads of one entry beneath a task root: the one-time tickets that name it and the
// response that delivers it (a file as an attachment, a folder as a ZIP streamed as it is made).

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/confined_root.h"

namespace kel::ui_host {

inline constexpr std::chrono::seconds kDownloadTicketLifetime{60};

// `bytes` random bytes from the system as lowercase hex; empty when it has no random source.
std::string random_hex(std::size_t bytes);

// Tickets are random, used at most once and expire unused after their lifetime.
class DownloadTickets {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  struct Bound {
    std::filesystem::path root;  // the task root the entry is resolved beneath when served
    std::string rel;             // plain names joined by "/", never empty
  };

  explicit DownloadTickets(Clock clock = {},
                           std::chrono::seconds lifetime = kDownloadTicketLifetime);

  // Empty when the system has no random source.
  std::string issue(std::filesystem::path root, std::string rel);
  // What the ticket names, once; nothing for an unknown, used or expired ticket.
  std::optional<Bound> take(std::string_view ticket);

 private:
  struct Entry {
    Bound bound;
    std::chrono::steady_clock::time_point expires;
  };
  Clock clock_;
  std::chrono::seconds lifetime_;
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> tickets_;
};

// `attachment; filename="…"` with an ASCII stand-in for the name, plus `filename*=UTF-8''…` for
// a name that is UTF-8 text: the header never carries the name's raw bytes.
std::string content_disposition(std::string_view name);

using DownloadSink = std::function<bool(std::string_view)>;

// The folder `tree` as a ZIP under the top name `top`: deflated,
// UTF-8 names, ZIP64 where sizes need it. Links are never followed out of the tree, and a link to
// a folder is left out so that no loop can be walked; other links to files inside give the file.
// Empty on success, else the reason (the sink may have received part of the archive).
std::string write_folder_zip(const platform::ConfinedRoot& tree, std::string_view top,
                             const DownloadSink& sink);

// The whole HTTP response for the entry `rel` beneath `root`, resolved now: 404 when it is gone or
// leaves the root. A folder's archive ends the connection (its length is not known beforehand).
void write_download_response(const std::filesystem::path& root, std::string_view rel,
                             const DownloadSink& sink);

}  // namespace kel::ui_host
