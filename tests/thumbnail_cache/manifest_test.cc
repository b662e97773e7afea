/*
 * Pins down the thumbnail cache's bookkeeping: the folder name taken from a setting, the hashed
 * file stems, the recognition of the cache's own file names, the JSON line format and the manifest
 * built on all of these. The fixture tests fill a cache folder by hand under a temporary
 * directory, with plain text standing in for JPEG data, and then drive a manifest object. compact
 * loads the file and has to come before a record reaches the disk, so the tests look both at what
 * the object answers and at the bytes left in the file.
 */
#include "thumbnail_cache/manifest.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support/temp_dir.h"
#include "thumbnail_cache/cache_store.h"

namespace kel::thumbs {
namespace {

namespace fs = std::filesystem;
using kel::testing::TempDir;

// The setting is trimmed first and must then be a single path component. Blank text, "." and "..",
// and whatever holds a "/" fall back to the default name, so the setting cannot move the cache
// elsewhere. A backslash or colon is an ordinary name character and passes.
TEST(CacheFolderName, OnlyOnePlainNameIsTaken) {
  struct {
    const char* setting;
    const char* name;
  } cases[] = {{"thumbnail-cache", "thumbnail-cache"},
               {"  mine  ", "mine"},
               {"   ", "thumbnail-cache"},
               {"/home/u/Pictures", "thumbnail-cache"},
               {"../x", "thumbnail-cache"},
               {"a/b", "thumbnail-cache"},
               {".", "thumbnail-cache"},
               {"..", "thumbnail-cache"},
               {"a\\b:c", "a\\b:c"}};
  for (const auto& c : cases) EXPECT_EQ(cache_folder_name(c.setting), c.name) << c.setting;
}

TEST(ThumbnailStem, FollowsKeySizeAndSecond) {
  // The stem has 16 characters, the same length that classify_cache_file expects before a suffix.
  auto a = thumbnail_file_stem("/p/A.jpg", 2048, 1700000000).value();
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(a, thumbnail_file_stem("/p/A.jpg", 2048, 1700000000).value());
  // Names are case-sensitive and "\" is a name character: all different thumbnails.
  EXPECT_NE(a, thumbnail_file_stem("/p/a.jpg", 2048, 1700000000).value());
  EXPECT_NE(thumbnail_file_stem("/p/x\\y.jpg", 1, 1).value(),
            thumbnail_file_stem("/p/x/y.jpg", 1, 1).value());
  // Size and second each enter the stem, so an edited photo gets a new thumbnail name instead of
  // the old picture.
  EXPECT_NE(a, thumbnail_file_stem("/p/A.jpg", 2049, 1700000000).value());
  EXPECT_NE(a, thumbnail_file_stem("/p/A.jpg", 2048, 1700000001).value());
  // A time before 1970 gives an error, not a stem, so callers must check the result before using
  // it.
  auto before_1970 = thumbnail_file_stem("/p/A.jpg", 1, -1);
  ASSERT_FALSE(before_1970.ok());
  EXPECT_EQ(before_1970.error(), "second time provided was later than self");
  // FNV-1a 64 of the empty text and of "a" (published test vectors).
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
}

// A thumbnail name is exactly 16 lower-case hex digits plus a known suffix; upper case, 15 digits
// or a non-numeric counter make it foreign. The manifest's temporary names are just as strict:
// with a leading dot and two numbers it is the cache's, with one number and no dot it is not. A
// looser match would put user files such as holiday.jpg within reach of clear.
TEST(ClassifyCacheFile, OnlyTheCachesOwnNames) {
  struct {
    const char* name;
    CacheFileKind kind;
  } cases[] = {
      {"0123456789abcdef.jpg", CacheFileKind::jpeg},
      {"0123456789abcdef-shell.png", CacheFileKind::shell_png},
      {"0123456789abcdef.shellraw.png", CacheFileKind::shell_raw_png},
      {"0123456789abcdef.jpg.17.tmp", CacheFileKind::temporary},
      {"0123456789abcdef-shell.png.3.tmp", CacheFileKind::temporary},
      {"thumbnail-manifest.jsonl", CacheFileKind::manifest},
      {"thumbnail-manifest.jsonl.tmp", CacheFileKind::temporary},
      {"thumbnail-manifest.jsonl.compact.tmp", CacheFileKind::temporary},
      {".thumbnail-manifest.jsonl.123.4.tmp", CacheFileKind::temporary},
      {"0123456789ABCDEF.jpg", CacheFileKind::none},
      {"0123456789abcdef.JPG", CacheFileKind::none},
      {"holiday.jpg", CacheFileKind::none},
      {"0123456789abcdef.jpg.x.tmp", CacheFileKind::none},
      {"0123456789abcde.jpg", CacheFileKind::none},
      {"thumbnail-manifest.jsonl.1.tmp", CacheFileKind::none},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_cache_file(c.name), c.kind) << c.name;
}

TEST(ParseManifestEntry, ObjectOrArrayWithAllFourKeys) {
  // An unknown key is ignored, so a line with additional fields can still be read.
  auto e = parse_manifest_entry(
      R"({"source_path":"/p/a.jpg","size":5,"modified":7,"cache_path":"/c/x.jpg","extra":1})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->source_path, "/p/a.jpg");
  EXPECT_EQ(e->size, 5u);
  // The array form is positional: source path, size, modified, cache path.
  EXPECT_TRUE(parse_manifest_entry(R"(["/p/a.jpg",5,7,"/c/x.jpg"])"));
  // A missing key, a negative size or a wrong type rejects the whole line; no field is filled with
  // a default.
  for (const char* bad : {"", "{", "[]", R"({"source_path":"/p","size":5,"modified":7})",
                          R"({"source_path":"/p","size":-5,"modified":7,"cache_path":"/c"})",
                          R"({"source_path":1,"size":5,"modified":7,"cache_path":"/c"})"}) {
    EXPECT_FALSE(parse_manifest_entry(bad)) << bad;
  }
  ManifestEntry w{"/p/\"q\".jpg", 1, 2, "/c/x.jpg"};
  std::string line = manifest_line(w);
  EXPECT_EQ(line, "{\"source_path\":\"/p/\\\"q\\\".jpg\",\"size\":1,\"modified\":2,"
                  "\"cache_path\":\"/c/x.jpg\"}\n");
  // The parser gets the line without its newline, as a line-by-line reader would pass it. Quotes
  // in the path must survive the round trip.
  EXPECT_EQ(parse_manifest_entry(line.substr(0, line.size() - 1)), w);
}

// Gives each test its own cache folder path and helpers that build names and lines the manifest
// accepts.
class ManifestTest : public ::testing::Test {
 protected:
  // The folder is not created here; tests do that themselves, which lets some of them start with
  // no folder at all.
  fs::path dir() const { return tmp_.path() / "cache"; }
  // Builds a name the cache takes for its own: n as 16 hex digits, so 7 gives
  // 0000000000000007.jpg. The buffer has 17 bytes for the digits and the terminating null. Only
  // the path is made, not the file.
  fs::path jpeg(int n) const {
    char stem[17];
    std::snprintf(stem, sizeof stem, "%016x", n);
    return dir() / (std::string(stem) + ".jpg");
  }
  // Replaces the whole manifest, unlike record, which adds lines.
  void write_manifest(const std::string& text) const {
    fs::create_directories(dir());
    std::ofstream(dir() / kManifestName, std::ios::binary) << text;
  }
  std::string line(int n, const std::string& cache) const {
    return manifest_line({"/src/" + std::to_string(n) + ".jpg", 1, 1, cache});
  }
  TempDir tmp_;
};

// The cases sit on both sides of the limit. With 90 entries, 100 surplus lines are tolerated (190)
// and the next one triggers a rewrite (191); with 2000 entries the slack is 200, a tenth of them.
// That fits a slack of 100 lines or a tenth of the entries, whichever is larger.
TEST_F(ManifestTest, CompactsOnlyPastTheSlack) {
  struct {
    int distinct, lines;
    bool compacted;
  } cases[] = {{90, 190, false}, {90, 191, true}, {2000, 2200, false}, {2000, 2201, true}};
  for (const auto& c : cases) {
    std::string text;
    // The modulo repeats the same sources, so later lines are duplicates of earlier ones. None of
    // the JPEGs exists, yet their entries are counted.
    for (int i = 0; i < c.lines; ++i) text += line(i % c.distinct, jpeg(i % c.distinct).string());
    write_manifest(text);
    ThumbnailManifest m;
    auto r = m.compact(dir());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->entries, std::uint64_t(c.distinct));
    EXPECT_EQ(r->source_lines, std::uint64_t(c.lines));
    EXPECT_EQ(r->compacted, c.compacted) << c.lines;
    // A second call has nothing left to do. It reports as many source lines as entries even where
    // 190 lines were left in place, so the figure is not a fresh count of the file.
    auto again = m.compact(dir());
    EXPECT_FALSE(again->compacted);
    EXPECT_EQ(again->source_lines, again->entries);
  }
}

TEST_F(ManifestTest, ALineNamingAForeignFileIsNeverReturnedAndIsPurged) {
  fs::create_directories(dir());
  std::ofstream(jpeg(1)) << "x";
  // Three of the four lines must go: a path outside the folder, one that starts with the folder
  // but climbs out through "..", and one that is not JSON.
  write_manifest(manifest_line({"/src/a.jpg", 1, 1, "/etc/passwd"}) +
                 manifest_line({"/src/b.jpg", 1, 1, (dir() / "../escape.jpg").string()}) +
                 "not json\n" + line(1, jpeg(1).string()));
  ThumbnailManifest m;
  auto r = m.compact(dir());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->entries, 1u);
  // Four lines are far below the slack, so it is the rejected lines that force this rewrite.
  EXPECT_TRUE(r->compacted);
  EXPECT_FALSE(m.cached_path(dir(), "/src/a.jpg"));
  EXPECT_EQ(m.cached_path(dir(), "/src/1.jpg"), jpeg(1).string());
  std::string text = kel::testing::read_file(dir() / kManifestName);
  EXPECT_EQ(text.find("passwd"), std::string::npos);
}

TEST_F(ManifestTest, AnOversizedManifestIsDroppedAndRewritten) {
  fs::create_directories(dir());
  {
    std::ofstream out(dir() / kManifestName, std::ios::binary);
    std::string chunk(1 << 20, 'x');
    // The loop runs once more than the number of whole chunks in the limit, so the file is too
    // large whether or not the limit is a multiple of 1 MiB.
    for (std::uint64_t i = 0; i <= kMaxManifestBytes / chunk.size(); ++i) out << chunk;
  }
  ThumbnailManifest m;
  auto r = m.compact(dir());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->entries, 0u);
  EXPECT_TRUE(r->compacted);
  // The one byte left is the newline that stands for a manifest without entries.
  EXPECT_EQ(fs::file_size(dir() / kManifestName), 1u);
}

