// The browser host end to end over loopback with a real HTTP client: pages, the token and Host
// checks, commands routed to the dispatcher, built-in commands through the permission table, and
// events over the server-sent event stream.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "analyzer/side_by_side.h"
#include "main/app_context.h"
#include "main/host_adapters.h"
#include "main/page_router.h"
#include "shared/central_log.h"
#include "shared/event_sink.h"
#include "shared/run_state.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"
#include "ui_host/web_host.h"

namespace kel::shell {
namespace {

// The status stays 0 when the transfer itself fails, so a failed connection cannot pass for an
// expected answer.
struct HttpResult {
  long status = 0;
  std::string body;
  std::string headers;
};

// Serves as libcurl's callback for both body and headers. It must return the full byte count,
// because libcurl aborts the transfer on any other value.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Runs one blocking request on a handle of its own. Methods other than "POST" go out as GET
// without the body. A status such as 403 is still a completed transfer for libcurl, so refusals
// reach the caller with their headers and text.
HttpResult http(const std::string& url, const std::string& method, const std::string& body,
                const std::vector<std::string>& headers) {
  HttpResult r;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r.headers);
  // A host that never answers fails the test after 20 seconds instead of hanging it.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  // Keeps loopback requests away from a proxy that the environment may name.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl keeps only this pointer and measures the text up to its null byte; body belongs to
    // the caller and outlives the transfer.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  }
  if (curl_easy_perform(curl) == CURLE_OK)
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  // The transfer uses the header list, so it can be freed only afterwards.
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return r;
}

// Polls `text`, which another thread appends to under `mu`, for up to ten seconds.
bool wait_until_contains(std::mutex& mu, const std::string& text, const std::string& part) {
  // 400 tries 25 ms apart make up the ten seconds. The lock is released before each sleep, or the
  // writing thread could not append.
  for (int i = 0; i < 400; ++i) {
    {
      std::lock_guard lock(mu);
      if (text.find(part) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// Starts a host for each test and runs it on a thread of its own. SetUp takes base_ and token_
// from the address the host reports, and the helpers below work only once that has succeeded.
class BrowserHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The data folders are pointed into the temporary directory before anything is built, so that
    // the tests stay away from the user's own.
    env_.set("APPDATA", (tmp_.path() / "appdata").string());
    env_.set("LOCALAPPDATA", (tmp_.path() / "local").string());
    auto ctx = build_app_context();
    ASSERT_TRUE(ctx.ok());
    ui_host::HostConfig config;
    config.windows = ctx->windows;
    config.csp = ctx->csp;
    config.router = std::make_shared<ShellRouter>(
        ctx->permissions, LocalFileScope::from_patterns(ctx->asset_scope), dispatcher_fn());
    config.live_state = live_backup_state;
    std::string error, url;
    host_ = ui_host::make_browser_host(config, 0, error, &url);
    ASSERT_TRUE(host_) << error;
    // The address is the base, this marker and then the token, so cutting at the marker yields
    // both parts.
    auto at = url.find("/index.html?token=");
    ASSERT_NE(at, std::string::npos) << url;
    base_ = url.substr(0, at);
    token_ = url.substr(at + std::strlen("/index.html?token="));
    set_event_sink(make_host_event_sink(*host_));
    runner_ = std::thread([this] { exit_code_ = host_->run(); });
  }

  // The order matters. The event sink was made from the host and is removed first; exit() then
  // ends run(), and the thread is joined before the host it runs on is destroyed. The code 3 must
  // come back through run(), which the initial -1 would not show. The null checks cover a SetUp
  // that failed early.
  void TearDown() override {
    set_event_sink(nullptr);
    if (host_) host_->exit(3);
    if (runner_.joinable()) runner_.join();
    if (host_) EXPECT_EQ(exit_code_.load(), 3);
    host_.reset();
  }

  // Posts args to the command's path. The name is escaped because names such as
  // "plugin:window|close" hold characters that do not belong in a path as they are. No token is
  // added: a test passes it in extra, so that leaving it out can be tested too.
  HttpResult invoke(const std::string& command, const std::string& args,
                    std::vector<std::string> extra = {}) {
    char* escaped = curl_easy_escape(nullptr, command.c_str(), 0);
    std::string path = std::string("/ipc/") + escaped;
    curl_free(escaped);
    extra.push_back("Content-Type: application/json");
    return http(base_ + path, "POST", args, extra);
  }

  // The 17 characters skipped are 7 for the scheme with its slashes, 9 for the dotted loopback
  // address and 1 for the colon, which leaves the digits of the port.
  std::uint16_t port() const { return static_cast<std::uint16_t>(std::stoi(base_.substr(17))); }

  // A raw loopback connection; -1 when it cannot be made.
  int connect_raw() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Sends `request` and reads the answer until the server closes or `seconds` pass.
  std::string exchange_raw(const std::string& request, int seconds = 10) const {
    int fd = connect_raw();
    if (fd < 0) return {};
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[4096];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // Each poll waits at most 100 ms, so the deadline is noticed even when the server keeps the
    // connection open and sends nothing, as an event stream may.
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // Zero means that the server closed and a negative value an error; either way the text read
      // so far is returned.
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
  }

  // Raw requests have to carry this header themselves, since the host refuses a foreign one.
  std::string host_header() const { return "Host: 127.0.0.1:" + std::to_string(port()); }

  kel::testing::TempDir tmp_;
  kel::testing::EnvGuard env_;
  std::unique_ptr<ui_host::WebHost> host_;
  std::thread runner_;
  // Written by the runner thread and read by the test's thread, hence atomic; -1 means that run()
  // has not returned.
  std::atomic<int> exit_code_{-1};
  std::string base_;
  std::string token_;
};

TEST_F(BrowserHostTest, ServesPagesWithTheirContentTypeAndPolicy) {
  // No token is sent here: pages and scripts are served without one, unlike commands, events and
  // thumbnails.
  auto page = http(base_ + "/index.html", "GET", "", {});
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.headers.find("text/html"), std::string::npos);
  EXPECT_NE(page.headers.find("Content-Security-Policy: default-src 'self'; script-src 'self'"),
            std::string::npos);
  EXPECT_NE(page.body.find("<html"), std::string::npos);
  EXPECT_EQ(http(base_ + "/js/bridge.js", "GET", "", {}).status, 200);
  EXPECT_EQ(http(base_ + "/popups/nope.html", "GET", "", {}).status, 404);
}

// With a good token "nope" would give 400 as an unknown command, so a 403 shows that the checks
// come before the dispatch. The Host and Origin cases carry the right token, so only the header
// can be the cause. The page needs no token, but it does need the right Host.
TEST_F(BrowserHostTest, RefusesMissingTokenForeignHostAndForeignOrigin) {
  const std::string tok = "X-Kel-Token: " + token_;
  EXPECT_EQ(invoke("nope", "{}").status, 403);
  EXPECT_EQ(invoke("nope", "{}", {"X-Kel-Token: wrong"}).status, 403);
  EXPECT_EQ(invoke("nope", "{}", {tok, "Host: attacker.example"}).status, 403);
  EXPECT_EQ(invoke("nope", "{}", {tok, "Origin: http://attacker.example"}).status, 403);
  EXPECT_EQ(http(base_ + "/index.html", "GET", "", {"Host: attacker.example"}).status, 403);
  EXPECT_EQ(http(base_ + "/ipc/events", "GET", "", {}).status, 403);
}

TEST_F(BrowserHostTest, CommandsReachTheDispatcher) {
  const std::string tok = "X-Kel-Token: " + token_;
  // The dispatcher's own error comes back as a JSON string, quotes included, which shows that the
  // request passed all the earlier checks.
  auto unknown = invoke("nope", "{}", {tok});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, "\"Command nope not found\"");

  // The token may also come in the query, as curl users paste it from the printed address.
  auto by_query = http(base_ + "/ipc/nope?token=" + token_, "POST", "{}", {});
  EXPECT_EQ(by_query.body, "\"Command nope not found\"");

  auto profile = invoke("load_profile", "{}", {tok});
  EXPECT_EQ(profile.status, 200) << profile.body;

  // A refusal by the permission table is a 400 with a text of its own, distinct both from a
  // missing command and from the 403 of a bad token.
  auto refused = invoke("plugin:window|set_focus", "{}", {tok});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "\"Command plugin:window|set_focus not allowed by ACL\"");

