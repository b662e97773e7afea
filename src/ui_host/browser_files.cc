// What the browser host serves as files: the embedded pages, local thumbnails, the program's own
// text files and Save As downloads. Files on disk are opened without following links and sent
// as they are read, never held whole in memory.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>

#include "ui_host/browser_core.h"

namespace kel::ui_host::browser {
namespace {

using http::content_type_for;
using http::http_response;
using http::http_response_head;
using http::HttpRequest;

constexpr off_t kMaxLocalFile = 64 * 1024 * 1024;

struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Streams the regular file at `file` (links not followed); its size is checked on the open
// descriptor before anything is read. `missing` answers a file that is not there.
void stream_file(int fd, const std::optional<std::filesystem::path>& file,
                 const std::string& content_type, off_t max_size,
                 const std::vector<std::string>& headers, std::string_view missing) {
  FdCloser in;
  struct stat st {};
  if (file) in.fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (in.fd < 0 || ::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    send_all(fd, http_response(404, "text/plain; charset=utf-8", std::string(missing),
                               {"Cache-Control: no-store"}));
    return;
  }
  if (st.st_size > max_size) {
    send_all(fd, http_response(413, "text/plain; charset=utf-8", "File too large"));
    return;
  }
  if (!send_all(fd, http_response_head(200, content_type, static_cast<std::size_t>(st.st_size),
                                       headers))) {
    return;
  }
  // A file that shrinks meanwhile ends the response early; the client sees it incomplete.
  char buf[64 * 1024];
  off_t left = st.st_size;
  while (left > 0) {
    ssize_t n = ::read(in.fd, buf, static_cast<std::size_t>(std::min<off_t>(left, sizeof buf)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (!send_all(fd, std::string_view(buf, static_cast<std::size_t>(n)))) return;
    left -= n;
  }
}

}  // namespace

void serve_local_file(const std::shared_ptr<Core>& core, int fd, const HttpRequest& req) {
  auto path = req.query_param("path");
  std::optional<std::filesystem::path> file;
  if (path) file = core->config.router->local_file(*path);
  stream_file(fd, file, file ? content_type_for(file->string()) : std::string(), kMaxLocalFile,
              {"Cache-Control: no-store"}, "Not found");
}

// GET /host/view?name=log: a text file of the program's own, shown read-only in a tab of its
// own: plain text that runs nothing and cannot be framed.
void serve_view(const std::shared_ptr<Core>& core, int fd, const HttpRequest& req) {
  if (req.method != "GET") {
    send_all(fd, http_response(405, "application/json", "\"Use GET\"", {"Allow: GET"}));
    return;
  }
  const std::string name = req.query_param("name").value_or("");
  auto file = core->config.router->viewable_file(name);
  if (!file) {
    send_all(fd, json_error(404, "Not found"));
    return;
  }
  const std::string_view missing = name == "log" ? "No central log records found yet."
                                                 : "No failed backup file list is available.";
  stream_file(fd, file, "text/plain; charset=utf-8", std::numeric_limits<off_t>::max(),
              {"Cache-Control: no-store", "Content-Disposition: inline",
               "Content-Security-Policy: default-src 'none'; sandbox", "X-Frame-Options: DENY"},
              missing);
}

// GET /download?ticket=…: the entry a ticket of offer_download names, resolved again now. The
// ticket only ever reached the page whose command asked for it, and it works once.
void serve_download(const std::shared_ptr<Core>& core, int fd, const HttpRequest& req) {
  if (req.method != "GET") {
    send_all(fd, http_response(405, "application/json", "\"Use GET\"", {"Allow: GET"}));
    return;
  }
  auto bound = core->downloads.take(req.query_param("ticket").value_or(""));
  if (!bound) {
    send_all(fd, json_error(410, "This download has expired or was already used. Choose Save As again."));
    return;
  }
  write_download_response(bound->root, bound->rel,
                          [fd](std::string_view data) { return send_all(fd, data); });
}

void serve_asset(const std::shared_ptr<Core>& core, int fd, const HttpRequest& req) {
  if (req.method != "GET" && req.method != "HEAD") {
    send_all(fd, http_response(405, "text/plain; charset=utf-8", "Method not allowed",
                               {"Allow: GET, HEAD"}));
    return;
  }
  std::string path = req.path == "/" ? "/index.html" : req.path;
  auto asset = core->config.router->asset(path);
  if (!asset) {
    send_all(fd, http_response(404, "text/plain; charset=utf-8", "Not found"));
    return;
  }
  std::vector<std::string> headers = {"Cache-Control: no-cache"};
  if (!core->config.csp.empty()) headers.push_back("Content-Security-Policy: " + core->config.csp);
  std::string response = http_response(200, asset->content_type, asset->body, headers);
  if (req.method == "HEAD") response.resize(response.find("\r\n\r\n") + 4);
  send_all(fd, response);
}

}  // namespace kel::ui_host::browser
