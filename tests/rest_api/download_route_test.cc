/*
 * Sends GET requests to the download and thumbnail routes and checks status, headers and body
 * against files in a temporary share. The download fixture holds a 1000-byte file whose content is
 * known by position, so a partial reply can be compared byte for byte. Both routes give the same
 * 404 body for a path that leads out of the share and for one that names nothing, so the reply
 * does not tell them apart. The thumbnail test builds its own tree instead of using the fixture.
 */
#include "rest_api/download_route.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "rest_api/route_harness.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace kel::rest {
namespace {

namespace fs = std::filesystem;
using testing::Reply;
using testing::run_route;

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Byte i is the letter at i mod 26, so offsets 10 to 12 read "klm".
    for (int i = 0; i < 1000; ++i) content_ += static_cast<char>('a' + i % 26);
    dir_.write("share/f.bin", content_);
    dir_.write("share/empty", "");
    dir_.mkdir("share/sub");
    dir_.write("outside.txt", "secret");
    std::string error;
    root_ = platform::ConfinedRoot::open(dir_ / "share", error);
    ASSERT_TRUE(root_) << error;
  }
  // The extra text lands right after the Host line, so each header in it must begin with its own
  // line break.
  Reply get(const std::string& query, const std::string& extra = "",
            const testing::RouteOptions& options = {}) {
    return run_route(serve_download, "GET /api/download?" + query + " HTTP/1.1\r\nHost: x" + extra,
                     {}, *root_, options);
  }
  kel::testing::TempDir dir_;
  std::string content_;
  std::unique_ptr<platform::ConfinedRoot> root_;
};

TEST_F(DownloadTest, RangeTableOnA1000ByteFile) {
  struct Case {
    std::string range;  // "" sends none
    int status;
    std::string content_range;
    std::string body;
  };
  // Both ends of a range are inclusive, so 0-999 is the whole file. An end of 1000 lies one past
  // the last byte and is refused, not cut short. A reversed range or an unknown unit is refused as
  // well, while a list of two ranges gets the whole file with 200.
  const Case cases[] = {
      {"", 200, "", content_},
      {"bytes=0-999", 206, "bytes 0-999/1000", content_},
      {"bytes=0-", 206, "bytes 0-999/1000", content_},
      {"bytes=-100", 206, "bytes 900-999/1000", content_.substr(900)},
      {"bytes=10-12", 206, "bytes 10-12/1000", "klm"},
      {"bytes=0-1000", 416, "bytes */1000", ""},
      {"bytes=5-4", 416, "bytes */1000", ""},
      {"items=0-1", 416, "bytes */1000", ""},
      {"bytes=0-1,5-6", 200, "", content_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    Reply r = get("path=f.bin", c.range.empty() ? "" : "\r\nRange: " + c.range);
    EXPECT_EQ(r.status, c.status);
    // The rows with status 200 expect "", so a reply without the header has to read as empty text.
    EXPECT_EQ(r.header("content-range"), c.content_range);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("content-length"), std::to_string(c.body.size()));
    EXPECT_EQ(r.header("accept-ranges"), "bytes");
    EXPECT_EQ(r.header("etag").size(), 18u);
    EXPECT_EQ(r.header("cache-control"), "public, max-age=3600");
  }
}

TEST_F(DownloadTest, EmptyFileRangeIs416) {
  // A file of length zero has no byte 0, so even an open-ended range cannot be met; without a
  // range the same file is a normal 200.
  Reply r = get("path=empty", "\r\nRange: bytes=0-");
  EXPECT_EQ(r.status, 416);
  EXPECT_EQ(r.header("content-range"), "bytes */0");
  EXPECT_EQ(get("path=empty").status, 200);
}

