// The transfer and change routes through the real REST server, driven with curl as a LAN client
// would, inside the private network namespace.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "index_store/index_paths.h"
#include "rest_api/rest_fixture.h"
#include "rest_api/route_harness.h"

namespace kel::rest {
namespace {

namespace fs = std::filesystem;
using testing::run_capture;

// status is 0 when curl prints no code, and also for the 000 it prints when no response arrived.
struct CurlReply {
  int status = 0;
  std::string headers;  // as received, lower-cased names are not promised
  std::string body;
  bool has_header_line(const std::string& line) const {
    return headers.find(line + "\r\n") != std::string::npos;
  }
};

class TransfersTest : public RestServerTest {
 protected:
  void SetUp() override {
    RestServerTest::SetUp();
    if (IsSkipped()) return;
    // Byte i holds the digit i % 10, so a slice that starts a few bytes off differs in content
    // even when its length is right.
    for (int i = 0; i < 1000; ++i) thousand_ += static_cast<char>('0' + i % 10);
    dir_.write("share/f.bin", thousand_);
    dir_.write("share/empty.txt", "");
    dir_.write("share/docs/old.txt", "old content");
    dir_.write("share/docs/a.txt", "aaa");
    // The secret lies beside the share, and the link made next is the one way to it from inside.
    dir_.write("outside/secret.txt", "secret");
    fs::create_symlink(dir_ / "outside", share() / "out");
  }
  // curl with `args` (already quoted) against `target`; the body goes to a file, then is read.
  CurlReply curl(const std::string& target, const std::string& args = "") {
    const fs::path body = dir_ / "curl-body";
    const fs::path head = dir_ / "curl-head";
    // A request that produces no body may leave the file unwritten, and the previous call's body
    // would then be read as this one's.
    fs::remove(body);
    // -g keeps curl from treating brackets in the target as patterns. Body and headers go to
    // files, which leaves the status code alone on standard output. The target sits in single
    // quotes, so it must not contain one.
    std::string code = run_capture("curl -s -g -o '" + body.string() + "' -D '" + head.string() +
                                   "' -w '%{http_code}' " + args + " 'http://127.0.0.1:" +
                                   std::to_string(kPort) + target + "'");
    CurlReply r;
    r.status = code.empty() ? 0 : std::atoi(code.c_str());
    r.headers = kel::testing::read_file(head);
    r.body = kel::testing::read_file(body);
    return r;
  }
  // Returns the text between "name: " and the end of the line, where the + 2 skips the colon and
  // the space. The name's case must match. An absent header gives "", the same as an empty one.
  static std::string header_value(const CurlReply& r, const std::string& name) {
    auto at = r.headers.find(name + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 2;
    return r.headers.substr(at, r.headers.find("\r\n", at) - at);
  }
  // The query is placed inside double quotes for the shell, so SQL text in it has to use single
  // quotes. Error output is merged in, so a failed query shows up in the comparison. Results end
  // with a newline, as in "14\n".
  std::string sql(const std::string& query) {
    return run_capture("sqlite3 '" + index_store::index_database_path(share().string()).string() +
                       "' \"" + query + "\" 2>&1");
  }
  // Makes two hashes: one over path, type and size of each entry, one over the file contents
  // joined in sorted order. The second catches a change that keeps the size. It covers the outside
  // folder too, so damage done through the link is noticed. Times are not included.
  std::string share_checksum() {
    return run_capture("cd '" + dir_.path().string() +
                       "' && find share outside -printf '%p %y %s\\n' | sort | sha256sum && "
                       "find share outside -type f -print0 | sort -z | xargs -0 cat | sha256sum");
  }
  // Both constants end with a space so that further arguments can be appended directly.
  static constexpr const char* kJson = "-H 'Content-Type: application/json' ";
  static constexpr const char* kOctets = "-H 'Content-Type: application/octet-stream' ";
  std::string thousand_;
};

TEST_F(TransfersTest, CurlRangeAndEntityTagTable) {
  start();
  struct Case {
    std::string range;
    int status;
    std::string content_range;
    std::size_t length;
  };
  // The last valid position is 999, so 0-1000 is refused rather than shortened. -100 means the
  // final hundred bytes: 1000 - 100 = 900. A reversed range and an unknown unit get 416 as well,
  // but a list of two ranges is ignored and the whole file is sent with 200.
  const Case cases[] = {
      {"", 200, "", 1000},
      {"bytes=0-999", 206, "bytes 0-999/1000", 1000},
      {"bytes=0-", 206, "bytes 0-999/1000", 1000},
      {"bytes=-100", 206, "bytes 900-999/1000", 100},
      {"bytes=0-1000", 416, "bytes */1000", 0},
      {"bytes=5-4", 416, "bytes */1000", 0},
      {"items=0-1", 416, "bytes */1000", 0},
      {"bytes=0-1,5-6", 200, "", 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    CurlReply r = curl("/api/download?path=f.bin", c.range.empty() ? "" : "-H 'Range: " + c.range + "'");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(header_value(r, "Content-Range"), c.content_range);
    EXPECT_EQ(r.body.size(), c.length);
    // Checked for every row, so the refused ranges must carry these headers too.
    EXPECT_EQ(header_value(r, "Accept-Ranges"), "bytes");
    EXPECT_FALSE(header_value(r, "ETag").empty());
  }
  // The table compares lengths alone; this makes sure that the hundred bytes are the right ones.
  EXPECT_EQ(curl("/api/download?path=f.bin", "-H 'Range: bytes=-100'").body, thousand_.substr(900));
  // An empty file has no byte 0, so even an open range starting there cannot be met.
  EXPECT_EQ(curl("/api/download?path=empty.txt", "-H 'Range: bytes=0-'").status, 416);
  EXPECT_EQ(curl("/api/download?path=docs").status, 404);
  EXPECT_EQ(curl("/api/download?path=out/secret.txt").status, 404);

  const std::string tag = header_value(curl("/api/download?path=f.bin"), "ETag");
  EXPECT_EQ(header_value(curl("/api/download?path=f.bin"), "ETag"), tag);
  // The new content is again 1000 bytes, so the size cannot change the tag. The pause makes sure
  // that the modification time does move.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  dir_.write("share/f.bin", std::string(1000, 'x'));
  EXPECT_NE(header_value(curl("/api/download?path=f.bin"), "ETag"), tag);
}

TEST_F(TransfersTest, ALockedServerOpensADownloadWithATokenInTheQuery) {
  // The lock and the password hash are saved before start(), so the server comes up locked.
  settings_.locked = true;
  settings_.password = server::hash_server_password("pw");
  save();
  start();
  EXPECT_EQ(curl("/api/download?path=f.bin").status, 401);
  CurlReply signed_in = curl("/api/auth/server-password", std::string(kJson) + "-d '{\"password\":\"pw\"}'");
  ASSERT_EQ(signed_in.status, 200);
  auto at = signed_in.body.find("\"token\":\"");
  ASSERT_NE(at, std::string::npos);
  // 9 is the length of "token":" with its quotes and colon, so the copy begins at the token itself
  // and takes 16 characters.
  const std::string token = signed_in.body.substr(at + 9, 16);
  CurlReply r = curl("/api/download?path=f.bin&token=" + token);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, thousand_);
  EXPECT_EQ(header_value(r, "Cache-Control"), "private");
  // The folder archive has to accept the same token in the query, not just the single file.
  EXPECT_EQ(curl("/api/download-folder?path=docs&token=" + token).status, 200);
}

TEST_F(TransfersTest, FolderArchiveThroughTheServer) {
  start();
  CurlReply r = curl("/api/download-folder?path=docs");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(header_value(r, "Content-Disposition"),
            "attachment; filename=\"docs.zip\"; filename*=UTF-8''docs.zip");
  // The archive is sent without announcing its size.
  EXPECT_EQ(header_value(r, "Content-Length"), "");
  const fs::path zip = dir_ / "docs.zip";
  // Copied now because the next curl call removes and rewrites curl-body.
  fs::copy_file(dir_ / "curl-body", zip);
  int code = -1;
  std::string test = run_capture("unzip -t '" + zip.string() + "' 2>&1", &code);
  EXPECT_EQ(code, 0) << test;
  // Entry names are relative to the requested folder, so there is no docs/ in front.
  EXPECT_EQ(run_capture("zipinfo -1 '" + zip.string() + "' | sort"), "a.txt\nold.txt\n");
  // The root's archive leaves out the link that leads out of the share.
  r = curl("/api/download-folder");
  ASSERT_EQ(r.status, 200);
  // A zip keeps entry names uncompressed, so secret.txt would be readable in the raw bytes even if
  // its content were packed.
  EXPECT_EQ(r.body.find("secret"), std::string::npos);
}

TEST_F(TransfersTest, CurlChangesTableWithTheIndexFollowing) {
  // The index exists before the first change, so the queries below test whether each route keeps
  // it up to date.
  testing::index_whole_tree(share());
  start();
  dir_.write("upload.bin", "uploaded bytes");
  // --data-binary sends the file unaltered, where plain -d would strip line breaks.
  const std::string file = "--data-binary '@" + (dir_ / "upload.bin").string() + "' ";

  CurlReply r = curl("/api/upload?path=new/deep/u.bin", std::string(kOctets) + file);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(kel::testing::read_file(share() / "new/deep/u.bin"), "uploaded bytes");
  // "uploaded bytes" is 14 characters long. The folders new and new/deep did not exist before, so
  // the upload created them.
  EXPECT_EQ(sql("SELECT size FROM files WHERE rel_path = 'new/deep/u.bin'"), "14\n");

  r = curl("/api/upload?path=docs/old.txt", std::string(kOctets) + file);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(kel::testing::read_file(share() / "docs/old.txt"), "uploaded bytes");
  // The old content had 11 bytes, so 14 shows that the existing row was updated.
  EXPECT_EQ(sql("SELECT size FROM files WHERE rel_path = 'docs/old.txt'"), "14\n");

  // curl gives up mid-body: the old file stays whole, and no temporary file is left.
  dir_.write("big.bin", std::string(8 << 20, 'b'));
  // 8 MiB at 512 KiB per second would take 16 seconds, so the two-second limit cuts the transfer
  // off with roughly one MiB sent.
  r = curl("/api/upload?path=docs/a.txt",
           std::string(kOctets) + "--limit-rate 512K -m 2 --data-binary '@" + (dir_ / "big.bin").string() + "' ");
  EXPECT_NE(r.status, 200);  // curl saw at most the 100 Continue
  // The server notices the closed connection at its next read.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(kel::testing::read_file(share() / "docs/a.txt"), "aaa");
  for (auto& e : fs::recursive_directory_iterator(share()))
    EXPECT_EQ(e.path().filename().string().find("kelvorant-upload"), std::string::npos) << e.path();

  // The number and the empty string are passed over without a word, and the missing name is
  // reported. The 500 doesn't mean that nothing happened: docs/a.txt is gone from both disk and
  // index.
  r = curl("/api/files/delete", std::string(kJson) + "-d '{\"paths\": [\"docs/a.txt\", 5, \"\", \"missing.txt\"]}'");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"message":"Failed to delete some items: missing.txt: No such file or directory","status":"error"})");
  EXPECT_FALSE(fs::exists(share() / "docs/a.txt"));
  EXPECT_EQ(sql("SELECT count(*) FROM files WHERE rel_path = 'docs/a.txt'"), "0\n");

