/*
 * Checks the table of packed frontend assets: lookup by key, unpacking, and the references that
 * stored pages make to each other. find_asset() yields a view, which unpack_asset() turns into the
 * text, and asset_keys() drives the tests that walk the whole table. One page is also compared
 * with its source under KEL_SOURCE_DIR, so the source tree must be present when the tests run.
 */
#include "main/asset_table.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>

namespace kel::shell {
namespace {

// Binary mode keeps the bytes as they are for an exact comparison; a file that cannot be opened
// gives an empty string.
std::string read_source(const std::string& rel) {
  std::ifstream in(std::string(KEL_SOURCE_DIR) + "/frontend" + rel, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(AssetTable, MainPageUnpacksToTheSourceFile) {
  auto view = find_asset("/index.html");
  ASSERT_TRUE(view.has_value());
  auto body = unpack_asset(*view);
  ASSERT_TRUE(body.ok()) << body.error();
  EXPECT_EQ(body.value(), read_source("/index.html"));
  // A stored form smaller than the text shows that the page is really held compressed.
  EXPECT_LT(view->stored.size(), body.value().size());
}

TEST(AssetTable, LookupIsByExactKey) {
  for (const char* missing : {"/INDEX.html", "/index.html ", "index.html", "/index", "/",
                              "/popups/missing.html", "/fonts/Nope.otf", ""}) {
    EXPECT_FALSE(find_asset(missing).has_value()) << missing;
  }
  EXPECT_TRUE(find_asset("/js/bridge.js").has_value());
  EXPECT_TRUE(find_asset("/fonts/Inter-Regular.otf").has_value());
}

TEST(AssetTable, EveryEntryUnpacksToItsRecordedSize) {
  auto keys = asset_keys();
  ASSERT_FALSE(keys.empty());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  for (auto key : keys) {
    auto view = find_asset(key);
    ASSERT_TRUE(view.has_value()) << key;
    auto body = unpack_asset(*view);
    ASSERT_TRUE(body.ok()) << key;
    EXPECT_EQ(body.value().size(), view->unpacked_size) << key;
  }
}

// Relative references of pages, styles and modules (./x, ../x, x/y) must resolve in the table,
// or the page silently loses a script, style or font.
TEST(AssetTable, ReferencesOfThePagesResolve) {
  // A value containing "#", "?" or ":" does not match at all, which leaves out addresses with a
  // scheme and links to fragments. js_ref takes only paths that begin with ./ or ../.
  const std::regex html_ref(R"re((?:src|href)="([^"#?:]+)")re");
  const std::regex css_ref(R"re(url\(\s*['"]?([^'")#?:]+)['"]?\s*\))re");
  const std::regex js_ref(R"re((?:import|from)\s*\(?\s*['"](\.{1,2}/[^'"]+)['"])re");
  for (auto key : asset_keys()) {
    std::string k(key);
    const std::regex* re = nullptr;
    if (k.ends_with(".html")) re = &html_ref;
    else if (k.ends_with(".css")) re = &css_ref;
    else if (k.ends_with(".js")) re = &js_ref;
    else continue;
    auto body = unpack_asset(*find_asset(key)).value();
    // The directory keeps its final slash: "/js/bridge.js" gives "/js/".
    std::string dir = k.substr(0, k.rfind('/') + 1);
    for (std::sregex_iterator it(body.begin(), body.end(), *re), end; it != end; ++it) {
      std::string ref = (*it)[1];
      if (ref.empty() || ref[0] == '/' ) continue;
      std::string joined = dir + ref;
      // Resolves the path by its parts: "/popups/../js/bridge.js" pushes popups, drops it at "..",
      // then pushes js and bridge.js, giving "/js/bridge.js". Starting at 1 skips the leading
      // slash.
      std::vector<std::string> parts;
      size_t start = 1;
      while (start <= joined.size()) {
        size_t slash = joined.find('/', start);
        std::string part = joined.substr(start, slash == std::string::npos ? std::string::npos
                                                                             : slash - start);
        if (part == "..") {
          if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
          parts.push_back(part);
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
      }
      std::string resolved;
      for (const auto& p : parts) resolved += "/" + p;
      EXPECT_TRUE(find_asset(resolved).has_value()) << k << " references " << ref;
    }
  }
}

}  // namespace
}  // namespace kel::shell