TEST_F(ManifestTest, RecordsOnlyOnceLoadedAndReconcileDropsGoneJpegs) {
  TempDir src;
  fs::path photo = src.write("a.jpg", "bytes");
  fs::create_directories(dir());
  std::ofstream(jpeg(7)) << "jpeg";
  ThumbnailManifest m;
  m.record(dir(), photo, 5, 100, jpeg(7));
  EXPECT_FALSE(fs::exists(dir() / kManifestName));  // not loaded: nothing written
  ASSERT_TRUE(m.compact(dir()).ok());
  m.record(dir(), photo, 5, 100, jpeg(7));
  m.record(dir(), photo, 5, 100, jpeg(7));  // unchanged: no second line
  m.record(dir(), src.path() / "n\xff.jpg", 5, 100, jpeg(7));  // not UTF-8: never written
  std::string text = kel::testing::read_file(dir() / kManifestName);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_EQ(m.cached_path(dir(), photo.string()), jpeg(7).string());
  fs::remove(jpeg(7));
  // The lookup checks that the JPEG still exists, so the entry stops being an answer before
  // reconcile has removed it.
  EXPECT_FALSE(m.cached_path(dir(), photo.string()));
  m.reconcile(dir());
  // reconcile rewrites the file rather than deleting it; with no entries left, a lone newline
  // remains.
  EXPECT_EQ(kel::testing::read_file(dir() / kManifestName), "\n");
}

