// The router's gates over a running instance: the lock and its tokens, read-only mode, the
// cross-site rule, and the wire forms the pages rely on.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "rest_api/rest_fixture.h"
#include "platform/paths.h"
#include "server_core/sign_in.h"

namespace kel::rest {
namespace {

using testing::http;

// The encoded length from libsodium counts the closing NUL. For "u:p", 3 bytes become 4 characters
// and the buffer holds 5, so the string is cut at the NUL to keep it out of the header.
std::string basic(std::string_view user_and_password) {
  std::string out(sodium_base64_ENCODED_LEN(user_and_password.size(),
                                            sodium_base64_VARIANT_ORIGINAL),
                  '\0');
  sodium_bin2base64(out.data(), out.size(),
                    reinterpret_cast<const unsigned char*>(user_and_password.data()),
                    user_and_password.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.find('\0'));
  return "Authorization: Basic " + out;
}

// The text searched for is 9 characters long, so at + 9 is the token's first character. A reply
// without a token gives an empty string, which the callers' checks for a size of 16 then report.
std::string token_of(const testing::RawReply& r) {
  auto at = r.body.find("\"token\":\"");
  if (at == std::string::npos) return "";
  return r.body.substr(at + 9, 16);
}

class GateTest : public RestServerTest {};

TEST_F(GateTest, FixedRepliesKeepTheirBytes) {
  start();
  struct Case {
    const char* target;
    int status;
    const char* body;
  };
  // Bodies are compared byte for byte, so even a different order of keys fails. Targets are
  // matched with their query: /api/ping answers, while /api/ping?x=1 is an unknown route.
  const Case cases[] = {
      {"/api/ping", 200, R"({"status":"ok","message":"pong"})"},
      {"/api/device", 200,
       R"({"device_id":"server-local","device_name":"kelvorant","os":"linux","arch":"x86_64",)"
       R"("version":"7.2.59","capabilities":["HttpServer","Clipboard","Notification","SmbServer",)"
       R"("WebDavServer","TrayIcon","BackgroundService","FirewallConfig"]})"},
      {"/api/server-config", 200, R"({"has_password":false,"locked":false,"read_only":false})"},
      {"/api/status", 200,
       R"({"running":true,"healthy":true,"port":18080,"server_name":"kelVORANT Server"})"},
      {"/api/places", 200, "[]"},
      {"/api/ping?x=1", 404, R"({"status":"error","message":"Not found"})"},
      {"/index.html?x=1", 404, R"({"status":"error","message":"Not found"})"},
      {"/api/nothing", 404, R"({"status":"error","message":"Not found"})"},
  };
  for (const Case& c : cases) {
    auto r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(r.header("Content-Type"), "application/json") << c.target;
  }
  // Method names are case-sensitive, and HEAD is not treated as a GET without a body.
  EXPECT_EQ(http(kPort, "get", "/api/ping").status, 404);
  EXPECT_EQ(http(kPort, "HEAD", "/").status, 404);
}

TEST_F(GateTest, PageTitleIsEscapedAndPagesForbidFraming) {
  // The name holds both HTML characters and the text of a placeholder. The expected title ends in
  // "&amp;false": the name is escaped and put in first, and {{READ_ONLY}} is then replaced
  // wherever it stands, inside the title too.
  settings_.server_name = "<img src=x onerror=alert(1)>&{{READ_ONLY}}";
  save();
  dir_.mkdir("share");
  start();
  auto r = get("/");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "<title>&lt;img src=x onerror=alert(1)&gt;&amp;false</title><h1>share</h1>false");
  EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.header("Cache-Control"), "no-store, must-revalidate");
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  auto css = get("/kelVORANT_Browser.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.body, "/* browser */");
  // back() on an empty vector is undefined, so the test has to end here if nothing was logged.
  ASSERT_FALSE(console().empty());
  EXPECT_EQ(console().back(),
            "LAN BROWSER: client 127.0.0.1 opened the file browser. Access Mode = Read Write -> "
            "Upload button will be SHOWN.");
}

// The steps build on each other: tokens from earlier steps are used again and the clock only moves
// forward, so a step inserted or moved changes what the later ones see.
TEST_F(GateTest, LockTable) {
  settings_.locked = true;
  settings_.password = server::hash_server_password("open sesame");
  save();
  start();
  const std::string locked_body = R"({"message":"Server locked. Please provide password.","status":"error"})";

  // Open while locked: the page, ping and device.
  EXPECT_EQ(get("/").status, 200);
  EXPECT_EQ(get("/api/ping").status, 200);
  EXPECT_EQ(get("/api/device").status, 200);
  auto refused = get("/api/files");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, locked_body);
  // The exemption covers the exact target only; with a query, even ping falls under the lock.
  EXPECT_EQ(get("/api/ping?x=1").status, 401);
  EXPECT_EQ(http(kPort, "OPTIONS", "/api/files").status, 401);
  // /api/login is no exemption: the lock gate answers before the credentials are looked at.
  EXPECT_EQ(post_json("/api/login", "", {basic("u:open sesame")}).body, locked_body);

