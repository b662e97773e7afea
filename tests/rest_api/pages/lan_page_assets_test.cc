/*
 * Checks the LAN pages' templates, stylesheets and other files by calling their lookup functions
 * directly, with no server running. page_template() gives a page with its placeholders still
 * unfilled, builtin_stylesheet() takes a bare file name and find_page_file() takes an exact
 * request path. The two lookups do not overlap freely: kelVORANT_Token.css is found by the first
 * and refused by the second. The tests share no state and can run in any order.
 */
#include "rest_api/pages/lan_page_assets.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace kel::lan_pages {
namespace {

TEST(LanPageAssets, PagesKeepTheirPlaceholdersAndLoadOnlyTheirOwnFiles) {
  for (auto kind : {PageKind::browser, PageKind::photos}) {
    std::string page = page_template(kind);
    ASSERT_FALSE(page.empty());
    // The placeholders must survive in exactly this spelling, since whoever fills them in finds
    // them by their text.
    EXPECT_NE(page.find("<title>{{TITLE}}</title>"), std::string::npos);
    EXPECT_NE(page.find("data-read-only=\"{{READ_ONLY}}\""), std::string::npos);
    EXPECT_EQ(page.find("{{DOCK_TITLE}}"), std::string::npos);
    // The strict policy allows no inline script, no inline style and nothing from elsewhere.
    EXPECT_FALSE(std::regex_search(page, std::regex("<script(?![^>]*\\ssrc=)")));
    EXPECT_EQ(page.find("style="), std::string::npos);
    EXPECT_EQ(page.find("http://"), std::string::npos);
    EXPECT_EQ(page.find("https://"), std::string::npos);
    // Every script and stylesheet the page names is one the router serves.
    std::regex ref("(?:src|href)=\"(/[^\"]+)\"");
    // Group 1 is the path without its quotes, so src="/kelVORANT_Lan.js" yields /kelVORANT_Lan.js.
    // The iterator refers into page, which therefore must stay unchanged during the loop.
    for (std::sregex_iterator it(page.begin(), page.end(), ref), end; it != end; ++it) {
      std::string target = (*it)[1];
      // Stylesheets are recognised by name instead of through find_page_file(). A page that links
      // a further stylesheet fails here until its path is added to this list or served by that
      // lookup.
      bool stylesheet = target == "/kelVORANT_Browser.css" || target == "/kelVORANT_Photos.css" ||
                        target == "/kelVORANT_skin.css";
      EXPECT_TRUE(stylesheet || find_page_file(target).has_value()) << target;
    }
  }
  EXPECT_NE(page_template(PageKind::photos).find("user-scalable=no"), std::string::npos);
  EXPECT_EQ(page_template(PageKind::browser).find("user-scalable=no"), std::string::npos);
}

TEST(LanPageAssets, StylesheetsByNameOnly) {
  struct Case {
    std::string_view name;
    bool found;
  };
  // A refused name gives an empty optional, not an error. The path with ".." shows that a name is
  // never resolved as a path, and the script shows that the lookup is limited to stylesheets.
  for (const auto& c : {Case{"kelVORANT_Browser.css", true}, Case{"kelVORANT_Photos.css", true},
                        Case{"kelVORANT_Token.css", true}, Case{"kelVORANT_skin.css", false},
                        Case{"../kelVORANT_Token.css", false}, Case{"kelVORANT_Browser.js", false},
                        Case{"", false}}) {
    EXPECT_EQ(builtin_stylesheet(c.name).has_value(), c.found) << c.name;
  }
  auto tokens = builtin_stylesheet("kelVORANT_Token.css");
  ASSERT_TRUE(tokens);
  EXPECT_NE(tokens->find("#1c1c1e"), std::string::npos);
  EXPECT_NE(tokens->find("[data-theme=\"light\"]"), std::string::npos);
}

TEST(LanPageAssets, FilesByExactPath) {
  struct Case {
    std::string_view path;
    std::string_view type;  // empty: not served
  };
  // The match is byte for byte: a query string, other letter case, a doubled slash or a missing
  // slash each make the path unknown. The raw HTML template is refused as well, as its
  // placeholders would still be in it.
  for (const auto& c : {Case{"/kelVORANT_Browser.js", "text/javascript; charset=utf-8"},
                        Case{"/kelVORANT_Photos.js", "text/javascript; charset=utf-8"},
                        Case{"/kelVORANT_Lan.js", "text/javascript; charset=utf-8"},
                        Case{"/kelVORANT_Theme.js", "text/javascript; charset=utf-8"},
                        Case{"/kelVORANT_Browser.html", ""}, Case{"/kelVORANT_Token.css", ""},
                        Case{"/kelVORANT_Browser.js?x=1", ""}, Case{"/KELVORANT_BROWSER.JS", ""},
                        Case{"//kelVORANT_Browser.js", ""}, Case{"kelVORANT_Browser.js", ""}}) {
    auto file = find_page_file(c.path);
    if (c.type.empty()) {
      EXPECT_FALSE(file) << c.path;
    } else {
      // Stops the test before the empty optional would be dereferenced below.
      ASSERT_TRUE(file) << c.path;
      EXPECT_EQ(file->content_type, c.type);
      EXPECT_FALSE(file->body.empty());
    }
  }
}

TEST(LanPageAssets, IconFontIsServedFromTheServerItself) {
  auto css = find_page_file("/fontawesome/css/all.min.css");
  if (!css) GTEST_SKIP() << "the icon font was not installed when this build ran";
  EXPECT_NE(css->body.find("6.5.1"), std::string::npos);
  // A font address on another host would be blocked by the pages' font-src 'self', leaving the
  // icons blank.
  EXPECT_EQ(css->body.find("url(http"), std::string::npos);
  // The stylesheet names its fonts relative to itself: ../webfonts/<name>.
  for (std::string_view font : {"fa-solid-900", "fa-regular-400", "fa-brands-400"}) {
    EXPECT_NE(css->body.find("../webfonts/" + std::string(font) + ".woff2"), std::string::npos);
    auto file = find_page_file("/fontawesome/webfonts/" + std::string(font) + ".woff2");
    ASSERT_TRUE(file) << font;
    EXPECT_EQ(file->content_type, "font/woff2");
    // Every WOFF2 file begins with these four bytes, so this catches wrong content sent under the
    // right type.
    EXPECT_EQ(file->body.substr(0, 4), "wOF2");
  }
}

}  // namespace
}  // namespace kel::lan_pages