TEST_F(ManifestTest, AThumbnailMadeBeforeTheFirstWarmIsInTheManifestAfterIt) {
  TempDir src;
  fs::path photo = src.write("a.jpg", "bytes");
  fs::create_directories(dir());
  std::ofstream(jpeg(7)) << "jpeg";
  ThumbnailManifest m;
  // Nothing is loaded yet, so this record is held in memory until compact merges it.
  m.record(dir(), photo, 5, 100, jpeg(7));
  m.record(dir(), src.path() / "b.jpg", 5, 100, jpeg(9));  // its JPEG is gone by the warm
  auto warm = m.compact(dir());
  ASSERT_TRUE(warm.ok()) << warm.error();
  EXPECT_EQ(warm->entries, 1u);
  EXPECT_EQ(m.cached_path(dir(), photo.string()), jpeg(7).string());
  EXPECT_FALSE(m.cached_path(dir(), (src.path() / "b.jpg").string()));
  // It reached the file as well: a later start finds it there.
  ThumbnailManifest later;
  ASSERT_TRUE(later.compact(dir()).ok());
  EXPECT_EQ(later.cached_path(dir(), photo.string()), jpeg(7).string());
}

TEST_F(ManifestTest, FindCachedChecksSizeAndSecondThenFallsBackToTheStem) {
  TempDir src;
  fs::path photo = src.write("Photo.JPG", "12345");
  ThumbnailManifest m;
  // With no folder and nothing loaded the answer is simply empty, not an error.
  EXPECT_FALSE(m.find_cached(dir(), photo));
  fs::create_directories(dir());
  auto t = fs::last_write_time(photo);
  // The stem uses whole seconds since 1970, while the file clock may have another epoch. The time
  // is therefore converted to the system clock and cut to seconds, or the name built below would
  // not match.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::file_clock::to_sys(t).time_since_epoch())
                  .count();
  fs::path own = dir() / (thumbnail_file_stem(photo, 5, secs).value() + ".jpg");
  std::ofstream(own) << "jpeg";
  ASSERT_TRUE(m.compact(dir()).ok());
  EXPECT_EQ(m.find_cached(dir(), photo), own);  // by its stem, and now recorded
  EXPECT_EQ(m.cached_path(dir(), photo.string()), own.string());
  // A stale entry (the file grew) is not used; its new stem has no JPEG yet.
  std::ofstream(photo, std::ios::app) << "6";
  EXPECT_FALSE(m.find_cached(dir(), photo));
  // A folder or a link is never a source.
  fs::create_symlink(photo, src.path() / "link.jpg");
  EXPECT_FALSE(m.find_cached(dir(), src.path() / "link.jpg"));
  EXPECT_FALSE(m.find_cached(dir(), src.path()));
}

