// The one trim that keeps the thumbnail cache within its size, reached from the routes that write
// into it, and the cache folder that is a link. These tests fill and trim the process-wide
// manifest, so they sit after the other thumbnail tests of this binary.
#include <gtest/gtest.h>

#include <fstream>

#include "support/env_guard.h"
#include "support/temp_dir.h"
#include "thumbnail_cache/cache_store.h"
#include "thumbnail_cache/cache_trim.h"
#include "thumbnail_cache/generator.h"
#include "thumbnail_cache/image_fixtures.h"
#include "thumbnail_cache/shell_thumbnail.h"

namespace kel::thumbs {
namespace {

namespace fs = std::filesystem;
using kel::testing::EnvGuard;
using kel::testing::TempDir;
using namespace kel::thumbs::testing;
using namespace std::chrono_literals;

class TrimRoutesTest : public ::testing::Test {
 protected:
  TrimRoutesTest() {
    env_.set("XDG_CACHE_HOME", (home_.path() / "cache").string());
    env_.set("XDG_DATA_HOME", (home_.path() / "data-home").string());
    // The system folders stay listed: GIO finds its content types there (once per process).
    env_.set("XDG_DATA_DIRS", (home_.path() / "data").string() + ":/usr/local/share:/usr/share");
  }
  // A thumbnailer entry for `mime` running `script` with `exec_args`.
  void add_thumbnailer(const std::string& name, const std::string& script, const std::string& exec_args,
                       const std::string& mime) {
    fs::path bin = home_.path() / (name + ".sh");
    std::ofstream(bin) << "#!/bin/sh\n" << script;
    fs::permissions(bin, fs::perms::owner_all);
    fs::path entry = home_.path() / "data/thumbnailers" / (name + ".thumbnailer");
    fs::create_directories(entry.parent_path());
    std::ofstream(entry) << "[Thumbnailer Entry]\nTryExec=" << bin.string() << "\nExec=" << bin.string()
                         << " " << exec_args << "\nMimeType=" << mime << ";\n";
  }
  TempDir home_;
  TempDir src_;
  TempDir cache_;
  EnvGuard env_;
};

// The analyzer's Shell PNGs are counted and trimmed like the JPEGs: with maxCacheMb 1, a run of
// videos thumbnailed by the desktop (two thousand, as a large video folder gives) leaves the cache
// within 1 MiB and one file.
TEST_F(TrimRoutesTest, ShellThumbnailsOfManyVideosStayWithinTheCacheLimit) {
  // 100 KB a thumbnail: a comment chunk makes it that large.
  fs::path png_source = src_.write("large.png", make_png_with_text(64, 48, {{"Comment", std::string(100000, 'x')}}));
  const std::uint64_t png_size = fs::file_size(png_source);
  add_thumbnailer("video", "for a; do last=$a; done\ncp '" + png_source.string() + "' \"$last\"\n", "%i %o",
                  "video/mp4");
  ThumbnailCacheParams params;
  params.max_cache_mb = 1;
  const fs::path dir = cache_.path() / "thumbnail-cache";
  const std::string mp4("\0\0\0\x20" "ftypisom\0\0\x02\0" "isomiso2avc1mp41", 32);
  std::string last_png;
  for (int i = 0; i < 2000; ++i) {
    fs::path clip = src_.write("clip " + std::to_string(i) + ".mp4", mp4 + std::string(1000, char('a' + i % 26)));
    Result<AnalyzerThumbnailResult> r = make_error("not run");
    // A busy machine may keep the thumbnailer past the request's wait: the PNG still lands, and
    // the next request asks again once the workers are free.
    for (int attempt = 0; attempt < 5; ++attempt) {
      r = run_analyzer_thumbnail(clip.string(), "seek", false, params, dir);
      ASSERT_TRUE(wait_for_shell_thumbnail_workers(60s));
      if (r.ok() && r->cache_source != "source" && r->path) break;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(r->path) << i;
    last_png = *r->path;
  }
  std::uint64_t total = 0;
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    CacheFileKind kind = classify_cache_file(e.path().filename().string());
    if (kind == CacheFileKind::jpeg || kind == CacheFileKind::shell_png || kind == CacheFileKind::shell_raw_png) {
      total += e.file_size();
      ++files;
    }
  }
  EXPECT_LE(total, (1u << 20) + png_size) << files << " files";
  EXPECT_GE(total, (1u << 20) - 2 * png_size) << "the trim keeps the newest that fit";
  EXPECT_TRUE(fs::exists(last_png)) << "the thumbnail just made is never the one trimmed";
}

// A cache folder that is a link is neither written through nor trimmed: what it points to is
// left as it was.
TEST_F(TrimRoutesTest, ACacheFolderThatIsALinkIsRefused) {
  fs::path elsewhere = home_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  const std::string foreign = "0123456789abcdef.jpg";
  std::ofstream(elsewhere / foreign) << std::string(3 << 20, 'x');
  const fs::path dir = cache_.path() / "thumbnail-cache";
  fs::create_directory_symlink(elsewhere, dir);
  ThumbnailCacheParams params;
  params.max_cache_mb = 1;
  params.cleanup_every_requests = 1;
  fs::path photo = src_.write("photo.jpg", make_jpeg(640, 480));
  auto made = get_or_create_thumbnail(photo, params, dir);
  ASSERT_FALSE(made.ok());
  EXPECT_NE(made.error().find("link"), std::string::npos) << made.error();
  fs::path clip = src_.write("clip.mp4", "\0\0\0\x20" "ftypisom");
  auto shell = run_analyzer_thumbnail(clip.string(), "seek", false, params, dir);
  EXPECT_FALSE(shell.ok());
  EXPECT_EQ(trim_thumbnail_cache(params, dir), 0u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(elsewhere)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{foreign});
}

}  // namespace
}  // namespace kel::thumbs
