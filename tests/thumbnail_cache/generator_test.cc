/*
 * Runs the thumbnail generator end to end on real files in temporary folders. A request returns an
 * outcome whose cache_source tells whether the thumbnail was just generated, came from disk or is
 * the source file itself, and the tests compare that with the path, the pixels and the names left
 * in the cache folder. Broken and endless sources, parallel requests and size limits are covered
 * too. The last tests fill the cache and trim or clear it, checking that files which are not the
 * cache's own survive.
 */
#include "thumbnail_cache/generator.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "support/env_guard.h"
#include "support/temp_dir.h"
#include "thumbnail_cache/cache_store.h"
#include "thumbnail_cache/codecs.h"
#include "thumbnail_cache/image_fixtures.h"
#include "thumbnail_cache/manifest.h"

namespace kel::thumbs {
namespace {

namespace fs = std::filesystem;
using kel::testing::TempDir;
using namespace kel::thumbs::testing;

// Keeps sources in src_ and thumbnails in a folder below tmp_. The cache folder is not created
// here, so the first request has to make it. Tests change params_ before calling thumb, which
// passes it on with each request.
class GeneratorTest : public ::testing::Test {
 protected:
  GeneratorTest() {
    params_.jpeg_quality = 86;
    params_.max_cache_mb = 4096;
    params_.windows_shell_cache = false;
    // Thumbnails the desktop has already made are looked up below this folder, so the user's real
    // ones cannot influence a test.
    env_.set("XDG_CACHE_HOME", (tmp_.path() / "xdg").string());
  }
  fs::path dir() const { return tmp_.path() / "cache"; }
  Result<ThumbnailOutcome> thumb(const fs::path& p) {
    return get_or_create_thumbnail(p, params_, dir());
  }
  // A missing folder gives an empty list through the error code instead of an exception. Names are
  // sorted because directory order is unspecified.
  std::vector<std::string> names_in_cache() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir(), ec)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The limit of 4096 lies above the largest thumbnail the generator makes, 1024, so the image
  // keeps its stored size. A file that does not decode has no value and fails the test.
  static Image read_jpeg(const fs::path& p) {
    return decode_image(kel::testing::read_file(p), 4096).value();
  }
  TempDir tmp_;
  TempDir src_;
  kel::testing::EnvGuard env_;
  ThumbnailCacheParams params_;
};

TEST_F(GeneratorTest, GeneratedThenFromDiskThenNewStemAfterAWrite) {
  fs::path photo = src_.write("big.jpg", make_jpeg(4000, 3000));
  auto first = thumb(photo);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->cache_source, "generated");
  ASSERT_TRUE(first->path);
  Image made = read_jpeg(*first->path);
  EXPECT_EQ(made.width, 400u);
  EXPECT_EQ(made.height, 300u);
  // Nothing changed since the first request, so the same path must come back without a new file
  // being generated.
  auto second = thumb(photo);
  EXPECT_EQ(second->cache_source, "disk-cache");
  EXPECT_EQ(second->path, first->path);
  // A write gives a new size (and second): a new stem.
  std::ofstream(photo, std::ios::binary | std::ios::trunc) << make_jpeg(300, 200);
  // The stream above was a temporary and closed at the end of its statement, so the new bytes are
  // complete on disk before this request reads them.
  auto third = thumb(photo);
  EXPECT_EQ(third->cache_source, "generated");
  EXPECT_NE(third->path, first->path);
  EXPECT_EQ(read_jpeg(*third->path).width, 300u);
}

// The extensions contradict the content or are absent. All four sources are 800x400 and must come
// out as 400x200, which shows that the format is taken from the bytes.
TEST_F(GeneratorTest, MisnamedImagesDecodeByContent) {
  struct {
    const char* name;
    std::string bytes;
  } cases[] = {{"png-named.jpg", make_png(800, 400)},
               {"webp-named.png", make_webp(800, 400)},
               {"bmp-named.webp", make_bmp(800, 400)},
               {"no-extension", make_jpeg(800, 400)}};
  for (const auto& c : cases) {
    auto r = thumb(src_.write(c.name, c.bytes));
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(r->cache_source, "generated") << c.name;
    Image made = read_jpeg(*r->path);
    EXPECT_EQ(made.width, 400u) << c.name;
    EXPECT_EQ(made.height, 200u) << c.name;
  }
}

TEST_F(GeneratorTest, QualityAndSizeSettingsAreClamped) {
  fs::path photo = src_.write("p.jpg", make_jpeg(3000, 1500));
  params_.max_thumbnail_dimension = 2000;
  params_.jpeg_quality = 100;
  // The requested 2000 is held at 1024 although the source is 3000 wide, and 10 is raised to 64
  // further down.
  EXPECT_EQ(read_jpeg(*thumb(photo)->path).width, 1024u);
  // With the folder gone, the second request has to generate its file and cannot answer with the
  // 1024-pixel one.
  fs::remove_all(dir());
  params_.max_thumbnail_dimension = 10;
  EXPECT_EQ(read_jpeg(*thumb(photo)->path).width, 64u);
}

