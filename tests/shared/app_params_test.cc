/*
 * Checks how app-params.json is read and which values apply when it is missing, faulty or
 * incomplete. There are two fallbacks: a missing or rejected file gives way to the built-in copy,
 * while a valid file that leaves keys out takes the compiled defaults for them. The last tests
 * cover the trimmed database folder name and the copy shared by the whole process.
 */
#include "shared/app_params.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "support/temp_dir.h"

namespace kel {
namespace {

// The built-in copy differs from the compiled defaults in these two values only: 4096 against 1024
// and 86 against 72. They tell the tests which fallback was used.
AppParams builtin_values() {
  AppParams p = default_app_params();
  p.thumbnail_cache.max_cache_mb = 4096;
  p.thumbnail_cache.jpeg_quality = 86;
  return p;
}

TEST(AppParams, BuiltInCopyIsTheShippedFileAndReads) {
  // Pins the exact length, so an edit to the built-in text has to be repeated here.
  EXPECT_EQ(builtin_app_params_text().size(), 2044u);
  EXPECT_EQ(builtin_app_params_text().back(), '\n');
  Result<AppParams> p = parse_app_params(builtin_app_params_text());
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(*p, builtin_values());
}

TEST(AppParams, WithoutAFileTheBuiltInCopyApplies) {
  testing::TempDir dir;
  AppParams p = load_app_params_from(dir.path());
  EXPECT_EQ(p.thumbnail_cache.max_cache_mb, 4096u);
  EXPECT_EQ(p.thumbnail_cache.jpeg_quality, 86);
  EXPECT_EQ(p.default_window, (WindowParams{860, 680, 860, 680}));
  EXPECT_EQ(p.auto_widget, (WidgetParams{500, 100, 500, 100, 24}));
  // An empty folder path is treated like a folder without the file.
  EXPECT_EQ(load_app_params_from({}), builtin_values());
}

TEST(AppParams, AnEmptyObjectTakesTheCompiledDefaults) {
  testing::TempDir dir;
  // An empty object is a valid file, so the built-in copy plays no part and each value comes from
  // the compiled defaults.
  dir.write("app-params.json", "{}");
  AppParams p = load_app_params_from(dir.path());
  EXPECT_EQ(p.thumbnail_cache.max_cache_mb, 1024u);
  EXPECT_EQ(p.thumbnail_cache.jpeg_quality, 72);
  EXPECT_EQ(p, default_app_params());
}

TEST(AppParams, AFileThatDoesNotReadGivesWayToTheBuiltInCopyAsAWhole) {
  // One fault discards the whole file: the valid maxCacheMb of 10 is lost because busyTimeoutMs is
  // written as 1e3. Whole numbers must be written without a fraction or exponent, so 60.0 fails
  // too. A byte order mark, a trailing comma and a second document are also refused. In the last
  // text, C3 must be followed by a continuation byte, and 28 is not one.
  const std::vector<std::string> rejected = {
      "{",
      R"({"backup":{},"backup":{}})",
      R"({"autoWidget":{"width":1,"width":1}})",
      R"({"defaultWindow":[1,2,3,4,5]})",
      R"({"thumbnailCache":{"jpegQuality":300}})",
      R"({"backup":{"activeUserCopyPercent":60.0}})",
      R"({"thumbnailCache":{"maxCacheMb":-1}})",
      R"({"indexing":{"migrateLegacyJson":"true"}})",
      R"({"thumbnailCache":{"maxCacheMb":10},"indexing":{"busyTimeoutMs":1e3}})",
      "\xEF\xBB\xBF{}",
      R"({"backup":{},})",
      "{} {}",
      "null",
      R"({"DefaultWindow":{"width":1200}, "autoWidget": 5})",
      "{\"ui\":{\"windowRadius\":\"\xC3\x28\"}}",
  };
  for (const auto& text : rejected) {
    testing::TempDir dir;
    dir.write("app-params.json", text);
    EXPECT_EQ(load_app_params_from(dir.path()), builtin_values()) << text;
  }
  testing::TempDir with_folder;
  with_folder.mkdir("app-params.json");
  EXPECT_EQ(load_app_params_from(with_folder.path()), builtin_values());
}

TEST(AppParams, MissingKeysTakeTheirOwnDefaults) {
  struct Case {
    std::string text;
    AppParams expected;
  };
  std::vector<Case> cases;
  {
    AppParams p = default_app_params();
    p.default_window.width = 1200;
    cases.push_back({R"({"defaultWindow":{"width":1200}})", p});
  }
  {
    AppParams p = default_app_params();
    p.default_window.width = 1000;
    p.default_window.height = 700;
    // An array fills the fields in order, here width and height, and the rest keep their defaults.
    // The five numbers in the rejected list are one more than the window has fields.
    cases.push_back({R"({"defaultWindow":[1000,700]})", p});
  }
  {
    AppParams p = default_app_params();
    p.auto_widget.margin = -8;
    cases.push_back({R"({"autoWidget":{"margin":-8}})", p});
  }
  {
    AppParams p = default_app_params();
    // Unknown keys are skipped even when repeated, and names are case-sensitive, so Backup is not
    // the backup section and its number does no harm.
    cases.push_back({R"({"ui":{"a":1,"a":2},"seek":{"b":[{"c":1,"c":1}]},"Backup":1})", p});
  }
  {
    AppParams p = default_app_params();
    // The blank name is kept as read; trimming happens only in index_database_folder().
    p.indexing.database_folder = "  \t";
    p.indexing.keep_legacy_json_backup = false;
    cases.push_back({R"({"indexing":{"databaseFolder":"  \t","keepLegacyJsonBackup":false}})", p});
  }
  for (const auto& c : cases) {
    testing::TempDir dir;
    dir.write("app-params.json", c.text);
    EXPECT_EQ(load_app_params_from(dir.path()), c.expected) << c.text;
  }
}

TEST(AppParams, DatabaseFolderIsTrimmedOfUnicodeWhiteSpace) {
  auto folder = [](std::string text) {
    IndexingParams p;
    p.database_folder = std::move(text);
    return index_database_folder(p);
  };
  EXPECT_EQ(folder("  \t"), "index-v2");
  EXPECT_EQ(folder(""), "index-v2");
  // Strips U+3000 in front and U+00A0 with the line feed behind, but keeps the space inside the
  // name. A name with nothing left falls back to index-v2, as above.
  EXPECT_EQ(folder("\xE3\x80\x80idx v3\xC2\xA0\n"), "idx v3");
  EXPECT_EQ(folder("index-v2"), "index-v2");
}

TEST(AppParams, ProcessWideCopyIsLoadedOnceWhoeverAsksFirst) {
  std::vector<const AppParams*> seen(8, nullptr);
  {
    std::vector<std::jthread> threads;
    // Each thread writes its own slot of a vector that no longer grows. The jthreads join at the
    // end of the block, so all slots are filled before they are read.
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = &app_params(); });
  }
  // Equal addresses show that the racing first calls all got one and the same object.
  for (const AppParams* p : seen) EXPECT_EQ(p, &app_params());
  // Nothing is shipped beside the test programs, so the built-in copy is in force.
  if (!std::filesystem::exists(platform::executable_dir() / "app-params.json")) {
    EXPECT_EQ(app_params(), builtin_values());
  }
}

}  // namespace
}  // namespace kel