TEST_F(ManifestTest, ClearRemovesOnlyTheCachesOwnFiles) {
  fs::create_directories(dir() / "sub");
  std::ofstream(jpeg(1)) << "j";
  std::ofstream(dir() / "0000000000000001-shell.png") << "p";
  std::ofstream(dir() / "0000000000000001.jpg.4.tmp") << "t";
  std::ofstream(dir() / kManifestName) << "\n";
  std::ofstream(dir() / "holiday.jpg") << "user photo";
  std::ofstream(dir() / "sub" / "0000000000000002.jpg") << "not at the top";
  ThumbnailManifest m;
  auto removed = m.clear(dir());
  ASSERT_TRUE(removed.ok()) << removed.error();
  // The four are the JPEG, the shell PNG, the temporary file and the manifest. The folder stays
  // because holiday.jpg and sub are still in it.
  EXPECT_EQ(removed.value(), 4u);
  EXPECT_TRUE(fs::exists(dir() / "holiday.jpg"));
  EXPECT_TRUE(fs::exists(dir() / "sub" / "0000000000000002.jpg"));
  // After a clear the manifest counts as loaded although compact never ran.
  EXPECT_TRUE(m.loaded());
  // Emptied of its own files only, the folder itself goes.
  fs::remove(dir() / "holiday.jpg");
  fs::remove_all(dir() / "sub");
  std::ofstream(jpeg(3)) << "j";
  // The first clear already took the manifest file, so only the new JPEG is counted.
  EXPECT_EQ(m.clear(dir()).value(), 1u);
  EXPECT_FALSE(fs::exists(dir()));
  // A folder that no longer exists is a success with nothing removed.
  EXPECT_EQ(m.clear(dir()).value(), 0u);
}

TEST_F(ManifestTest, ConcurrentAppendsAndWarmsLeaveOnlyWholeLines) {
  fs::create_directories(dir());
  TempDir src;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      ThumbnailManifest m;  // each a process of its own, as far as the file goes
      for (int i = 0; i < 200; ++i) {
        // Loads at 0, 50, 100 and 150 and reconciles at 0, 70 and 140 fall between the appends, so
        // rewrites by one thread meet appends by the others.
        if (i % 50 == 0) (void)m.compact(dir());
        m.record(dir(), src.path() / (std::to_string(t) + "-" + std::to_string(i)), 1, 1,
                 jpeg(t * 1000 + i));
        if (i % 70 == 0) m.reconcile(dir());
      }
    });
  }
  for (auto& th : threads) th.join();
  std::ifstream in(dir() / kManifestName);
  std::string l;
  int lines = 0;
  while (std::getline(in, l)) {
    // A blank line is valid content: it is what a manifest without entries consists of.
    if (l.empty()) continue;
    // A torn or interleaved write would show up here as a line that does not parse.
    EXPECT_TRUE(parse_manifest_entry(l)) << l;
    ++lines;
  }
  // The JPEGs were never created, so reconcile may drop entries and the exact number is
  // unpredictable. This only makes sure that the loop above checked something.
  EXPECT_GT(lines, 0);
}

}  // namespace
}  // namespace kel::thumbs
