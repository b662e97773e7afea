/*
 * Runs the share's connection handler behind a real port and checks its replies over HTTP, many of
 * them byte for byte. Each fixture test gets its own server and root folder, puts files there
 * directly on disk, sends requests, and then inspects the reply and the tree. Settings can be
 * changed while the server runs, which is how the read-only and password cases are set up. One
 * test starts a WebDAV server beside the share to show that failed logins count across both.
 */
#include "smb/share_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "server_core/private_network.h"
#include "webdav/dav_client.h"
#include "webdav/dav_fixture.h"
#include "webdav/webdav_server.h"

namespace kel::smb {
namespace {

namespace fs = std::filesystem;
using testing::DavFixture;
using testing::send_request;

class ShareServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KEL_REQUIRE_PRIVATE_NETWORK();
    // The fixture takes the function that serves a connection, so the same class can also host the
    // WebDAV handler further down.
    server_ = std::make_unique<DavFixture>(serve_share_connection);
  }
  std::uint16_t port() const { return server_->port(); }
  fs::path root() const { return server_->root(); }
  void write(const std::string& rel, const std::string& content) {
    // An ofstream does not create folders, so the parents come first. The temporary stream closes
    // at the end of its statement, so the content is written out before a request follows.
    fs::create_directories((root() / rel).parent_path());
    std::ofstream(root() / rel, std::ios::binary) << content;
  }
  std::unique_ptr<DavFixture> server_;
};

TEST_F(ShareServerTest, FixedRepliesAreByteExact) {
  write("a.txt", "alpha");
  EXPECT_EQ(send_request(port(), "OPTIONS", "/").raw,
            "HTTP/1.1 200 OK\r\nAllow: OPTIONS, HEAD, GET, PUT, DELETE, MKCOL, PROPFIND\r\n"
            "DAV: 1\r\nMS-Author-Via: DAV\r\n\r\n");
  EXPECT_EQ(send_request(port(), "PATCH", "/a.txt").raw,
            "HTTP/1.1 405 Method Not Allowed\r\nAllow: OPTIONS, HEAD, GET, PUT, DELETE, MKCOL, "
            "PROPFIND\r\n\r\n");
  // 31 characters are exactly the status line, so the headers are left out of this comparison.
  EXPECT_EQ(send_request(port(), "COPY", "/a.txt").raw.substr(0, 31),
            "HTTP/1.1 405 Method Not Allowed");
  EXPECT_EQ(send_request(port(), "GET", "/missing").raw, "HTTP/1.1 404 Not Found\r\n\r\n");
  EXPECT_EQ(send_request(port(), "DELETE", "/a.txt").raw, "HTTP/1.1 204 No Content\r\n\r\n");
  // Takes effect on the running server: the next PUT is refused with a reason in the body, and
  // PUT, DELETE and MKCOL vanish from the Allow list.
  server_->settings([](server::ServerConfig& c) { c.read_only = true; });
  EXPECT_EQ(send_request(port(), "PUT", "/b.txt", "", "b").raw,
            "HTTP/1.1 403 Forbidden\r\n\r\nServer is read-only");
  EXPECT_EQ(send_request(port(), "OPTIONS", "/").raw,
            "HTTP/1.1 200 OK\r\nAllow: OPTIONS, HEAD, GET, PROPFIND\r\nDAV: 1\r\n"
            "MS-Author-Via: DAV\r\n\r\n");
  EXPECT_FALSE(fs::exists(root() / "b.txt"));
}

TEST_F(ShareServerTest, RootAndOutwardLinksAreNeverRemovedOrReplaced) {
  write("d/x.txt", "x");
  // This folder lies beside the root, not in it, and is reachable from the share through the link
  // made below.
  fs::create_directories(server_->dir() / "outside");
  std::ofstream(server_->dir() / "outside" / "o.txt") << "o";
  fs::create_directory_symlink(server_->dir() / "outside", root() / "out");
  const auto before = testing::snapshot_tree(root());
  struct Case {
    const char* method;
    const char* target;
  };
  // The cases cover the root, the link itself, and existing and new names behind the link. All get
  // the same bare 403, which does not tell them apart.
  for (const Case& c : {Case{"DELETE", "/"}, Case{"DELETE", "/out"}, Case{"DELETE", "/out/o.txt"},
                        Case{"PUT", "/"}, Case{"PUT", "/out/new.txt"}, Case{"MKCOL", "/out/n"}}) {
    auto reply = send_request(port(), c.method, c.target);
    EXPECT_EQ(reply.raw, "HTTP/1.1 403 Forbidden\r\n\r\n") << c.method << " " << c.target;
  }
  EXPECT_EQ(testing::snapshot_tree(root()), before);
  // The target lies outside root(), so it is checked apart from the tree comparison.
  EXPECT_TRUE(fs::exists(server_->dir() / "outside" / "o.txt"));
}

TEST_F(ShareServerTest, PutAndMkcolCreateMissingParents) {
  EXPECT_EQ(send_request(port(), "PUT", "/new/sub/f.txt", "", "body").status, 201);
  EXPECT_EQ(testing::read_file(root() / "new" / "sub" / "f.txt"), "body");
  EXPECT_EQ(send_request(port(), "MKCOL", "/a/b/c").status, 201);
  EXPECT_TRUE(fs::is_directory(root() / "a" / "b" / "c"));
  // Creating a folder that exists is refused with 405, here without the Allow header that an
  // unknown method gets.
  EXPECT_EQ(send_request(port(), "MKCOL", "/a/b").raw, "HTTP/1.1 405 Method Not Allowed\r\n\r\n");
}

