/*
 * Checks the application context that build_app_context() assembles, above all the one window it
 * declares, and the parsers for version texts and manifests, which must answer incomplete or
 * malformed input with an error.
 */
#include "main/app_context.h"

#include <gtest/gtest.h>

namespace kel::shell {
namespace {

TEST(AppContext, MainWindowIsDeclaredHiddenAndFrameless) {
  auto ctx = build_app_context();
  ASSERT_TRUE(ctx.ok()) << ctx.error();
  EXPECT_EQ(ctx->product_name, "kelVORANT");
  EXPECT_EQ(ctx->identifier, "qorvanistela.kelvorant");
  EXPECT_EQ(ctx->version.major, 7u);
  EXPECT_EQ(ctx->version.minor, 2u);
  EXPECT_EQ(ctx->version.patch, 59u);
  ASSERT_EQ(ctx->windows.size(), 1u);
  const auto& main = ctx->windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "kelVORANT 7.2.59");
  EXPECT_EQ(main.width, 860u);
  EXPECT_EQ(main.height, 680u);
  // The minimum equals the starting size, so the window can grow but not shrink below 860 by 680.
  EXPECT_EQ(main.min_width, 860u);
  EXPECT_EQ(main.min_height, 680u);
  EXPECT_FALSE(main.visible);
  EXPECT_FALSE(main.decorations);
  EXPECT_TRUE(main.transparent);
  EXPECT_EQ(ctx->asset_scope.size(), 3u);
  EXPECT_NE(ctx->csp.find("script-src 'self'"), std::string::npos);
}

TEST(AppContext, VersionTexts) {
  struct Case {
    const char* text;
    bool ok;
  };
  // A version is exactly three numbers without sign or leading zero: "0.0.0" passes, "07.2.59"
  // does not.
  for (const Case& c : {Case{"7.2.59", true}, Case{"0.0.0", true}, Case{"7.2", false},
                        Case{"7.2.59.1", false}, Case{"07.2.59", false}, Case{"7.-2.59", false},
                        Case{"7.2.x", false}, Case{"", false}}) {
    EXPECT_EQ(parse_semver(c.text).ok(), c.ok) << c.text;
  }
}

// The three manifests fail for different reasons: JSON cut short, a version that is not three
// numbers, and no windows list.
TEST(AppContext, BrokenManifestFails) {
  EXPECT_FALSE(parse_app_manifest("{").ok());
  EXPECT_FALSE(parse_app_manifest(R"({"productName":"k","identifier":"a.b","version":"1.x",
                                      "windows":[]})")
                   .ok());
  EXPECT_FALSE(parse_app_manifest(R"({"productName":"k","identifier":"a.b","version":"1.0.0"})")
                   .ok());
}

}  // namespace
}  // namespace kel::shell