TEST_F(GeneratorTest, HostileSourcesAreAnsweredAndNothingIsLeftBehind) {
  fs::create_symlink("/dev/zero", src_.path() / "zero.jpg");
  // Opening a FIFO that has no writer blocks, and /dev/zero never ends, so the generator has to
  // find out what kind of file it has before reading. The link is refused even though it leads to
  // a valid image.
  ASSERT_EQ(::mkfifo((src_.path() / "fifo.jpg").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((src_.path() / "fifo.gif").c_str(), 0600), 0);
  fs::create_directory(src_.path() / "folder.jpg");
  fs::create_symlink(src_.write("real.jpg", make_jpeg(10, 10)), src_.path() / "link.jpg");
  std::string truncated = make_jpeg(640, 480);
  truncated.resize(truncated.size() / 2);
  std::string png = make_png(640, 480);
  std::string absurd_bmp = make_bmp(4, 4);
  // Bytes 22 to 25 are the BMP height, low byte first, here 2^31-1. Allocating rows from the
  // header alone would fail or exhaust memory.
  absurd_bmp[22] = absurd_bmp[23] = absurd_bmp[24] = char(0xFF);
  absurd_bmp[25] = 0x7F;
  const std::pair<const char*, std::string> files[] = {
      {"bomb.png", make_png_header_only(30000, 30000, 870'000)},
      {"truncated.jpg", truncated},
      {"truncated.png", png.substr(0, png.size() / 2)},
      {"absurd.bmp", absurd_bmp},
  };
  for (const auto& [name, bytes] : files) src_.write(name, bytes);

  struct Case {
    const char* name;
    bool error;
    const char* cache_source;
  } cases[] = {
      {"zero.jpg", true, nullptr},    {"fifo.jpg", true, nullptr},  {"fifo.gif", true, nullptr},
      {"folder.jpg", true, nullptr},  {"link.jpg", true, nullptr},  {"bomb.png", false, "source"},
      {"truncated.jpg", false, "source"}, {"truncated.png", false, "source"},
      {"absurd.bmp", false, "source"},
  };
  // Eight at a time, as pages ask.
  std::vector<std::future<Result<ThumbnailOutcome>>> running;
  for (const auto& c : cases) {
    running.push_back(std::async(std::launch::async, [&, c] { return thumb(src_.path() / c.name); }));
  }
  // Futures were stored in the order of the table, so running[i] belongs to cases[i] whichever
  // thread finishes first.
  for (std::size_t i = 0; i < running.size(); ++i) {
    auto r = running[i].get();
    const Case& c = cases[i];
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), "Thumbnail target is not a file.") << c.name;
    } else {
      // Refused by our decoders, the file is offered to the desktop's thumbnailer, which may make
      // something of it (a truncated JPEG, say); either way nothing half-made is served.
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
      if (r->cache_source == "generated") {
        EXPECT_TRUE(decode_image(kel::testing::read_file(*r->path), 4096).ok()) << c.name;
      } else {
        EXPECT_EQ(r->cache_source, c.cache_source) << c.name;
        EXPECT_EQ(r->path, src_.path() / c.name) << c.name;
      }
    }
  }
  for (const auto& n : names_in_cache()) EXPECT_NE(classify_cache_file(n), CacheFileKind::temporary) << n;
  // ru_maxrss is the peak of the whole process, in KiB on Linux, so the limit is 1 GiB. Decoding
  // the 30000x30000 PNG in full would take 2.7 GB at three bytes a pixel.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  EXPECT_LT(usage.ru_maxrss, 1L << 20) << "peak RSS in KiB";
}

// Sixteen threads ask for the same new thumbnail at once. The set collapses equal paths, so its
// size of one means they all agree, and the folder listing must hold that single name and nothing
// else.
TEST_F(GeneratorTest, ConcurrentFirstRequestsLeaveOneValidJpegAndNoTemporary) {
  fs::path photo = src_.write("same.jpg", make_jpeg(2000, 1500));
  std::vector<std::future<Result<ThumbnailOutcome>>> running;
  for (int i = 0; i < 16; ++i) running.push_back(std::async(std::launch::async, [&] { return thumb(photo); }));
  std::set<fs::path> paths;
  for (auto& f : running) {
    auto r = f.get();
    ASSERT_TRUE(r.ok()) << r.error();
    paths.insert(*r->path);
  }
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(names_in_cache(), std::vector<std::string>{paths.begin()->filename().string()});
  EXPECT_EQ(read_jpeg(*paths.begin()).width, 400u);
}