  // X-Kel-Window names the window that asks, and permission is decided for that window.
  auto widget = invoke("plugin:window|close", "{}", {tok, "X-Kel-Window: widget"});
  EXPECT_EQ(widget.body, "\"Command plugin:window|close not allowed by ACL\"");

  // Malformed input fails the one call and leaves the host serving.
  auto wrong_kind = invoke("plugin:event|emit", R"({"event": 5})", {tok});
  EXPECT_EQ(wrong_kind.status, 400);
  EXPECT_NE(wrong_kind.body.find("invalid args"), std::string::npos);
  // %FF decodes to a byte that never occurs in UTF-8; the host must still produce a readable reply
  // for such a name.
  auto bad_name = http(base_ + "/ipc/%FF", "POST", "{}", {tok});
  EXPECT_EQ(bad_name.status, 400);
  EXPECT_NE(bad_name.body.find("not found"), std::string::npos);
  EXPECT_EQ(invoke("nope", "not json", {tok}).status, 400);

  auto allowed = invoke("plugin:window|is_maximized", "{}", {tok});
  EXPECT_EQ(allowed.status, 200);
  EXPECT_EQ(allowed.body, "false");
}

// A compare of many rows is sent while it is written, in chunks; the page reads the same text a
// reply held whole would have carried.
TEST_F(BrowserHostTest, ALargeReplyIsSentInChunksAndArrivesWhole) {
  const analyzer::TaskRoots roots{(tmp_.path() / "src").string(), (tmp_.path() / "dst").string()};
  // Going 200 rows past kWholeReplyRows forces the chunked form. The quotes in the names need
  // escaping in JSON, the sizes run from 0 to 12 bytes, and every fourth file also exists in the
  // destination, so the rows are not all alike.
  for (size_t i = 0; i < analyzer::kWholeReplyRows + 200; ++i) {
    tmp_.write("src/file \"" + std::to_string(i) + "\".txt", std::string(i % 13, 'x'));
    if (i % 4 == 0) tmp_.write("dst/file \"" + std::to_string(i) + "\".txt", "y");
  }
  // The same comparison, run directly on the same folders, gives the text that the chunks must add
  // up to.
  auto expected = analyzer::compare_reply_text(roots, "", 0, {});
  ASSERT_TRUE(expected.ok()) << expected.error();
  const std::string whole = std::move(*expected).joined();

  // The extra braces around the source and destination pair make backup_paths an array of one
  // object; with one pair fewer it would be the object itself.
  nlohmann::json args = {
      {"request",
       {{"config",
         {{"backup_paths",
           {{{"source", roots.source}, {"destination", roots.destination}}}}}},
        {"taskIndex", 0}}}};
  auto reply = invoke("analyze_space", args.dump(), {"X-Kel-Token: " + token_});
  EXPECT_EQ(reply.status, 200) << reply.body.substr(0, 200);
  EXPECT_NE(reply.headers.find("Transfer-Encoding: chunked"), std::string::npos) << reply.headers;
  // The sizes are compared first for a readable failure; the plain truth check after it avoids
  // printing two very long texts.
  EXPECT_EQ(reply.body.size(), whole.size());
  EXPECT_TRUE(reply.body == whole);

  // A small one still goes whole, with its length.
  tmp_.write("one/src/a.txt", "1");
  // The destination folder is never created, and the comparison must still answer.
  args["request"]["config"]["backup_paths"][0] = {
      {"source", (tmp_.path() / "one/src").string()},
      {"destination", (tmp_.path() / "one/dst").string()}};
  auto small = invoke("analyze_space", args.dump(), {"X-Kel-Token: " + token_});
  EXPECT_EQ(small.status, 200);
  EXPECT_NE(small.headers.find("Content-Length: " + std::to_string(small.body.size())),
            std::string::npos)
      << small.headers;
}

