// The LAN pages' own files over a running instance: scripts and the icon font before the gates,
// the built-in pages when no other reader is set, and the page's strict policy header.

#include "rest_api/lan_pages.h"
#include "rest_api/rest_fixture.h"
#include "server_core/sign_in.h"

namespace kel::rest {
namespace {

class LanPageRouteTest : public RestServerTest {};

// The server is locked and read-only at once, and /api/files answering 401 shows that the lock is
// really in force. The scripts' 200 in the same run therefore means they are served before the
// gates. A page needs them to show its sign-in, so moving them behind the lock would break it.
TEST_F(LanPageRouteTest, ScriptsAndIconsAreServedOnALockedReadOnlyServer) {
  settings_.read_only = true;
  settings_.locked = true;
  settings_.password = server::hash_server_password("open sesame");
  save();
  start();
  struct Case {
    const char* target;
    int status;
    const char* type;
  };
  const Case cases[] = {
      {"/kelVORANT_Browser.js", 200, "text/javascript; charset=utf-8"},
      {"/kelVORANT_Photos.js", 200, "text/javascript; charset=utf-8"},
      {"/kelVORANT_Lan.js", 200, "text/javascript; charset=utf-8"},
      {"/kelVORANT_Theme.js", 200, "text/javascript; charset=utf-8"},
      {"/kelVORANT_Browser.js?v=1", 404, nullptr},
      {"/kelVORANT_Browser.html", 404, nullptr},
      {"/api/files", 401, nullptr},
  };
  for (const Case& c : cases) {
    auto r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.type) EXPECT_EQ(r.header("Content-Type").value_or(""), c.type) << c.target;
  }
  // A build may lack the icon font, so a status other than 200 here is accepted and the font check
  // is left out.
  auto css = get("/fontawesome/css/all.min.css");
  if (css.status == 200) {
    EXPECT_EQ(get("/fontawesome/webfonts/fa-solid-900.woff2").header("Content-Type").value_or(""),
              "font/woff2");
  }
}

TEST_F(LanPageRouteTest, BuiltInPagesCarryTheStrictPolicy) {
  set_lan_asset_reader({});
  for (bool photos : {false, true}) {
    start(photos);
    auto page = get("/");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.header("Content-Security-Policy").value_or(""),
              "default-src 'self'; img-src 'self' data:; media-src 'self'; script-src 'self'; "
              "style-src 'self'; font-src 'self'; object-src 'none'; frame-ancestors 'none'");
    EXPECT_NE(page.body.find(photos ? "/kelVORANT_Photos.js" : "/kelVORANT_Browser.js"),
              std::string::npos);
    EXPECT_NE(page.body.find("data-read-only=\"false\""), std::string::npos);
    // No opening braces left means that each placeholder of the template was filled in.
    EXPECT_EQ(page.body.find("{{"), std::string::npos);
    EXPECT_NE(get("/kelVORANT_skin.css").body.find("--accent"), std::string::npos);
    // Both rounds use the same fixed port, so the first instance has to release it before start()
    // runs again.
    instance_->stop();
  }
}

}  // namespace
}  // namespace kel::rest
