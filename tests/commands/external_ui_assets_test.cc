/*
 * Checks how style sheets and parameters are read from a folder, how the built-in copies are
 * exported into it, and what a shell open reports for an absent file. The fixture replaces the
 * built-in file reader with one that knows two short texts, so exported content can be compared
 * exactly, and gives each test its own temporary folder. Tests change that folder step by step, so
 * a later load or export depends on the files the earlier steps left.
 */
#include "commands/external_ui_assets.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "commands/builtin_files.h"
#include "commands/open_with_shell.h"
#include "shared/app_params.h"
#include "support/temp_dir.h"

namespace kel::commands {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

class ExternalUiAssetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_builtin_file_reader([](std::string_view path) -> std::optional<std::string> {
      if (path == kBuiltinSkinCss) return ":root { --window-radius: 0; }";
      if (path == kBuiltinBrowserCss) return ":root { --fb-sidebar-width: 220px; }";
      return std::nullopt;
    });
  }
  // The reader is set through a free function and not held by the fixture, so it must be cleared
  // here or the short texts would reach later tests.
  void TearDown() override { set_builtin_file_reader(nullptr); }
  TempDir dir_;
};

TEST_F(ExternalUiAssetsTest, LoadPrefersFirstNamesAndSkipsUnreadableFiles) {
  Json empty = load_external_ui_assets_from(dir_.path());
  const Json expected = {{"directory", dir_.path().string()},
                         {"appSkinCss", nullptr},
                         {"appParamsJson", nullptr},
                         {"fileBrowserCss", nullptr}};
  EXPECT_EQ(empty.dump(), expected.dump()) << "keys in their fixed order, missing files null";

  dir_.write("kelVORANT_Token.css", "first");
  dir_.write("app-skin.css", "second");
  // The bytes 0xFF and 0xFE occur in no valid UTF-8, so this file exists but cannot serve as text.
  dir_.write("kelVORANT_Browser.css", std::string("\xff\xfe bad", 6));
  dir_.write("file_browser.css", "browser fallback");
  dir_.write("app-params.json", "not json {");
  Json assets = load_external_ui_assets_from(dir_.path());
  EXPECT_EQ(assets["appSkinCss"], "first");
  EXPECT_EQ(assets["fileBrowserCss"], "browser fallback") << "invalid UTF-8 falls to the second";
  EXPECT_EQ(assets["appParamsJson"], "not json {") << "passed on unchecked";

  fs::remove(dir_ / "app-params.json");
  dir_.mkdir("app-params.json");
  // The emptied first name must still win: falling back would give "second" from app-skin.css.
  dir_.write("kelVORANT_Token.css", "");
  assets = load_external_ui_assets_from(dir_.path());
  EXPECT_TRUE(assets["appParamsJson"].is_null()) << "a folder is not a readable file";
  EXPECT_EQ(assets["appSkinCss"], "") << "an empty file is an empty text";
}

TEST_F(ExternalUiAssetsTest, ExportWritesOnlyMissingFirstNames) {
  dir_.write("app-params.json", "mine");
  // This is a second name, so it does not count as the skin being present and the first name is
  // still written beside it.
  dir_.write("app-skin.css", "old skin");
  auto exported = export_external_ui_assets_to(dir_.path());
  ASSERT_TRUE(exported.ok()) << exported.error();
  EXPECT_EQ(exported.value(), Json(dir_.path().string()));
  EXPECT_EQ(testing::read_file(dir_ / "app-params.json"), "mine");
  EXPECT_EQ(testing::read_file(dir_ / "kelVORANT_Token.css"), ":root { --window-radius: 0; }");
  fs::remove(dir_ / "app-params.json");
  ASSERT_TRUE(export_external_ui_assets_to(dir_.path()).ok());
  EXPECT_EQ(testing::read_file(dir_ / "app-params.json"), builtin_app_params_text());
  EXPECT_EQ(testing::read_file(dir_ / "kelVORANT_Browser.css"),
            ":root { --fb-sidebar-width: 220px; }");
  EXPECT_FALSE(fs::exists(dir_ / "file_browser.css")) << "second names are never written";
  // The exported first name now hides "old skin", which is still in the folder.
  EXPECT_EQ(load_external_ui_assets_from(dir_.path())["appSkinCss"],
            ":root { --window-radius: 0; }");
}

TEST_F(ExternalUiAssetsTest, ExportStopsAtTheFirstFileItCannotWrite) {
  // The export does not create the folder. The error names the skin file, which shows that it is
  // the first one written.
  fs::path missing = dir_ / "no" / "such" / "folder";
  auto exported = export_external_ui_assets_to(missing);
  ASSERT_FALSE(exported.ok());
  EXPECT_EQ(exported.error(), "Cannot write " + (missing / "kelVORANT_Token.css").string() +
                                  ": No such file or directory");
}

TEST(OpenWithShell, MissingFileNamesThePath) {
  TempDir dir;
  Status opened = open_with_shell(dir / "absent.txt");
  ASSERT_FALSE(opened.ok());
  EXPECT_TRUE(opened.error().starts_with("Could not open " + (dir / "absent.txt").string() + ": "))
      << opened.error();
}

}  // namespace
}  // namespace kel::commands