TEST_F(BrowserHostTest, ThumbnailsComeOnlyFromTheCacheFolders) {
  // LOCALAPPDATA points at "local", which puts the first file in the thumbnail cache. The second
  // one exists too, so its 404 below comes from where it lies and not from a missing file.
  auto inside = tmp_.path() / "local" / "kelVORANT" / "thumbnails" / "a.png";
  auto outside = tmp_.path() / "appdata" / "secret.txt";
  for (const auto& p : {inside, outside}) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << "bytes of " << p.filename().string();
  }
  auto url = [&](const std::filesystem::path& p, const std::string& token) {
    char* escaped = curl_easy_escape(nullptr, p.c_str(), 0);
    std::string u = base_ + "/thumb?path=" + escaped + "&token=" + token;
    curl_free(escaped);
    return u;
  };
  auto served = http(url(inside, token_), "GET", "", {});
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "bytes of a.png");
  EXPECT_NE(served.headers.find("image/png"), std::string::npos);
  EXPECT_EQ(http(url(outside, token_), "GET", "", {}).status, 404);
  EXPECT_EQ(http(url(inside, "wrong"), "GET", "", {}).status, 403);
}

TEST_F(BrowserHostTest, EventsArriveOverTheEventStream) {
  std::mutex mu;
  std::string stream;
  std::atomic<bool> stop{false};
  // curl_easy_perform blocks for as long as the stream is open, so the reading needs a thread of
  // its own.
  std::thread reader([&] {
    CURL* curl = curl_easy_init();
    std::string url = base_ + "/ipc/events?window=main&token=" + token_;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    struct Sink {
      std::mutex* mu;
      std::string* out;
      std::atomic<bool>* stop;
    } sink{&mu, &stream, &stop};
    // The plus sign turns the lambda into a plain function pointer, which the variadic
    // curl_easy_setopt needs, so the state travels through Sink instead of captures. Once stop is
    // set, returning 0 makes libcurl abort, which ends the otherwise open transfer.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION,
                     +[](char* d, size_t s, size_t n, void* p) -> size_t {
                       auto* k = static_cast<Sink*>(p);
                       std::lock_guard lock(*k->mu);
                       k->out->append(d, s * n);
                       return k->stop->load() ? 0 : s * n;
                     });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_perform(curl);
    curl_easy_cleanup(curl);
  });

  auto wait_for = [&](const std::string& text) { return wait_until_contains(mu, stream, text); };
  // Nothing is emitted before the stream is known to be connected, as an event sent earlier could
  // miss it.
  ASSERT_TRUE(wait_for(": connected"));
  event_sink().emit("console_log", "Backup started");
  EXPECT_TRUE(wait_for(R"(data: {"event":"console_log","payload":"Backup started"})"));

  // An event that a page emits by command takes the same way back to the stream as one emitted
  // inside the program.
  auto emitted = invoke("plugin:event|emit", R"({"event":"page_ping","payload":{"n":1}})",
                        {"X-Kel-Token: " + token_});
  EXPECT_EQ(emitted.status, 200);
  EXPECT_TRUE(wait_for(R"({"event":"page_ping","payload":{"n":1}})"));

  // The callback looks at stop only when data arrives, so one more event is sent to wake it.
  // Without that, join() could wait until the 30 second limit.
  stop = true;
  event_sink().emit("console_log", "wake the stream");
  reader.join();
}

