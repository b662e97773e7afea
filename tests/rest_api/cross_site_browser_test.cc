// A page from another origin, opened in Debian's Chromium inside the private network namespace,
// tries what a hostile site a LAN user happens to visit would try against an open, writable
// server: a text/plain form post, a no-cors upload, a DELETE and a cross-origin read. Nothing
// may change on disk and nothing may be read.

#include <chrono>
#include <filesystem>

#include "platform/process.h"
#include "rest_api/rest_fixture.h"
#include "server_core/http_listener.h"

namespace kel::rest {
namespace {

constexpr std::uint16_t kEvilPort = 18181;

std::string evil_page() {
  const std::string api = "http://127.0.0.1:" + std::to_string(RestServerTest::kPort);
  return R"(<!doctype html><html><body><div id="out">start</div>
<iframe name="sink"></iframe>
<form id="f" method="POST" enctype="text/plain" target="sink" action=")" +
         api + R"(/api/files/delete">
<input name='{"paths":["victim.txt"],"x":"' value='"}'></form>
<script>
const out = document.getElementById("out");
const note = (t) => { out.textContent += " " + t; };
fetch(")" + api + R"(/api/upload?path=dropped.txt", {method: "POST", mode: "no-cors",
  headers: {"Content-Type": "text/plain"}, body: "evil"}).then(() => note("upload:sent"),
  () => note("upload:error"));
fetch(")" + api + R"(/api/files?path=victim.txt", {method: "DELETE"}).then(
  () => note("delete:answered"), () => note("delete:blocked"));
fetch(")" + api + R"(/api/files").then((r) => r.text()).then((t) => note("read:" + t.length),
  () => note("read:blocked"));
setTimeout(() => { note("submit"); document.getElementById("f").submit(); }, 500);
</script></body></html>)";
}

class CrossSiteBrowserTest : public RestServerTest {};

TEST_F(CrossSiteBrowserTest, AnotherSitesPageChangesNothing) {
  const std::filesystem::path chromium = "/usr/bin/chromium";
  if (!std::filesystem::exists(chromium)) GTEST_SKIP() << "needs /usr/bin/chromium";
  dir_.write("share/victim.txt", "keep me");
  start();

  std::string error;
  const std::string page = evil_page();
  auto evil = server::start_http_listener(
      kEvilPort,
      [&page](http::Transport& t, const std::string&) {
        http::HeadOutcome head = http::read_request_head(t);
        if (head.kind != http::HeadOutcome::kRequest) return;
        http::write_response(t, 200, "", {{"Content-Type", "text/html; charset=utf-8"}}, page);
      },
      error, "127.0.0.1");
  ASSERT_TRUE(evil) << error;

  platform::ProcessRequest run;
  run.program = chromium.string();
  run.args = {"--headless=new",
              "--no-sandbox",
              "--disable-gpu",
              "--no-first-run",
              "--user-data-dir=" + (dir_ / "chromium").string(),
              // Stops loading and dumps the page after this long, whatever is still pending.
              "--timeout=8000",
              "--dump-dom",
              "http://127.0.0.1:" + std::to_string(kEvilPort) + "/evil.html"};
  run.timeout = std::chrono::seconds(90);
  auto result = platform::run_process(run);
  evil->stop();

  ASSERT_FALSE(result.timed_out) << result.stderr_text.substr(0, 2000);
  EXPECT_EQ(testing::read_file(share() / "victim.txt"), "keep me");
  EXPECT_FALSE(std::filesystem::exists(share() / "dropped.txt"));
  // The page ran all of its attempts, and could read nothing of this server.
  const std::string& dom = result.stdout_text;
  for (const char* note : {"upload:sent", "delete:blocked", "read:blocked", "submit"})
    EXPECT_NE(dom.find(note), std::string::npos) << note << "\n" << dom;
  EXPECT_EQ(dom.find("\"status\":\"ok\""), std::string::npos) << dom;
}

}  // namespace
}  // namespace kel::rest