TEST_F(DownloadTest, OnlyRegularFilesInsideTheShareAreServed) {
  // Opening a FIFO for reading normally blocks until a writer comes, so this case would hang, not
  // just fail, if the route opened it in the ordinary way.
  ASSERT_EQ(::mkfifo((dir_ / "share/pipe").c_str(), 0644), 0);
  fs::create_symlink(dir_ / "outside.txt", dir_ / "share/out-link");
  fs::create_symlink("f.bin", dir_ / "share/in-link");
  for (std::string q : {"path=sub", "path=", "path=pipe", "path=missing", "path=out-link",
                        "path=../outside.txt", "path=sub/../../outside.txt"}) {
    Reply r = get(q);
    EXPECT_EQ(r.status, 404) << q;
    EXPECT_EQ(r.body, R"({"status":"error","message":"Not found"})") << q;
  }
  // A link is judged by where it leads: this one stays inside and is served. An absolute path is
  // accepted too when it points into the share.
  EXPECT_EQ(get("path=in-link").body, content_);
  EXPECT_EQ(get("path=" + (dir_ / "share/f.bin").string()).body, content_);
}

TEST_F(DownloadTest, EntityTagIsStableAndChangesAfterASameLengthRewrite) {
  const std::string first = get("path=f.bin").header("etag");
  EXPECT_EQ(get("path=f.bin").header("etag"), first);
  // Same length, new content; the clock may not move between the two writes, so set a time.
  dir_.write("share/f.bin", std::string(1000, 'z'));
  // The first entry leaves the access time alone; the second sets the modification time to a fixed
  // moment.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "share/f.bin").c_str(), times, 0), 0);
  const std::string second = get("path=f.bin").header("etag");
  EXPECT_NE(second, first);
  // Content, length and whole second stay as they were and the modification time moves by one
  // nanosecond, so a tag made from size and seconds alone would fail.
  times[1].tv_nsec = 123456790;
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "share/f.bin").c_str(), times, 0), 0);
  EXPECT_NE(get("path=f.bin").header("etag"), second);
}

TEST_F(DownloadTest, ALockedServersDownloadsArePrivate) {
  testing::RouteOptions locked;
  // Once a password guards the server, caches shared between users must not keep a copy, so
  // "public" gives way to "private".
  locked.locked = true;
  EXPECT_EQ(get("path=f.bin", "", locked).header("cache-control"), "private");
}

}  // namespace
}  // namespace kel::rest

namespace kel::rest {
namespace {

TEST(ThumbnailRoute, AnswersDataUrisOnlyForFilesInsideTheShare) {
  kel::testing::TempDir dir;
  kel::testing::EnvGuard env;
  // Set before the route runs, so whatever it keeps under this folder goes away with the temporary
  // tree.
  env.set("LOCALAPPDATA", (dir / "local").string());
  // The explicit length is needed because the data holds zero bytes, where a plain C string would
  // end.
  const std::string gif("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 13);
  dir.write("share/a.gif", gif);
  dir.write("outside.gif", gif);
  std::filesystem::create_symlink(dir / "outside.gif", dir / "share/out.gif");
  std::string error;
  auto root = platform::ConfinedRoot::open(dir / "share", error);
  ASSERT_TRUE(root) << error;
  auto get = [&](const std::string& query) {
    return testing::run_route(serve_thumbnail, "GET /api/thumbnails?" + query + " HTTP/1.1\r\nHost: x",
                              {}, *root);
  };
  auto r = get("path=a.gif");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("cache-control"), "private, max-age=3600");
  // The 13 bytes encode to 20 base64 characters, the last two of them padding.
  EXPECT_EQ(r.body, R"({"data_uri":"data:image/gif;base64,R0lGODlhAQABAAAAAA=="})");
  for (std::string q : {"", "path=", "path=../outside.gif", "path=out.gif", "path=missing.gif"}) {
    r = get(q);
    EXPECT_EQ(r.status, 404) << q;
    EXPECT_EQ(r.body, R"({"status":"error","message":"Not found"})") << q;
  }
}

}  // namespace
}  // namespace kel::rest