  auto wrong = post_json("/api/auth/server-password", R"({"password":"nope"})");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, R"({"message":"Invalid password","status":"error"})");
  auto unlocked = post_json("/api/auth/server-password", R"({"password":"open sesame"})");
  ASSERT_EQ(unlocked.status, 200);
  const std::string token = token_of(unlocked);
  ASSERT_EQ(token.size(), 16u);
  EXPECT_EQ(unlocked.body, R"({"status":"ok","token":")" + token + R"("})");
  // Each sign-in issues a new token. The first one stays valid beside it, as the requests below
  // show.
  EXPECT_NE(token_of(post_json("/api/auth/server-password", R"({"password":"open sesame"})")),
            token);

  const std::string bearer = "Authorization: Bearer " + token;
  EXPECT_EQ(get("/api/files", {bearer}).status, 200);
  // The header's name is matched without regard to case.
  EXPECT_EQ(get("/api/files", {"authorization: Bearer " + token}).status, 200);
  // The query form is for downloads and thumbnails only.
  EXPECT_EQ(get("/api/files?token=" + token).status, 401);
  EXPECT_EQ(get("/api/search?q=a&token=" + token).status, 401);

  // Valid until one second before the hour is over.
  now_ += 3599;
  EXPECT_EQ(get("/api/files", {bearer}).status, 200);
  // The token was issued at 1,700,000,000. It still works at 1,700,003,599 and is refused from
  // 1,700,003,600 on, so the end of the hour is exclusive.
  now_ += 1;
  EXPECT_EQ(get("/api/files", {bearer}).status, 401);

  // A new password ends every token issued under the old one.
  now_ += 10;
  std::string fresh = token_of(post_json("/api/auth/server-password", R"({"password":"open sesame"})"));
  ASSERT_EQ(fresh.size(), 16u);
  EXPECT_EQ(get("/api/files", {"Authorization: Bearer " + fresh}).status, 200);
  // Only the settings file changes; the instance is not restarted. The fresh token is seconds old,
  // so its refusal can only come from the new password.
  settings_.password = server::hash_server_password("another one");
  save();
  EXPECT_EQ(get("/api/files", {"Authorization: Bearer " + fresh}).status, 401);

  // Sign-out ends a token at once.
  std::string third = token_of(post_json("/api/auth/server-password", R"({"password":"another one"})"));
  ASSERT_EQ(third.size(), 16u);
  EXPECT_EQ(post_json("/api/logout", "", {"Authorization: Bearer " + third}).status, 200);
  EXPECT_EQ(get("/api/files", {"Authorization: Bearer " + third}).status, 401);
}

