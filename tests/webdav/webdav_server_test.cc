/*
 * Runs the WebDAV server on a loopback port and checks it from outside, over plain sockets and
 * through the file system. Each test gets a new server with its own shared folder, puts files
 * there directly, sends requests and compares status, headers, body or the state of the disk.
 * Calls to settings rewrite the configuration while the server runs, so sign-in and read-only
 * rules are tested without a restart. The status code table runs in order over one tree, so an
 * earlier request can set up a later one.
 */
#include "webdav/webdav_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "server_core/private_network.h"
#include "webdav/basic_sign_in.h"
#include "webdav/dav_client.h"
#include "webdav/dav_fixture.h"

namespace kel::webdav {
namespace {

namespace fs = std::filesystem;
using testing::DavFixture;
using testing::send_request;

std::string basic(std::string_view user_password) {
  std::string out(sodium_base64_ENCODED_LEN(user_password.size(), sodium_base64_VARIANT_ORIGINAL),
                  '\0');
  sodium_bin2base64(out.data(), out.size(),
                    reinterpret_cast<const unsigned char*>(user_password.data()),
                    user_password.size(), sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts the terminating null byte, so the string is cut back to the text
  // before it goes into the header.
  out.resize(std::strlen(out.c_str()));
  return "Authorization: Basic " + out + "\r\n";
}

class WebDavServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KEL_REQUIRE_PRIVATE_NETWORK();
    server_ = std::make_unique<DavFixture>(serve_webdav_connection);
  }
  std::uint16_t port() const { return server_->port(); }
  fs::path root() const { return server_->root(); }
  // Writes straight to the disk, not through the server, and creates missing parent folders. The
  // stream is a temporary and closes with the statement, so a following request sees the whole
  // content.
  void write(const std::string& rel, const std::string& content) {
    fs::create_directories((root() / rel).parent_path());
    std::ofstream(root() / rel, std::ios::binary) << content;
  }
  // The line end is included, so further header lines can be appended, such as Depth or Overwrite.
  std::string dest(const std::string& path) const {
    return "Destination: http://127.0.0.1:" + std::to_string(port()) + path + "\r\n";
  }