TEST_F(BrowserHostTest, ATabWithAnOldTokenIsToldTheWayBack) {
  auto stale = invoke("load_profile", "{}", {"X-Kel-Token: 0123456789abcdef"});
  EXPECT_EQ(stale.status, 403);
  // The header gives a script the reason for the refusal, while the body tells the person what to
  // do.
  EXPECT_NE(stale.headers.find("X-Kel-Refused: token"), std::string::npos);
  EXPECT_NE(stale.body.find("earlier launch of kelVORANT"), std::string::npos) << stale.body;
  EXPECT_NE(stale.body.find("Open the address that kelVORANT printed"), std::string::npos);
}

TEST_F(BrowserHostTest, RequestsAreRefusedOnTheirHeadBeforeAnyBodyIsRead) {
  // A 30 MB body is announced but never sent: the refusal comes at once, from the head.
  const std::string head_only = "POST /ipc/load_profile HTTP/1.1\r\n" + host_header() +
                                "\r\nContent-Type: application/json\r\n"
                                "Content-Length: 30000000\r\n\r\n";
  // A host that waited for the announced body would send nothing within the ten seconds, and the
  // empty answer would fail this check.
  EXPECT_TRUE(exchange_raw(head_only).starts_with("HTTP/1.1 403")) << "no token";
  // The token is right this time, so the refusal can only be due to the Host header.
  const std::string foreign = "POST /ipc/load_profile?token=" + token_ +
                              " HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 30000000\r\n\r\n";
  EXPECT_TRUE(exchange_raw(foreign).starts_with("HTTP/1.1 403")) << "foreign host";
}