TEST_F(GateTest, SixthWrongPasswordWithinAMinuteIsThrottled) {
  settings_.locked = true;
  settings_.password = server::hash_server_password("right");
  save();
  start();
  // The guard is process-wide and keyed by address: this test signs in from an address of its own.
  auto attempt = [&](const char* source, const char* password) {
    return http(kPort, "POST", "/api/auth/server-password", {"Content-Type: application/json"},
                std::string(R"({"password":")") + password + "\"}", source);
  };
  // Uses up the allowance exactly; each of these attempts is still answered as a plain wrong
  // password.
  for (int i = 0; i < server::SignInGuard::kMaxAttempts; ++i)
    EXPECT_EQ(attempt("127.0.0.9", "wrong").status, 401) << i;
  // The password is right this time, and the answer is still 429: the throttle decides before the
  // password counts.
  auto throttled = attempt("127.0.0.9", "right");
  EXPECT_EQ(throttled.status, 429);
  // Another address signs in at once, which shows that attempts are counted per address and that
  // the password itself works.
  EXPECT_EQ(attempt("127.0.0.10", "right").status, 200);
  EXPECT_EQ(throttled.body,
            R"({"message":"Too many sign-in attempts. Try again in a minute.","status":"error"})");
}

TEST_F(GateTest, ReadOnlyAppliesFromTheNextRequest) {
  settings_.read_only = true;
  save();
  start();
  auto blocked = post_json("/api/folders", R"({"path":"x"})");
  EXPECT_EQ(blocked.status, 403);
  EXPECT_EQ(blocked.body, R"({"message":"Server is read-only","status":"error"})");
  // The latest console line must belong to the refused request, so no other request may come
  // between it and this check.
  EXPECT_EQ(console().back(),
            "LAN BROWSER: client 127.0.0.1 tried POST /api/folders but Access Mode is Read Only "
            "-> blocked (403)");
  // Sign-in routes are no write: an unlocked read-only server takes them.
  EXPECT_EQ(post_json("/api/login", "").body, R"({"message":"Missing credentials","status":"error"})");
  // The gate comes before the route lookup: an unknown path gives 403 here and 404 once writing is
  // allowed.
  EXPECT_EQ(http(kPort, "POST", "/anything").status, 403);

  // The same instance keeps running; saving the file is enough to open the gate. The 404s below
  // mean that the requests got past it and then found no route.
  settings_.read_only = false;
  save();
  EXPECT_EQ(post_json("/api/nowhere", "{}").status, 404);
  EXPECT_EQ(http(kPort, "POST", "/anything").status, 404);
}

TEST_F(GateTest, CrossSiteRequestsAreRefused) {
  start();
  const std::string own = "Origin: http://127.0.0.1:" + std::to_string(kPort);
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    std::vector<std::string> headers;
    int status;
  };
  // The first three cases send no Origin, so only the content type can refuse them, with 415. The
  // other-origin GET has no content type and gets 403, so the origin is checked on reads too. A
  // charset parameter after application/json is accepted, and so is a request without an Origin,
  // as programs other than browsers send it.
  const std::vector<Case> cases = {
      {"form post", "POST", "/api/files/delete", {"Content-Type: text/plain"}, 415},
      {"urlencoded", "POST", "/api/auth/server-password",
       {"Content-Type: application/x-www-form-urlencoded"}, 415},
      {"no type", "DELETE", "/api/files?path=a", {}, 415},
      {"other origin", "POST", "/api/logout",
       {"Content-Type: application/json", "Origin: http://evil.example"}, 403},
      {"null origin", "POST", "/api/logout", {"Content-Type: application/json", "Origin: null"}, 403},
      {"other origin get", "GET", "/api/files", {"Origin: http://evil.example"}, 403},
      {"own origin", "POST", "/api/logout", {"Content-Type: application/json; charset=utf-8", own},
       200},
      {"no origin", "POST", "/api/logout", {"Content-Type: application/json"}, 200},
  };
  for (const Case& c : cases) {
    auto r = http(kPort, c.method, c.target, c.headers, "{}");
    EXPECT_EQ(r.status, c.status) << c.name;
    // Without these headers a browser does not let a script of another origin read the reply, so
    // none may appear, not even on a successful one.
    EXPECT_EQ(r.head.find("Access-Control-"), std::string::npos) << c.name;
  }
  // A browser's preflight needs Access-Control- headers to pass. This answer names the methods in
  // Allow only, so a cross-origin DELETE or JSON post is never sent.
  auto options = http(kPort, "OPTIONS", "/api/files");
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(options.header("Allow"), "GET, POST, PUT, DELETE, OPTIONS");
  EXPECT_EQ(options.head.find("Access-Control-"), std::string::npos);
}