  r = curl("/api/files/rename", std::string(kJson) + "-X PUT -d '{\"from\": \"docs/old.txt\", \"to\": \"\"}'");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"message":"Missing from/to","status":"error"})");
  r = curl("/api/files/rename", std::string(kJson) + "-X PUT -d '{\"from\": \"docs/old.txt\", \"to\": \"renamed.txt\"}'");
  EXPECT_EQ(r.status, 200);
  // Asks for both names at once, so a single row shows that the entry moved and was not
  // duplicated.
  EXPECT_EQ(sql("SELECT rel_path FROM files WHERE rel_path IN ('docs/old.txt', 'renamed.txt')"), "renamed.txt\n");

  r = curl("/api/folders/made", std::string(kJson) + "-X POST");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(sql("SELECT count(*) FROM folders WHERE rel_path = 'made'"), "1\n");
  // Deletes a folder that still has content; the pattern below also covers new/deep, so rows left
  // for its subfolders would be counted.
  r = curl("/api/files/new", std::string(kJson) + "-X DELETE");
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(fs::exists(share() / "new"));
  EXPECT_EQ(sql("SELECT count(*) FROM folders WHERE rel_path LIKE 'new%'"), "0\n");
}

TEST_F(TransfersTest, CurlRootProtectionTableLeavesTheShareUnchanged) {
  start();
  // Taken before upload.bin is written, which is fine because that file lies in neither of the two
  // folders covered.
  const std::string before = share_checksum();
  const std::string root_text = R"({"message":"The shared folder itself cannot be changed.","status":"error"})";
  const std::string invalid = R"({"message":"Invalid path","status":"error"})";
  dir_.write("upload.bin", "x");
  const std::string file = std::string(kOctets) + "--data-binary '@" + (dir_ / "upload.bin").string() + "' ";
  struct Case {
    std::string target, args;
    int status;
    std::string body;
  };
  // The root counts as such whether it is left out, empty or "/", as source or as target, and gets
  // 403. A path through the link gets 400. The bulk delete reports the same refusal inside its own
  // 500 message, after the item's name.
  const Case cases[] = {
      {"/api/files", std::string(kJson) + "-X DELETE", 403, root_text},
      {"/api/files/delete", std::string(kJson) + "-d '{\"paths\": [\"/\"]}'", 500,
       R"({"message":"Failed to delete some items: /: The shared folder itself cannot be changed.","status":"error"})"},
      {"/api/files/rename", std::string(kJson) + "-X PUT -d '{\"from\": \"/\", \"to\": \"x\"}'", 403, root_text},
      {"/api/files/rename", std::string(kJson) + "-X PUT -d '{\"from\": \"f.bin\", \"to\": \"/\"}'", 403, root_text},
      {"/api/upload?path=", file, 403, root_text},
      {"/api/upload?path=out/secret.txt", file, 400, invalid},
      {"/api/files/out/secret.txt", std::string(kJson) + "-X DELETE", 400, invalid},
      {"/api/files/rename", std::string(kJson) + "-X PUT -d '{\"from\": \"out/secret.txt\", \"to\": \"s\"}'", 400, invalid},
  };
  for (const auto& c : cases) {
    CurlReply r = curl(c.target, c.args);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.args;
    EXPECT_EQ(r.body, c.body) << c.target << " " << c.args;
  }
  // A correct reply doesn't prove that nothing changed, so the tree is compared once after all the
  // attempts.
  EXPECT_EQ(share_checksum(), before);
}

}  // namespace
}  // namespace kel::rest