  std::unique_ptr<DavFixture> server_;
};

TEST_F(WebDavServerTest, RequestsThatWouldRemoveReplaceOrNestTheShareAreRefusedAndChangeNothing) {
  write("a.txt", "alpha");
  write("d/inner.txt", "inner");
  write("d/sub/deep.txt", "deep");
  fs::create_directories(server_->dir() / "outside");
  std::ofstream(server_->dir() / "outside" / "x.txt") << "outside";
  // This link leads out of the share. Both trees are recorded, because snapshot_tree shows the
  // link by its target and would not notice a change behind it.
  fs::create_directory_symlink(server_->dir() / "outside", root() / "out");
  const auto before = testing::snapshot_tree(root());
  const auto outside_before = testing::snapshot_tree(server_->dir() / "outside");

  struct Case {
    const char* method;
    const char* target;
    std::string headers;
    int status;
  };
  // Three refusals are told apart. 403 is for the share root, for paths that leave it through the
  // link or through .., and for a target equal to, inside or above the source. 400 is for a COPY
  // or MOVE without a Destination. 502 is for a Destination on another host or with another scheme
  // and port.
  const Case cases[] = {
      {"DELETE", "/", "", 403},
      {"DELETE", "/out", "", 403},
      {"DELETE", "/out/x.txt", "", 403},
      {"PUT", "/", "", 403},
      {"MOVE", "/", dest("/moved"), 403},
      {"COPY", "/a.txt", "", 400},
      {"MOVE", "/a.txt", "", 400},
      {"COPY", "/a.txt", dest("/"), 403},
      {"MOVE", "/a.txt", dest("/"), 403},
      {"COPY", "/a.txt", dest("/out/a.txt"), 403},
      {"COPY", "/a.txt", dest("/../a.txt"), 403},
      {"COPY", "/d", dest("/d/sub"), 403},
      {"COPY", "/d", dest("/d/sub/new"), 403},
      {"MOVE", "/d", dest("/d/sub/new"), 403},
      {"COPY", "/d", dest("/d"), 403},
      {"MOVE", "/d/sub", dest("/d"), 403},
      {"COPY", "/a.txt", "Destination: http://elsewhere.example/b.txt\r\n", 502},
      {"COPY", "/a.txt", "Destination: https://127.0.0.1:1/b.txt\r\n", 502},
  };
  for (const Case& c : cases) {
    auto reply = send_request(port(), c.method, c.target, c.headers);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target << " " << c.headers;
  }
  EXPECT_EQ(testing::snapshot_tree(root()), before);
  EXPECT_EQ(testing::snapshot_tree(server_->dir() / "outside"), outside_before);
}

TEST_F(WebDavServerTest, StatusCodesThatRealClientsDependOn) {
  write("a.txt", "alpha");
  write("folder/x.txt", "x");
  write("other/y.txt", "y");
  struct Case {
    const char* method;
    const char* target;
    std::string headers;
    std::string body;
    int status;
  };
  // The order matters: the first COPY creates copy.txt and gets 201, the second replaces it and
  // gets 204, and the third finds it and must stop with 412 because of Overwrite: F. A missing
  // parent folder gives 409, for MKCOL, PUT and COPY alike. The last row shows that method names
  // are case-sensitive.
  const Case cases[] = {
      {"MKCOL", "/folder", "", "", 405},
      {"MKCOL", "/missing/new", "", "", 409},
      {"MKCOL", "/withbody", "Content-Type: text/plain\r\n", "hello", 415},
      {"MKCOL", "/fresh", "", "", 201},
      {"PUT", "/missing/f.txt", "", "data", 409},
      {"PUT", "/folder", "", "data", 405},
      {"PUT", "/new.txt", "", "data", 201},
      {"HEAD", "/a.txt", "", "", 200},
      {"COPY", "/a.txt", dest("/copy.txt"), "", 201},
      {"COPY", "/a.txt", dest("/copy.txt"), "", 204},
      {"COPY", "/a.txt", dest("/copy.txt") + "Overwrite: F\r\n", "", 412},
      {"COPY", "/a.txt", dest("/nowhere/copy.txt"), "", 409},
      {"COPY", "/missing.txt", dest("/m.txt"), "", 404},
      {"MOVE", "/other", dest("/folder"), "", 204},
      {"LOCK", "/a.txt", "", "", 423},
      {"UNLOCK", "/a.txt", "", "", 204},
      {"get", "/a.txt", "", "", 405},
  };
  for (const Case& c : cases) {
    auto reply = send_request(port(), c.method, c.target, c.headers, c.body);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
  }
  EXPECT_EQ(testing::read_file(root() / "new.txt"), "data");
  EXPECT_EQ(testing::read_file(root() / "copy.txt"), "alpha");
  // MOVE with Overwrite T replaced the folder: only the moved content is there.
  EXPECT_TRUE(fs::exists(root() / "folder" / "y.txt"));
  EXPECT_FALSE(fs::exists(root() / "folder" / "x.txt"));
  EXPECT_FALSE(fs::exists(root() / "other"));
}

TEST_F(WebDavServerTest, HeadCarriesTheHeadersOfGet) {
  write("notes.txt", "0123456789");
  auto head = send_request(port(), "HEAD", "/notes.txt");
  auto get = send_request(port(), "GET", "/notes.txt");
  EXPECT_EQ(head.status, 200);
  EXPECT_NE(head.head.find("Content-Length: 10"), std::string::npos);
  EXPECT_NE(head.head.find("Content-Type: text/plain"), std::string::npos);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(get.body, "0123456789");
}

TEST_F(WebDavServerTest, CopyOfAFolderCopiesLinksAsLinksAndDepthZeroMakesItEmpty) {
  write("src/file.txt", "content");
  fs::create_symlink("file.txt", root() / "src" / "link");
  // The target lies outside the share. Copying the link itself, with its target text unchanged,
  // keeps the contents of /etc out of the copy.
  fs::create_directory_symlink("/etc", root() / "src" / "etc");
  EXPECT_EQ(send_request(port(), "COPY", "/src", dest("/full")).status, 201);
  EXPECT_EQ(send_request(port(), "COPY", "/src", dest("/empty") + "Depth: 0\r\n").status, 201);
  EXPECT_EQ(testing::read_file(root() / "full" / "file.txt"), "content");
  EXPECT_TRUE(fs::is_symlink(root() / "full" / "link"));
  EXPECT_EQ(fs::read_symlink(root() / "full" / "etc"), "/etc");
  EXPECT_TRUE(fs::is_directory(root() / "empty"));
  EXPECT_TRUE(fs::is_empty(root() / "empty"));
}

TEST_F(WebDavServerTest, CopyThroughALinkIntoItselfDoesNotNest) {
  write("d/a.txt", "a");
  fs::create_directory_symlink("d", root() / "alias");
  // alias points to d, so the destination is really d/copy, inside the source, though the two
  // request paths do not show it. The copy must not pick up its own output, or copy/copy would
  // appear.
  auto reply = send_request(port(), "COPY", "/d", dest("/alias/copy"));
  EXPECT_EQ(reply.status, 201);
  EXPECT_EQ(testing::read_file(root() / "d" / "copy" / "a.txt"), "a");
  EXPECT_FALSE(fs::exists(root() / "d" / "copy" / "copy"));
}

TEST_F(WebDavServerTest, CopyOverAnExistingFolderReplacesItWhole) {
  write("src/new.txt", "new");
  write("dst/old.txt", "old");
  // 204 instead of 201 tells that the destination existed. It is replaced as a whole and not
  // merged, so old.txt has to go.
  EXPECT_EQ(send_request(port(), "COPY", "/src", dest("/dst")).status, 204);
  EXPECT_TRUE(fs::exists(root() / "dst" / "new.txt"));
  EXPECT_FALSE(fs::exists(root() / "dst" / "old.txt"));
  // No temporary sibling is left behind.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root())) ++entries;
  EXPECT_EQ(entries, 2);
}

TEST_F(WebDavServerTest, PropfindHrefsAreEncodedDatesAreHttpDatesAndNamesAreDisplayable) {
  write("a b/100%.txt", "12345");
  write("a b/c#1?.txt", "");
  // XML 1.0 does not allow the byte 01 in text, so the display name carries U+FFFD in its place.
  write(std::string("ctl\x01name.txt"), "");
  write("x&y/deeper/too-deep.txt", "");
  ::timespec times[2] = {{1704067200, 0}, {1704067200, 0}};  // 2024-01-01 00:00:00 UTC
  ::utimensat(AT_FDCWD, (root() / "a b" / "100%.txt").c_str(), times, 0);

  auto reply = send_request(port(), "PROPFIND", "/", "Depth: infinity\r\n");
  ASSERT_EQ(reply.status, 207);
  EXPECT_NE(reply.head.find("DAV: 1"), std::string::npos);
  // The reply body is chunked, and a chunk boundary could fall inside a searched text, so the
  // pieces are joined first.
  const std::string xml = testing::unchunk(reply.body);
  EXPECT_NE(xml.find("<D:href>/a%20b/</D:href>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<D:href>/a%20b/100%25.txt</D:href>"), std::string::npos);
  EXPECT_NE(xml.find("<D:href>/a%20b/c%231%3F.txt</D:href>"), std::string::npos);
  EXPECT_NE(xml.find("<D:href>/x%26y/deeper/</D:href>"), std::string::npos);
  EXPECT_EQ(xml.find("too-deep"), std::string::npos);  // two levels, no deeper
  EXPECT_NE(xml.find("<D:displayname>ctl\xEF\xBF\xBDname.txt</D:displayname>"), std::string::npos);
  EXPECT_NE(xml.find("<D:getlastmodified>Mon, 01 Jan 2024 00:00:00 GMT</D:getlastmodified>"),
            std::string::npos);
  // A folder's length is 0.
  EXPECT_NE(xml.find("<D:displayname>a b</D:displayname><D:getlastmodified>"), std::string::npos);
  auto folder_at = xml.find("<D:href>/a%20b/</D:href>");
  // The search is cut to this folder's own entry, because the empty file c#1?.txt has length 0 too
  // and could satisfy a search of the whole text.
  auto folder_entry = xml.substr(folder_at, xml.find("</D:response>", folder_at) - folder_at);
  EXPECT_NE(folder_entry.find("<D:getcontentlength>0</D:getcontentlength>"), std::string::npos);

  auto one = testing::unchunk(send_request(port(), "PROPFIND", "/a%20b/", "Depth: 0\r\n").body);
  EXPECT_EQ(one.find("100%25"), std::string::npos);
}

TEST_F(WebDavServerTest, LockedServerAsksForThePasswordOnEveryMethod) {
  write("a.txt", "alpha");
  server_->settings([](server::ServerConfig& c) {
    c.locked = true;
    c.password = server::hash_server_password("s3cret");
  });
  // Drops credentials accepted earlier, so that the first requests start without a remembered
  // sign-in.
  forget_basic_sign_ins();
  // The target file exists, so a 401 comes from the missing credentials. DELETE is among the
  // methods, and the check at the end confirms that a.txt is still there.
  for (const char* method : {"OPTIONS", "GET", "PROPFIND", "PUT", "DELETE"}) {
    auto reply = send_request(port(), method, "/a.txt");
    EXPECT_EQ(reply.status, 401) << method;
    EXPECT_NE(reply.head.find("WWW-Authenticate: Basic realm=\"kelVORANT\""), std::string::npos);
  }
  EXPECT_EQ(send_request(port(), "GET", "/a.txt", basic("anyone:wrong")).status, 401);
  auto good = send_request(port(), "GET", "/a.txt", basic("anyone:s3cret"));
  EXPECT_EQ(good.status, 200);
  EXPECT_EQ(good.body, "alpha");
  // Remembered: the same credential passes again; a changed password forgets it.
  EXPECT_EQ(send_request(port(), "GET", "/a.txt", basic("anyone:s3cret")).status, 200);
  server_->settings(
      [](server::ServerConfig& c) { c.password = server::hash_server_password("other"); });
  // The old password passed a moment ago, so 401 shows that the remembered sign-in does not
  // outlive the change.
  EXPECT_EQ(send_request(port(), "GET", "/a.txt", basic("anyone:s3cret")).status, 401);
  EXPECT_TRUE(fs::exists(root() / "a.txt"));
}

TEST_F(WebDavServerTest, ReadOnlyAppliesFromTheNextRequest) {
  EXPECT_EQ(send_request(port(), "PUT", "/one.txt", "", "1").status, 201);
  server_->settings([](server::ServerConfig& c) { c.read_only = true; });
  auto refused = send_request(port(), "PUT", "/two.txt", "", "2");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "Server is read-only");
  // These requests carry no Destination and no body. They get 403 all the same, so the read-only
  // check comes before the checks that would answer a COPY with 400 or a LOCK with 423.
  for (const char* method : {"DELETE", "MKCOL", "PROPPATCH", "LOCK", "UNLOCK", "MOVE", "COPY"})
    EXPECT_EQ(send_request(port(), method, "/one.txt").status, 403) << method;
  EXPECT_EQ(send_request(port(), "GET", "/one.txt").status, 200);
  server_->settings([](server::ServerConfig& c) { c.read_only = false; });
  EXPECT_EQ(send_request(port(), "PUT", "/two.txt", "", "2").status, 201);
  EXPECT_TRUE(fs::exists(root() / "one.txt"));
}