TEST_F(BrowserHostTest, IdleConnectionsDoNotLockThePageOut) {
  // Many more idle sockets than there are places, some with half a head.
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) {
    int fd = connect_raw();
    ASSERT_GE(fd, 0);
    // Every second socket sends the 16 bytes of a request line without the blank line that ends a
    // head; the others send nothing.
    if (i % 2 == 0) (void)::send(fd, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL);
    idle.push_back(fd);
  }
  // All 200 sockets are still open at this point and are closed only at the end, so the host has
  // to serve new requests despite them.
  auto answer = invoke("nope", "{}", {"X-Kel-Token: " + token_});
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body, "\"Command nope not found\"");
  EXPECT_EQ(http(base_ + "/index.html", "GET", "", {}).status, 200);
  for (int fd : idle) ::close(fd);
}

TEST_F(BrowserHostTest, DeeplyNestedJsonIsRefusedAndTheHostGoesOn) {
  const std::string tok = "X-Kel-Token: " + token_;
  // The brackets are balanced and form valid JSON, so only the depth, 80000 levels against a limit
  // of 256, can be the reason for a refusal. Recursion that deep could exhaust a thread's stack
  // and take the whole host down.
  const std::string deep = std::string(80000, '[') + std::string(80000, ']');
  struct Case {
    std::string command;
    std::string body;
  };
  // The depth is checked whether the nesting is the whole body or lies inside a field, and before
  // the command is looked up: "nope" gets the depth message and not "not found".
  for (const Case& c : std::vector<Case>{
           {"load_profile", deep},
           {"save_profile", R"({"config": )" + deep + "}"},
           {"plugin:event|emit", R"({"event": "x", "payload": )" + deep + "}"},
           {"nope", deep},
       }) {
    auto refused = invoke(c.command, c.body, {tok});
    EXPECT_EQ(refused.status, 400) << c.command;
    EXPECT_NE(refused.body.find("nested deeper than 256 levels"), std::string::npos)
        << c.command << ": " << refused.body.substr(0, 200);
  }
  // Brackets inside strings are text, and ordinary nesting passes.
  auto in_string = invoke("plugin:event|emit",
                          R"({"event": "x", "payload": ")" + std::string(1000, '[') + R"("})", {tok});
  EXPECT_EQ(in_string.status, 200) << in_string.body;
  EXPECT_EQ(invoke("load_profile", "{}", {tok}).status, 200);
}

