/*
 * Runs a route in-process against a scripted request and hands back what it wrote. run_route
 * queues the head and the body pieces in a RecordingTransport, reads the head from it, then calls
 * the route with a TransferContext over the same transport, so the route reads on where the head
 * ended. Plain writes and file sends both append to `written`, which parse_reply splits once the
 * route has returned. The remaining helpers set up or inspect the surroundings: a shell command's
 * output and a fully indexed folder tree.
 */
#include "rest_api/route_harness.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <vector>

#include "index_store/folder_refresh.h"
#include "index_store/folder_scan.h"
#include <sys/wait.h>

namespace kel::rest::testing {

long RecordingTransport::read_some(char* buffer, std::size_t size, http::Clock::time_point) {
  // The "<gone>" piece stays in the queue, which is what makes the end permanent.
  if (pieces_.empty() || pieces_.front() == "<gone>") return 0;
  std::string& p = pieces_.front();
  // A read stops at the end of a piece: "abc" and "de" read with a size of 10 give 3, then 2, so
  // the test decides where reads split.
  std::size_t n = std::min(size, p.size());
  std::copy_n(p.data(), n, buffer);
  p.erase(0, n);
  if (p.empty()) pieces_.pop_front();
  return static_cast<long>(n);
}

bool RecordingTransport::write_all(std::string_view data, std::chrono::milliseconds) {
  written.append(data);
  return true;
}

bool RecordingTransport::send_file(int fd, std::uint64_t offset, std::uint64_t length,
                                   std::chrono::milliseconds) {
  ++sendfile_calls;
  std::string bytes(length, '\0');
  // A range that reaches past the end of the file reads short; the call then fails and records
  // nothing.
  ssize_t n = ::pread(fd, bytes.data(), length, static_cast<off_t>(offset));
  if (n != static_cast<ssize_t>(length)) return false;
  written += bytes;
  return true;
}

std::string run_capture(const std::string& command, int* exit_code) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  int status = ::pclose(pipe);
  // -1 stands for a command that did not exit by itself, such as one ended by a signal.
  if (exit_code) *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

void index_whole_tree(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::vector<std::string> rels{""};
  for (auto& e : fs::recursive_directory_iterator(root))
    if (e.is_directory() && !e.is_symlink())
      rels.push_back(fs::relative(e.path(), root).generic_string());
  // Descending order puts a folder after everything below it: "a/b", then "a", then "" for the
  // root itself.
  std::sort(rels.begin(), rels.end(), std::greater<>());
  for (auto& rel : rels) {
    auto listing = index_store::list_folder_for_index(root.string(), rel);
    ASSERT_TRUE(listing.ok());
    ASSERT_TRUE(index_store::refresh_indexed_folder(root.string(), rel, *listing).ok());
  }
}

Reply parse_reply(const std::string& bytes) {
  Reply r;
  auto end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  std::string head = bytes.substr(0, end);
  r.body = bytes.substr(end + 4);
  std::size_t pos = head.find("\r\n");
  std::string status_line = head.substr(0, pos);
  // In "HTTP/1.1 200 OK" the code starts at offset 9. A reply without a blank line has already
  // returned with status 0.
  r.status = std::stoi(status_line.substr(9, 3));
  while (pos != std::string::npos) {
    std::size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    // Expects exactly one space after the colon; a repeated header keeps its last value.
    r.headers[name] = line.substr(colon + 2);
    pos = next;
  }
  return r;
}

Reply run_route(const std::function<void(TransferContext&)>& route, const std::string& head,
                std::deque<std::string> body_pieces, const platform::ConfinedRoot& root,
                const RouteOptions& options) {
  body_pieces.push_front(head + "\r\n\r\n");
  RecordingTransport transport(std::move(body_pieces));
  http::HeadOutcome outcome = http::read_request_head(transport);
  // ASSERT needs a void function, so a bad head is only recorded here and the route still runs.
  EXPECT_EQ(outcome.kind, http::HeadOutcome::kRequest) << outcome.reason;
  TransferContext ctx{transport, outcome, root, "192.0.2.7", options.read_only, options.locked, {}};
  if (options.console) ctx.console = [&](const std::string& line) { options.console->push_back(line); };
  route(ctx);
  return parse_reply(transport.written);
}

}  // namespace kel::rest::testing
