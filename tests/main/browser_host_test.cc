// The browser host end to end over loopback with a real HTTP client: pages, the token and Host
// checks, commands routed to the dispatcher, built-in commands through the permission table, and
// events over the server-sent event stream.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "main/app_context.h"
#include "main/host_adapters.h"
#include "main/page_router.h"
#include "platform/gui/web_host.h"
#include "shared/event_sink.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace kel::shell {
namespace {

struct HttpResult {
  long status = 0;
  std::string body;
  std::string headers;
};

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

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
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  }
  if (curl_easy_perform(curl) == CURLE_OK)
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return r;
}

class BrowserHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("APPDATA", (tmp_.path() / "appdata").string());
    env_.set("LOCALAPPDATA", (tmp_.path() / "local").string());
    auto ctx = build_app_context();
    ASSERT_TRUE(ctx.ok());
    platform::gui::HostConfig config;
    config.windows = ctx->windows;
    config.csp = ctx->csp;
    config.router = std::make_shared<ShellRouter>(
        ctx->permissions, LocalFileScope::from_patterns(ctx->asset_scope), dispatcher_fn());
    std::string error, url;
    host_ = platform::gui::make_browser_host(config, 0, error, &url);
    ASSERT_TRUE(host_) << error;
    auto at = url.find("/index.html?token=");
    ASSERT_NE(at, std::string::npos) << url;
    base_ = url.substr(0, at);
    token_ = url.substr(at + std::strlen("/index.html?token="));
    set_event_sink(make_host_event_sink(*host_));
    runner_ = std::thread([this] { exit_code_ = host_->run(); });
  }

  void TearDown() override {
    set_event_sink(nullptr);
    if (host_) host_->exit(3);
    if (runner_.joinable()) runner_.join();
    if (host_) EXPECT_EQ(exit_code_.load(), 3);
    host_.reset();
  }

  HttpResult invoke(const std::string& command, const std::string& args,
                    std::vector<std::string> extra = {}) {
    char* escaped = curl_easy_escape(nullptr, command.c_str(), 0);
    std::string path = std::string("/ipc/") + escaped;
    curl_free(escaped);
    extra.push_back("Content-Type: application/json");
    return http(base_ + path, "POST", args, extra);
  }

  kel::testing::TempDir tmp_;
  kel::testing::EnvGuard env_;
  std::unique_ptr<platform::gui::WebHost> host_;
  std::thread runner_;
  std::atomic<int> exit_code_{-1};
  std::string base_;
  std::string token_;
};

TEST_F(BrowserHostTest, ServesPagesWithTheirContentTypeAndPolicy) {
  auto page = http(base_ + "/index.html", "GET", "", {});
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.headers.find("text/html"), std::string::npos);
  EXPECT_NE(page.headers.find("Content-Security-Policy: default-src 'self'; script-src 'self'"),
            std::string::npos);
  EXPECT_NE(page.body.find("<html"), std::string::npos);
  EXPECT_EQ(http(base_ + "/js/bridge.js", "GET", "", {}).status, 200);
  EXPECT_EQ(http(base_ + "/popups/nope.html", "GET", "", {}).status, 404);
}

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
  auto unknown = invoke("nope", "{}", {tok});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, "\"Command nope not found\"");

  // The token may also come in the query, as curl users paste it from the printed address.
  auto by_query = http(base_ + "/ipc/nope?token=" + token_, "POST", "{}", {});
  EXPECT_EQ(by_query.body, "\"Command nope not found\"");

  auto profile = invoke("load_profile", "{}", {tok});
  EXPECT_EQ(profile.status, 200) << profile.body;

  auto refused = invoke("plugin:window|set_focus", "{}", {tok});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "\"Command plugin:window|set_focus not allowed by ACL\"");

  auto widget = invoke("plugin:window|close", "{}", {tok, "X-Kel-Window: widget"});
  EXPECT_EQ(widget.body, "\"Command plugin:window|close not allowed by ACL\"");

  // Malformed input fails the one call and leaves the host serving.
  auto wrong_kind = invoke("plugin:event|emit", R"({"event": 5})", {tok});
  EXPECT_EQ(wrong_kind.status, 400);
  EXPECT_NE(wrong_kind.body.find("invalid args"), std::string::npos);
  auto bad_name = http(base_ + "/ipc/%FF", "POST", "{}", {tok});
  EXPECT_EQ(bad_name.status, 400);
  EXPECT_NE(bad_name.body.find("not found"), std::string::npos);
  EXPECT_EQ(invoke("nope", "not json", {tok}).status, 400);

  auto allowed = invoke("plugin:window|is_maximized", "{}", {tok});
  EXPECT_EQ(allowed.status, 200);
  EXPECT_EQ(allowed.body, "false");
}

TEST_F(BrowserHostTest, ThumbnailsComeOnlyFromTheCacheFolders) {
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

  auto wait_for = [&](const std::string& text) {
    for (int i = 0; i < 400; ++i) {
      {
        std::lock_guard lock(mu);
        if (stream.find(text) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  };
  ASSERT_TRUE(wait_for(": connected"));
  event_sink().emit("console_log", "Backup started");
  EXPECT_TRUE(wait_for(R"(data: {"event":"console_log","payload":"Backup started"})"));

  auto emitted = invoke("plugin:event|emit", R"({"event":"page_ping","payload":{"n":1}})",
                        {"X-Kel-Token: " + token_});
  EXPECT_EQ(emitted.status, 200);
  EXPECT_TRUE(wait_for(R"({"event":"page_ping","payload":{"n":1}})"));

  stop = true;
  event_sink().emit("console_log", "wake the stream");
  reader.join();
}

}  // namespace
}  // namespace kel::shell
