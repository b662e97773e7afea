#pragma once
// Runs one route of the transfer family on a request given as raw bytes, over a transport that
// records the reply (file bodies included), and splits the reply for the assertions.

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "platform/confined_root.h"
#include "rest_api/transfer_context.h"

namespace kel::rest::testing {

class RecordingTransport final : public http::Transport {
 public:
  // "<gone>" as a piece: the peer closes there (read_some gives 0 from then on).
  explicit RecordingTransport(std::deque<std::string> pieces) : pieces_(std::move(pieces)) {}
  long read_some(char* buffer, std::size_t size, http::Clock::time_point deadline) override;
  bool write_all(std::string_view data, std::chrono::milliseconds idle) override;
  bool send_file(int fd, std::uint64_t offset, std::uint64_t length,
                 std::chrono::milliseconds idle) override;
  std::string written;
  std::size_t sendfile_calls = 0;

 private:
  std::deque<std::string> pieces_;
};

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool has(const std::string& name) const { return headers.count(name) > 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

Reply parse_reply(const std::string& bytes);

// Runs a command line the test built itself (fixed tools, temporary paths): its standard output,
// and its exit code in `exit_code` when given.
std::string run_capture(const std::string& command, int* exit_code = nullptr);

// Indexes every folder below `root`, deepest first, as a full index run would leave it.
void index_whole_tree(const std::filesystem::path& root);

struct RouteOptions {
  bool read_only = false;
  bool locked = false;
  std::vector<std::string>* console = nullptr;
};

// Sends `head` (a request head without its blank line) and `body_pieces` to `route`.
Reply run_route(const std::function<void(TransferContext&)>& route, const std::string& head,
                std::deque<std::string> body_pieces, const platform::ConfinedRoot& root,
                const RouteOptions& options = {});

}  // namespace kel::rest::testing