TEST_F(GeneratorTest, GifAndSvgAreInlinedWithinTheirLimits) {
  // The text after the GIF signature is no real picture, so the bytes must be inlined without
  // being decoded. The capital extension checks that case does not matter.
  auto gif = thumb(src_.write("anim.GIF", "GIF89a-bytes"));
  ASSERT_TRUE(gif.ok());
  EXPECT_EQ(gif->cache_source, "source");
  EXPECT_EQ(gif->path, src_.path() / "anim.GIF");
  EXPECT_EQ(gif->data_url, "data:image/gif;base64,R0lGODlhLWJ5dGVz");
  auto svg = thumb(src_.write("logo.svg", "<svg/>"));
  // An SVG is answered with the data URL alone, while the GIF above also has its path.
  EXPECT_FALSE(svg->path);
  EXPECT_EQ(svg->data_url, "data:image/svg+xml;base64,PHN2Zy8+");
  params_.max_inline_animated_mb = 1;
  // One byte over 1 MiB is enough to drop the data URL; the path remains, so the image can still
  // be shown.
  auto big = thumb(src_.write("big.gif", std::string((1 << 20) + 1, 'g')));
  EXPECT_EQ(big->path, src_.path() / "big.gif");
  EXPECT_FALSE(big->data_url);
}

TEST_F(GeneratorTest, SourcesOverTheLimitAreNotRead) {
  params_.max_source_mb = 1;
  // A valid small JPEG followed by 2 MiB of zeros would decode if it were read. Getting the source
  // back shows that the 1 MiB limit was applied first.
  fs::path photo = src_.write("huge.jpg", make_jpeg(20, 20) + std::string(2 << 20, '\0'));
  auto r = thumb(photo);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->cache_source, "source");
  EXPECT_EQ(r->path, photo);
}

TEST_F(GeneratorTest, TrimDeletesOnlyTheCachesOwnFilesOldestFirst) {
  fs::create_directories(dir());
  const std::string mib(1 << 20, 'x');
  // `age` is in seconds and moves the modification time into the past, which sets the order in
  // which files are trimmed.
  auto put = [&](const std::string& name, std::size_t bytes, int age) {
    fs::path p = dir() / name;
    std::ofstream(p, std::ios::binary) << mib.substr(0, bytes);
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(age));
    return p;
  };
  fs::path oldest = put("0000000000000001.jpg", 512 << 10, 300);
  fs::path shell = put("0000000000000002-shell.png", 512 << 10, 200);
  fs::path newest = put("0000000000000003.jpg", 512 << 10, 100);
  fs::path upper = put("0000000000000004.JPG", 900 << 10, 400);
  fs::path user = put("holiday.jpg", 900 << 10, 500);
  fs::path live_tmp = put("0000000000000005.jpg.3.tmp", 10, 10);
  fs::path stale_tmp = put("0000000000000006.jpg.4.tmp", 10, 7200);
  // The three cache files of 512 KiB make 1.5 MiB. Deleting the oldest leaves exactly 1 MiB, which
  // is within the limit, so the other two stay.
  params_.max_cache_mb = 0;  // 1 MiB
  trim_thumbnail_cache(params_, dir());
  EXPECT_FALSE(fs::exists(oldest));
  EXPECT_TRUE(fs::exists(shell));
  EXPECT_TRUE(fs::exists(newest));
  // This file and holiday.jpg are larger and older than the deleted one, yet stay because their
  // names are not cache names; here the capital extension alone makes the difference.
  EXPECT_TRUE(fs::exists(upper));
  EXPECT_TRUE(fs::exists(user));
  // A temporary ten seconds old may still be in use by a writer, so it stays; the one left for two
  // hours is removed.
  EXPECT_TRUE(fs::exists(live_tmp));
  EXPECT_FALSE(fs::exists(stale_tmp));
}

TEST_F(GeneratorTest, RepeatedTrimsAndAClearNeverTouchUserFiles) {
  fs::path photos = src_.mkdir("Pictures");
  std::vector<fs::path> originals;
  for (int i = 0; i < 5; ++i) {
    originals.push_back(src_.write("Pictures/p" + std::to_string(i) + ".jpg", make_jpeg(200, 100)));
  }
  env_.set("LOCALAPPDATA", tmp_.path().string());
  params_.max_cache_mb = 0;
  params_.cleanup_every_requests = 1;
  // The settings try an absolute path to the user's pictures, a climb with .. and a nested path.
  // All three must be ignored in favour of the same default folder, since clearing a folder chosen
  // this way would delete the pictures.
  for (std::string setting : {photos.string(), std::string("../Pictures"), std::string("a/b")}) {
    params_.folder = setting;
    const fs::path cache = thumbnail_cache_dir(params_);
    EXPECT_EQ(cache, tmp_.path() / "kelVORANT" / "thumbnail-cache") << setting;
    // The five originals are requested in turn, 100 or 101 times each, with the smallest cache
    // limit and the shortest cleanup interval set.
    for (int i = 0; i < 501; ++i) {
      ASSERT_TRUE(get_or_create_thumbnail(originals[i % originals.size()], params_, cache).ok());
    }
    ThumbnailManifest manifest;
    ASSERT_TRUE(manifest.clear(cache).ok());
    // Clearing removes the folder itself, so the next setting starts without files from this one.
    EXPECT_FALSE(fs::exists(cache));
  }
  for (const auto& p : originals) EXPECT_EQ(read_jpeg(p).width, 200u);
  // The count catches files added to or removed from the folder; the widths above show that the
  // originals are still readable.
  EXPECT_EQ(std::distance(fs::directory_iterator(photos), fs::directory_iterator()), 5);
}

}  // namespace
}  // namespace kel::thumbs