TEST_F(BrowserHostTest, ThumbnailsAreSizeCheckedAndStreamed) {
  auto folder = tmp_.path() / "local" / "kelVORANT" / "thumbnails";
  std::filesystem::create_directories(folder);
  // The 7 extra bytes leave a short last block for block sizes that are powers of two from 8 up.
  std::string big_content(3 * 1024 * 1024 + 7, 'x');
  // Puts a letter at every 4096th byte. As 4096 % 26 is 14, the letters run a, o, c and so on, and
  // neighbours differ, so a lost or swapped block changes the content.
  for (std::size_t i = 0; i < big_content.size(); i += 4096) big_content[i] = char('a' + i % 26);
  std::ofstream(folder / "big.png", std::ios::binary) << big_content;
  {
    std::ofstream huge(folder / "huge.png", std::ios::binary);
    // Seeking ahead and writing one byte makes a file one byte longer than 65 MB without writing
    // all that content.
    huge.seekp(65 * 1024 * 1024);
    huge.put('x');
  }
  auto url = [&](const std::string& name) {
    char* escaped = curl_easy_escape(nullptr, (folder / name).c_str(), 0);
    std::string u = base_ + "/thumb?path=" + escaped + "&token=" + token_;
    curl_free(escaped);
    return u;
  };
  auto big = http(url("big.png"), "GET", "", {});
  EXPECT_EQ(big.status, 200);
  EXPECT_TRUE(big.body == big_content) << big.body.size();
  EXPECT_EQ(http(url("huge.png"), "GET", "", {}).status, 413);
}

TEST_F(BrowserHostTest, ANewEventStreamLearnsTheRunningBackupFirst) {
  // Puts the process into the state of a running backup that has been asked to pause, before any
  // stream connects.
  BACKUP_RUNNING = true;
  request_backup_pause();
  cache_last_progress("Copying", 42.5, 1);
  cache_last_console_line("Copying a.txt");
  // The state is shared by the whole process. The destructor resets the flags even when a failed
  // ASSERT leaves the test early, so later tests do not see a running backup.
  struct Reset {
    ~Reset() {
      clear_backup_pause();
      BACKUP_RUNNING = false;
    }
  } reset;
  // The stream stays open, so the read lasts until its two seconds are over; no event is emitted
  // meanwhile, and what arrives was sent because of the connection.
  auto stream = exchange_raw("GET /ipc/events?window=main&token=" + token_ + " HTTP/1.1\r\n" +
                                 host_header() + "\r\n\r\n",
                             2);
  auto status = stream.find(R"(data: {"event":"backup_status","payload":"pausing"})");
  auto progress = stream.find(
      R"(data: {"event":"backup_progress","payload":{"percent":42.5,"phase":"Copying","taskIndex":1}})");
  auto line = stream.find(R"(data: {"event":"console_log","payload":"Copying a.txt"})");
  ASSERT_NE(status, std::string::npos) << stream;
  ASSERT_NE(progress, std::string::npos) << stream;
  ASSERT_NE(line, std::string::npos) << stream;
  // The page must learn the state first, then the progress and then the last console line.
  EXPECT_LT(status, progress);
  EXPECT_LT(progress, line);
}