TEST_F(ShareServerTest, FolderPageLinksAreEncodedAndEscaped) {
  // The name needs two different encodings. In the href, blank, & and # become %20, %26 and %23,
  // since a bare # would start a fragment; in the visible text & becomes &amp;. The 1024 bytes
  // make the size column read "1.0 KB".
  write("My Photos/a&b #1.txt", std::string(1024, 'x'));
  write("My Photos/.hidden", "");
  // By name this folder would sort after "a&b #1.txt", so finding it first on the page proves that
  // folders are grouped ahead of files.
  fs::create_directories(root() / "My Photos" / "in<ner>");
  auto reply = send_request(port(), "GET", "/My%20Photos/");
  ASSERT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find("<a href=\"/My%20Photos/a%26b%20%231.txt\">a&amp;b #1.txt</a>"),
            std::string::npos)
      << reply.body;
  EXPECT_NE(reply.body.find("<a href=\"/My%20Photos/in%3Cner%3E/\">in&lt;ner&gt;/</a>"),
            std::string::npos);
  EXPECT_NE(reply.body.find("1.0 KB"), std::string::npos);
  EXPECT_EQ(reply.body.find(".hidden"), std::string::npos);
  // Folders come before files.
  EXPECT_LT(reply.body.find("in&lt;ner"), reply.body.find("a&amp;b"));
}

TEST_F(ShareServerTest, PropfindListsOneLevelWithEncodedHrefs) {
  write("x&y.txt", "12");
  write("sub dir/deeper/blob.bin", "b");
  // Infinite depth is asked for, yet the reply stops at the root's direct children: "sub dir" is
  // listed and "deeper" is not.
  auto reply = send_request(port(), "PROPFIND", "/", "Depth: infinity\r\n");
  ASSERT_EQ(reply.status, 207);
  // The body arrives in chunks, and a chunk border could split a string searched for below, so it
  // is joined first.
  const std::string xml = testing::unchunk(reply.body);
  EXPECT_NE(xml.find("<D:href>/x%26y.txt</D:href>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<D:displayname>x&amp;y.txt</D:displayname>"), std::string::npos);
  EXPECT_NE(xml.find("<D:href>/sub%20dir/</D:href>"), std::string::npos);
  EXPECT_EQ(xml.find("deeper"), std::string::npos);
  EXPECT_NE(xml.find(" GMT</D:getlastmodified>"), std::string::npos);
}

TEST_F(ShareServerTest, LockedShareAnswersItsOwnChallenge) {
  write("a.txt", "alpha");
  server_->settings([](server::ServerConfig& c) {
    c.locked = true;
    // The configuration holds the hashed password, while the client sends the plain one inside the
    // Basic header.
    c.password = server::hash_server_password("pw");
  });
  EXPECT_EQ(send_request(port(), "GET", "/a.txt").raw,
            "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"kelVORANT\"\r\n\r\n");
  // "u:pw" in Base64.
  auto reply = send_request(port(), "GET", "/a.txt", "Authorization: Basic dTpwdw==\r\n");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "alpha");
}

TEST_F(ShareServerTest, WrongPasswordsOnTheWebDavServerThrottleTheShareToo) {
  write("a.txt", "alpha");
  // A second server with its own port and root. What it has in common with the share is the count
  // of wrong passwords.
  DavFixture dav(webdav::serve_webdav_connection);
  server_->settings([](server::ServerConfig& c) {
    c.locked = true;
    c.password = server::hash_server_password("pw");
  });
  // "u:no" in Base64: five wrong passwords from this address on the WebDAV server.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(send_request(dav.port(), "GET", "/", "Authorization: Basic dTpubw==\r\n").status,
              401);
  // The password is right this time, so the 429 comes from the throttle and not from the password
  // check.
  auto reply = send_request(port(), "GET", "/a.txt", "Authorization: Basic dTpwdw==\r\n");
  EXPECT_EQ(reply.status, 429);
  EXPECT_EQ(reply.body.find("alpha"), std::string::npos);
}

TEST_F(ShareServerTest, KeepsWholeFileRepliesAndHidesTheProgramsWorkingFiles) {
  write("a.txt", "alpha");
  write(".kelvorant.lock", "lock");
  write(".kelvorant-part-1-2", "part");
  // The Range header is ignored: the reply is 200 with all five bytes, not 206 with two.
  auto whole = send_request(port(), "GET", "/a.txt", "Range: bytes=1-2\r\n");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "alpha");
  // Reading a working file looks as if it did not exist, whereas deleting one is refused with 403.
  EXPECT_EQ(send_request(port(), "GET", "/.kelvorant.lock").status, 404);
  EXPECT_EQ(send_request(port(), "GET", "/.kelvorant-part-1-2").status, 404);
  EXPECT_EQ(send_request(port(), "DELETE", "/.kelvorant.lock").status, 403);
  const std::string page = send_request(port(), "GET", "/").body;
  EXPECT_NE(page.find("a.txt"), std::string::npos);
  // This searches the whole page, so the lower-case word may not appear in a title or footer
  // either.
  EXPECT_EQ(page.find("kelvorant"), std::string::npos);
  EXPECT_TRUE(fs::exists(root() / ".kelvorant.lock"));
}

TEST(ShareContentType, ByLowerCasedExtension) {
  EXPECT_EQ(share_content_type("a.DOCX"),
            "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  EXPECT_EQ(share_content_type("a.tar"), "application/gzip");
  // A name without an extension and an unlisted extension such as .htm both fall back to the
  // generic type.
  EXPECT_EQ(share_content_type("noext"), "application/octet-stream");
  EXPECT_EQ(share_content_type("a.htm"), "application/octet-stream");
}

}  // namespace
}  // namespace kel::smb