TEST_F(WebDavServerTest, OptionsClaimsClassOneOnly) {
  auto reply = send_request(port(), "OPTIONS", "*");
  EXPECT_EQ(reply.status, 200);
  // The line end right after 1 rules out a longer list of classes, such as one that also claims
  // locking.
  EXPECT_NE(reply.head.find("DAV: 1\r\n"), std::string::npos);
  EXPECT_NE(reply.head.find("Allow: OPTIONS, GET, HEAD, PUT, DELETE, MKCOL, COPY, MOVE, PROPFIND, "
                            "PROPPATCH, LOCK, UNLOCK"),
            std::string::npos);
}

TEST_F(WebDavServerTest, AFailedUploadLeavesTheOldFile) {
  write("keep.txt", "old content");
  // The body announces more than arrives: the client goes away mid-upload.
  testing::send_raw(
      port(), "PUT /keep.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\nnew", true);
  // send_raw waits for the server to close the connection, so the upload is over when the file is
  // read. Three of the announced 100 bytes arrived, and they must not replace the old content.
  EXPECT_EQ(testing::read_file(root() / "keep.txt"), "old content");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(WebDavServerTest, RangesAreServedAsTheFileBrowserServesThem) {
  std::string content;
  for (int i = 0; i < 1000; ++i) content += static_cast<char>('a' + i % 26);
  write("f.bin", content);
  const auto head = send_request(port(), "HEAD", "/f.bin");
  ASSERT_EQ(head.status, 200);
  EXPECT_NE(head.head.find("Accept-Ranges: bytes\r\n"), std::string::npos);
  auto value = [&](const std::string& name) {
    // The search includes the line end before and the colon after the name, so it matches whole
    // header names. The 4 covers those two characters on each side: for ETag the value begins 4 +
    // 4 = 8 bytes after the match.
    auto at = head.head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return std::string();
    at += name.size() + 4;
    return head.head.substr(at, head.head.find("\r\n", at) - at);
  };
  const std::string tag = value("ETag");
  const std::string modified = value("Last-Modified");
  // 18 characters are 16 plus the two quotes, the same form as the tag of zeros below; 29 is the
  // length of a date such as Mon, 01 Jan 2024 00:00:00 GMT.
  ASSERT_EQ(tag.size(), 18u);
  ASSERT_EQ(modified.size(), 29u);

  struct Case {
    std::string headers;
    int status;
    std::string content_range;   // "" when none is sent
    std::uint64_t first, count;  // the body's place in the file
  };
  // A suffix range counts from the end: -10 of 1000 bytes starts at 990, and -5000 is cut to the
  // whole file but stays a 206. A reversed range, a start at the file's end and an unknown unit
  // give 416, while a list of ranges gives the whole file. With If-Range the range holds if the
  // tag or date matches; a weak tag (W/) does not count, and the whole file is sent.
  const Case cases[] = {
      {"", 200, "", 0, 1000},
      {"Range: bytes=0-99\r\n", 206, "bytes 0-99/1000", 0, 100},
      {"Range: bytes=990-\r\n", 206, "bytes 990-999/1000", 990, 10},
      {"Range: bytes=-10\r\n", 206, "bytes 990-999/1000", 990, 10},
      {"Range: bytes=-5000\r\n", 206, "bytes 0-999/1000", 0, 1000},
      {"Range: bytes=500-499\r\n", 416, "bytes */1000", 0, 0},
      {"Range: bytes=1000-\r\n", 416, "bytes */1000", 0, 0},
      {"Range: items=0-1\r\n", 416, "bytes */1000", 0, 0},
      {"Range: bytes=0-1,5-6\r\n", 200, "", 0, 1000},
      {"Range: bytes=10-19\r\nIf-Range: " + tag + "\r\n", 206, "bytes 10-19/1000", 10, 10},
      {"Range: bytes=10-19\r\nIf-Range: " + modified + "\r\n", 206, "bytes 10-19/1000", 10, 10},
      {"Range: bytes=10-19\r\nIf-Range: \"0000000000000000\"\r\n", 200, "", 0, 1000},
      {"Range: bytes=10-19\r\nIf-Range: W/" + tag + "\r\n", 200, "", 0, 1000},
      {"Range: bytes=10-19\r\nIf-Range: Thu, 01 Jan 1970 00:00:00 GMT\r\n", 200, "", 0, 1000},
      {"If-Range: " + tag + "\r\n", 200, "", 0, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    const auto reply = send_request(port(), "GET", "/f.bin", c.headers);
    EXPECT_EQ(reply.status, c.status);
    const auto at = reply.head.find("\r\nContent-Range: ");
    if (c.content_range.empty()) {
      EXPECT_EQ(at, std::string::npos);
    } else {
      EXPECT_NE(reply.head.find("\r\nContent-Range: " + c.content_range + "\r\n"),
                std::string::npos);
    }
    // For a 416 the count is 0, so this also requires an empty body.
    EXPECT_EQ(reply.body, content.substr(c.first, c.count));
  }
}

TEST_F(WebDavServerTest, TheProgramsWorkingFilesAreNeitherListedNorServed) {
  write("docs/a.txt", "alpha");
  const char* internal[] = {".kelvorant.lock", "docs/.a.txt.1f2e3d4c-7.kelvorant.tmp",
                            "docs/.kelvorant-part-12-3", "docs/.kelvorant-upload-00ff.tmp"};
  for (const char* rel : internal) write(rel, "internal");
  const auto before = testing::snapshot_tree(root());

  auto listing = send_request(port(), "PROPFIND", "/", "Depth: infinity\r\n");
  ASSERT_EQ(listing.status, 207);
  const std::string xml = testing::unchunk(listing.body);
  EXPECT_NE(xml.find("a.txt"), std::string::npos);
  EXPECT_EQ(xml.find("kelvorant"), std::string::npos);
  // Reading treats these files as absent with 404, while writing, deleting and copying onto them
  // is refused with 403. The final snapshot confirms that the refused requests changed nothing.
  for (const char* rel : internal) {
    const std::string target = std::string("/") + rel;
    SCOPED_TRACE(target);
    EXPECT_EQ(send_request(port(), "GET", target).status, 404);
    EXPECT_EQ(send_request(port(), "HEAD", target).status, 404);
    EXPECT_EQ(send_request(port(), "PROPFIND", target, "Depth: 0\r\n").status, 404);
    EXPECT_EQ(send_request(port(), "PUT", target, "", "x").status, 403);
    EXPECT_EQ(send_request(port(), "DELETE", target).status, 403);
    EXPECT_EQ(send_request(port(), "COPY", "/docs/a.txt", dest(target)).status, 403);
  }
  EXPECT_EQ(testing::snapshot_tree(root()), before);
}

}  // namespace
}  // namespace kel::webdav