TEST_F(BrowserHostTest, TheFolderChooserListsRealFoldersOnlyAndAnswersTheDialog) {
  const std::string tok = "X-Kel-Token: " + token_;
  auto root = tmp_.mkdir("pick");
  tmp_.mkdir("pick/b folder");
  // Backslash and colon are ordinary characters in a POSIX file name and must come back unchanged.
  tmp_.mkdir("pick/a\\back:slash");
  tmp_.write("pick/file.txt", "x");
  // A link must be neither listed nor followed: it is absent from the expected folders and comes
  // first among the refused paths.
  std::filesystem::create_directory_symlink(tmp_.path() / "appdata", root / "link");
  auto folders_of = [&](const std::string& path, const std::string& token) {
    char* escaped = curl_easy_escape(nullptr, path.c_str(), 0);
    auto r = http(base_ + "/host/folders?path=" + escaped, "GET", "", {"X-Kel-Token: " + token});
    curl_free(escaped);
    return r;
  };
  auto listed = folders_of(root.string(), token_);
  ASSERT_EQ(listed.status, 200) << listed.body;
  auto body = nlohmann::json::parse(listed.body);
  EXPECT_EQ(body["folders"], nlohmann::json({"a\\back:slash", "b folder"}));
  EXPECT_EQ(body["parent"], tmp_.path().string());
  EXPECT_EQ(folders_of(root.string(), "wrong").status, 403);
  // Each path is refused for a different reason: a link, a ".." step, a relative path, a file, and
  // a trailing slash.
  for (const std::string& bad :
       {(root / "link").string(), root.string() + "/../pick", std::string("relative"),
        root.string() + "/file.txt", root.string() + "/"}) {
    EXPECT_EQ(folders_of(bad, token_).status, 400) << bad;
  }

  // Without a page the dialog cannot be shown.
  auto none = host_->pick_folder("Select Source Folder");
  EXPECT_FALSE(none.error.empty());

  // With a page: the page is asked, lists, and answers; the dialog returns that path.
  std::mutex mu;
  std::string stream;
  std::atomic<bool> stop{false};
  // Polling for 50 ms at a time lets the thread notice stop by itself, without a further event to
  // wake it.
  std::thread reader([&] {
    int fd = connect_raw();
    std::string request = "GET /ipc/events?window=main&token=" + token_ + " HTTP/1.1\r\n" +
                          host_header() + "\r\n\r\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[4096];
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      std::lock_guard lock(mu);
      stream.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
  });
  auto wait_for = [&](const std::string& text) { return wait_until_contains(mu, stream, text); };
  ASSERT_TRUE(wait_for(": connected"));
  std::optional<ui_host::WebHost::DialogAnswer> chosen;
  // pick_folder() blocks until the page answers, so it runs on its own thread. chosen is read only
  // after join(), so it needs no lock.
  std::thread dialog([&] { chosen = host_->pick_folder("Select Source Folder"); });
  // The id is 1 although pick_folder() was called before: a dialog that could not be shown uses up
  // no number.
  ASSERT_TRUE(wait_for(R"({"event":"host_folder_dialog","payload":{"id":1,)"));
  EXPECT_TRUE(wait_for(R"("title":"Select Source Folder")"));
  // A path with ".." and an unknown id are both refused, and neither may end the dialog, which
  // still waits for the valid answer below.
  EXPECT_EQ(http(base_ + "/host/folder-answer", "POST", R"({"id": 1, "path": "a/../b"})", {tok})
                .status, 400);
  EXPECT_EQ(http(base_ + "/host/folder-answer", "POST", R"({"id": 7, "path": null})", {tok})
                .status, 404);
  const std::string answer =
      nlohmann::json{{"id", 1}, {"path", (root / "b folder").string()}}.dump();
  EXPECT_EQ(http(base_ + "/host/folder-answer", "POST", answer, {tok}).status, 200);
  dialog.join();
  ASSERT_TRUE(chosen.has_value());
  EXPECT_TRUE(chosen->error.empty()) << chosen->error;
  EXPECT_EQ(chosen->path, (root / "b folder").string());
  EXPECT_TRUE(wait_for(R"({"event":"host_folder_dialog_closed","payload":{"id":1}})"));
  stop = true;
  reader.join();
}