TEST_F(GateTest, StopClosesTheListenerWhileAnAcceptedRequestIsStillAnswered) {
  start();
  // A connection taken before the stop sends its request afterwards.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The accept thread takes the connection within its poll interval.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // connect() succeeds as soon as the kernel has queued the connection. One still in the queue
  // when the listener closes would be reset instead of answered, which is why the pause comes
  // before this call.
  instance_->stop();
  EXPECT_TRUE(testing::connection_refused(kPort));
  // The port is written out here and has to follow kPort if that changes.
  std::string request = "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:18080\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string data;
  char buffer[4096];
  // Reads until the server closes the connection or an error occurs; the reply may arrive in
  // several pieces.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) data.append(buffer, n);
  ::close(fd);
  EXPECT_NE(data.find(R"({"status":"ok","message":"pong"})"), std::string::npos);
}

}  // namespace
}  // namespace kel::rest

namespace kel::rest {
namespace {

// Replacement stylesheets beside the executable: the test program's own folder stands in for the
// application's. The files are removed again whatever the outcome.
class ExternalStylesheetTest : public RestServerTest {
 protected:
  // These files lie outside dir_, so removing the temporary folder does not reach them, and one
  // left behind would change the stylesheet other tests receive. A name newly passed to put()
  // belongs in this list too. Removing a file that does not exist is no error.
  void TearDown() override {
    for (const char* name : {"kelVORANT_Browser.css", "file_browser.css", "kelVORANT_Photos.css"})
      std::filesystem::remove(platform::executable_dir() / name);
    // The override hides the fixture's own TearDown, so it has to be called for the instance to
    // stop.
    RestServerTest::TearDown();
  }
  void put(const char* name, const char* text) {
    // The temporary stream is closed at the end of the statement, so the text is written out
    // before the next request.
    std::ofstream(platform::executable_dir() / name) << text;
  }
};

// Both targets give the same stylesheet, chosen in this order: kelVORANT_Browser.css beside the
// executable, then file_browser.css there, then the reader's. Files put down between requests take
// effect without a restart, so the result must not be cached.
TEST_F(ExternalStylesheetTest, AUsersStylesheetReplacesTheBuiltInOne) {
  start();
  EXPECT_EQ(get("/file_browser.css").body, "/* browser */");
  put("file_browser.css", "/* fallback */");
  EXPECT_EQ(get("/kelVORANT_Browser.css").body, "/* fallback */");
  put("kelVORANT_Browser.css", "/* mine */");
  EXPECT_EQ(get("/kelVORANT_Browser.css").body, "/* mine */");
  EXPECT_EQ(get("/file_browser.css").body, "/* mine */");
  // The gallery's stylesheet is never replaced.
  put("kelVORANT_Photos.css", "/* not read */");
  // The body is empty because the fixture's reader has no entry for this name and the file just
  // written is ignored.
  EXPECT_EQ(get("/kelVORANT_Photos.css").body, "");
  EXPECT_EQ(read_external_ui_asset("other.css"), std::nullopt);
}

}  // namespace
}  // namespace kel::rest
