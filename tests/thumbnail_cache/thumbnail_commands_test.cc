/*
 * Takes the thumbnail commands from their JSON arguments to their JSON answers. The request test
 * covers parsing alone; the command tests point LOCALAPPDATA at a temporary directory, make real
 * JPEGs and let the commands generate, look up and clear thumbnails there. The manifest behind the
 * commands is shared by the whole process, so the order of calls matters: lookups before the warm
 * see nothing, and each command test ends by clearing the cache.
 */
#include "thumbnail_cache/thumbnail_commands.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/env_guard.h"
#include "support/temp_dir.h"
#include "thumbnail_cache/cache_store.h"
#include "thumbnail_cache/image_fixtures.h"
#include "thumbnail_cache/manifest.h"

namespace kel::thumbs {
namespace {

namespace fs = std::filesystem;
using commands::Json;

// Both the object and the positional array form are accepted. A null owner equals an absent one,
// and cache_only is false unless given.
TEST(ThumbnailRequest, ReadsObjectAndArrayFormsStrictly) {
  auto only_path = read_thumbnail_request(Json::parse(R"({"path":"/p/A.jpg"})"));
  ASSERT_TRUE(only_path.ok());
  EXPECT_EQ(only_path->path, "/p/A.jpg");
  EXPECT_FALSE(only_path->owner);
  EXPECT_FALSE(only_path->cache_only);
  auto full = read_thumbnail_request(Json::parse(R"(["/p/a.jpg","seek",true])"));
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->owner, "seek");
  EXPECT_TRUE(full->cache_only);
  auto camel = read_thumbnail_request(Json::parse(R"({"path":"x","owner":null,"cacheOnly":true})"));
  ASSERT_TRUE(camel.ok());
  EXPECT_FALSE(camel->owner);
  EXPECT_TRUE(camel->cache_only);
  struct {
    const char* json;
    const char* error;
  } bad[] = {
      {R"({"path":"x","cacheOnly":true,"cache_only":false})", "duplicate field `cache_only`"},
      {R"({"owner":"seek"})", "missing field `path`"},
      {R"({"path":5})", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& b : bad) {
    auto r = read_thumbnail_request(Json::parse(b.json));
    ASSERT_FALSE(r.ok()) << b.json;
    EXPECT_EQ(r.error(), b.error) << b.json;
  }
  auto missing = read_thumbnail_manifest_request(Json::parse("{}"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "missing field `paths`");
  // An empty list is a valid request; only a missing one is an error.
  auto empty = read_thumbnail_manifest_request(Json::parse(R"({"paths":[]})"));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(ThumbnailCommands, ManifestCommandsAnswerAsRequestedAndOnlyForExistingFiles) {
  kel::testing::TempDir tmp;
  kel::testing::EnvGuard env;
  env.set("LOCALAPPDATA", tmp.path().string());
  fs::path photo = tmp.write("src/Photo.jpg", kel::thumbs::testing::make_jpeg(640, 480));
  // Before the manifest is loaded the cached variant knows nothing.
  EXPECT_EQ(analyzer_thumbnail_manifest_cached_command({photo.string()}).value(), Json::array());
  AnalyzerThumbnailRequest req{photo.string(), std::nullopt, false};
  auto made = analyzer_thumbnail_command(req);
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(made.value()["cache_source"], "generated");
  EXPECT_EQ(made.value()["cache_miss"], false);
  EXPECT_TRUE(made.value()["data_url"].is_null());
  const std::string jpeg = made.value()["path"];
  auto warm = warm_thumbnail_manifest_command();
  ASSERT_TRUE(warm.ok());
  auto checked = analyzer_thumbnail_manifest_command({photo.string(), (tmp.path() / "none.jpg").string()});
  // none.jpg does not exist and is left out without an error, so an answer can be shorter than the
  // request and has to be matched by source_path, not by position.
  ASSERT_EQ(checked.value().size(), 1u);
  EXPECT_EQ(checked.value()[0]["source_path"], photo.string());
  EXPECT_EQ(checked.value()[0]["cache_path"], jpeg);
  auto cached = analyzer_thumbnail_manifest_cached_command({photo.string()});
  ASSERT_EQ(cached.value().size(), 1u);
  // The same name in other letter case is another file here.
  std::string other_case = photo.string();
  // "Photo.jpg" is the last nine characters of the path, and the first five of them are replaced.
  other_case.replace(other_case.size() - 9, 5, "photo");
  EXPECT_EQ(analyzer_thumbnail_manifest_cached_command({other_case}).value(), Json::array());
  // The manifest still has its entry at this point; with the JPEG gone, both variants must leave
  // it out rather than return a dead path.
  fs::remove(jpeg);
  EXPECT_EQ(analyzer_thumbnail_manifest_command({photo.string()}).value(), Json::array());
  EXPECT_EQ(analyzer_thumbnail_manifest_cached_command({photo.string()}).value(), Json::array());
  auto folder = analyzer_thumbnail_command({tmp.path().string(), "popup", false});
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "Thumbnail target is not a file.");
  // Clears while LOCALAPPDATA still names this test's directory, so the next test does not inherit
  // these entries.
  EXPECT_TRUE(clear_thumbnail_cache().ok());
}

TEST(ThumbnailCommands, SeekAsksCacheOnlyFirstThenGeneratesWithoutAThumbnailer) {
  kel::testing::TempDir tmp;
  kel::testing::EnvGuard env;
  env.set("LOCALAPPDATA", tmp.path().string());
  env.set("XDG_CACHE_HOME", (tmp.path() / "xdg").string());
  fs::path photo = tmp.write("src/fresh.jpg", kel::thumbs::testing::make_jpeg(4000, 3000));
  auto ask = [&](bool cache_only) {
    return analyzer_thumbnail_command({photo.string(), "seek", cache_only}).value();
  };
  // A miss is a successful answer with a null path and cache_miss set, so the caller can ask again
  // with cache_only false.
  Json miss = ask(true);
  EXPECT_EQ(miss["cache_source"], "cache-miss");
  EXPECT_EQ(miss["cache_miss"], true);
  EXPECT_TRUE(miss["path"].is_null());
  Json made = ask(false);
  EXPECT_EQ(made["cache_source"], "generated");
  EXPECT_EQ(fs::path(std::string(made["path"])).extension(), ".jpg");
  Json again = ask(true);
  // The same cache-only question now succeeds, because the generated JPEG is found on disk.
  EXPECT_EQ(again["cache_source"], "disk-cache");
  EXPECT_EQ(again["path"], made["path"]);
  // 'Seek' is not "seek": straight to the generator.
  Json other = analyzer_thumbnail_command({photo.string(), "Seek", true}).value();
  // The generator also looks at the disk first, so it returns the JPEG made above instead of
  // generating it again.
  EXPECT_EQ(other["cache_source"], "disk-cache");
  EXPECT_TRUE(clear_thumbnail_cache().ok());
}

}  // namespace
}  // namespace kel::thumbs