// An event stream read on a thread of its own until the test ends.
class EventStream {
 public:
  // Takes over the descriptor, which the destructor closes. The thread starts in the body, when
  // the mutex, the text and the stop flag it uses have all been constructed.
  EventStream(int fd, const std::string& request) : fd_(fd) {
    (void)::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
    reader_ = std::thread([this] {
      char buf[4096];
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        text_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  // The thread sees stop_ after at most one 50 ms poll. The socket is closed only after the join,
  // because the thread uses it until then.
  ~EventStream() {
    stop_ = true;
    reader_.join();
    ::close(fd_);
  }
  bool wait_for(const std::string& part) { return wait_until_contains(mu_, text_, part); }
  // Returns a copy taken under the lock, since the reader may go on appending.
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  int fd_;
  std::mutex mu_;
  std::string text_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

TEST_F(BrowserHostTest, ANewEventStreamLearnsTheLastFinishedRunUntilTheNextStarts) {
  const std::string request =
      "GET /ipc/events?window=main&token=" + token_ + " HTTP/1.1\r\n" + host_header() + "\r\n\r\n";
  const std::string summary =
      R"(data: {"event":"backup_summary","payload":{"failed_items":[{"source":"/s/a"}]}})";
  // Emitted while no stream is connected, so the one opened below can receive it only as something
  // the host remembered.
  event_sink().emit("backup_summary",
                    nlohmann::json::parse(R"({"failed_items":[{"source":"/s/a"}]})"));
  {
    EventStream later(connect_raw(), request);
    EXPECT_TRUE(later.wait_for(summary)) << later.text();
  }
  // The next run announces itself: its start ends the old outcome's life.
  event_sink().emit("backup_status", "running");
  {
    EventStream later(connect_raw(), request);
    ASSERT_TRUE(later.wait_for(": connected"));
    // Serves as a marker: once it has arrived, whatever the host sends on connecting has arrived
    // before it, so a missing summary is really absent and not just late.
    event_sink().emit("console_log", "after the start");
    ASSERT_TRUE(later.wait_for("after the start"));
    EXPECT_EQ(later.text().find("backup_summary"), std::string::npos) << later.text();
  }
}

TEST_F(BrowserHostTest, AStreamedReplyGoesOnlyToThePageThatAsked) {
  auto open = [&](const std::string& connection) {
    return std::make_unique<EventStream>(
        connect_raw(), "GET /ipc/events?window=main&connection=" + connection + "&token=" + token_ +
                           " HTTP/1.1\r\n" + host_header() + "\r\n\r\n");
  };
  auto tab_a = open("aaaa");
  auto tab_b = open("bbbb");
  ASSERT_TRUE(tab_a->wait_for(": connected"));
  ASSERT_TRUE(tab_b->wait_for(": connected"));
  // The id is 5 * 4294967296 + 1 = 21474836481, too large for 32 bits, so an id cut short on the
  // way would no longer match.
  const std::uint64_t id = (std::uint64_t{5} << 32) + 1;
  // This call carries both the request id and the connection name of the first tab, which is the
  // only link between them in this test. No search has been started; the command is used for its
  // request id.
  auto asked =
      invoke("cancel_analyzer_search", R"({"request":{"requestId":)" + std::to_string(id) + "}}",
             {"X-Kel-Token: " + token_, "X-Kel-Connection: aaaa"});
  ASSERT_EQ(asked.status, 200) << asked.body;
  event_sink().emit("analyzer_search_result",
                    nlohmann::json{{"requestId", id}, {"item", {{"rel_path", "mine.txt"}}}});
  // Sent after the result, so once the second tab has this line, a result meant for it would have
  // arrived as well.
  event_sink().emit("console_log", "for everyone");
  EXPECT_TRUE(tab_a->wait_for("mine.txt"));
  EXPECT_TRUE(tab_b->wait_for("for everyone"));
  EXPECT_TRUE(tab_a->wait_for("for everyone"));
  EXPECT_EQ(tab_b->text().find("mine.txt"), std::string::npos) << tab_b->text();
}

TEST_F(BrowserHostTest, TheLogOpensReadOnlyWithTheToken) {
  append_central_log("a line for the reader");
  const std::string tok = "X-Kel-Token: " + token_;
  auto shown = http(base_ + "/host/view?name=log", "GET", "", {tok});
  ASSERT_EQ(shown.status, 200);
  EXPECT_NE(shown.body.find("a line for the reader"), std::string::npos);
  // Logged text can contain anything, so it is served as plain text, under a policy that loads
  // nothing and whose sandbox runs no script.
  EXPECT_NE(shown.headers.find("Content-Type: text/plain; charset=utf-8"), std::string::npos);
  EXPECT_NE(shown.headers.find("Content-Security-Policy: default-src 'none'; sandbox"),
            std::string::npos);
  struct Case {
    std::string method, path, token;
    int status;
  };
  // The last two cases carry the right token, so their 404 concerns the name: "config" is not
  // offered, and "../log" is not taken as a path to the log.
  for (const auto& c : {Case{"GET", "/host/view?name=log", "wrong", 403},
                        Case{"POST", "/host/view?name=log", token_, 405},
                        Case{"GET", "/host/view?name=config", token_, 404},
                        Case{"GET", "/host/view?name=../log", token_, 404}}) {
    EXPECT_EQ(http(base_ + c.path, c.method, "", {"X-Kel-Token: " + c.token}).status, c.status)
        << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace kel::shell
