/*
 * Drives the upload, batch delete, rename, create-folder and single-delete routes with raw HTTP
 * requests, then checks the reply, the files on disk and the rows of the share's SQLite index. The
 * fixture builds a temporary tree holding a shared folder and a sibling outside it, opens the
 * share as a confined root, and its helpers turn a target and a body into one request for a route.
 * Tests that look at index rows index the tree first, then query the database through the sqlite3
 * program. The refusal tests compare the tree before and after, so damage outside the named path
 * fails them too.
 */
#include "rest_api/change_routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "index_store/index_paths.h"
#include "rest_api/route_harness.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace kel::rest {
namespace {

namespace fs = std::filesystem;
using testing::run_capture;
using kel::testing::read_file;
using testing::Reply;
using testing::run_route;


// GoogleTest builds a new fixture object for each test, so no tree is shared between tests.
// Members are destroyed in reverse order: the confined root goes first and the directory it was
// opened on goes last.
class ChangeRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Points APPDATA into the temporary tree, so that what is stored under it stays out of the
    // user's own profile. snapshot() leaves this folder out by its name.
    env_.set("APPDATA", (dir_ / "appdata").string());
    dir_.write("share/a.txt", "aaa");
    dir_.write("share/docs/old.txt", "old content");
    // Lies beside the share, not in it. The link and ".." cases aim at this folder, and snapshot()
    // covers it as well.
    dir_.write("outside/keep.txt", "keep");
    std::string error;
    root_ = platform::ConfinedRoot::open(dir_ / "share", error);
    // A fatal failure in SetUp keeps the test body from running, which is why the helpers can
    // dereference root_ without a check.
    ASSERT_TRUE(root_) << error;
  }
  fs::path share() const { return dir_ / "share"; }
  // The length header is computed from the body's bytes, so the two agree for whatever body a
  // caller passes. Tests that need a wrong length, chunks or a lost client call run_route
  // directly.
  Reply post(const std::function<void(TransferContext&)>& route, const std::string& target,
             const std::string& body, const std::string& method = "POST") {
    return run_route(route,
                     method + " " + target + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
                         "Content-Length: " + std::to_string(body.size()),
                     {body}, *root_, {false, false, &console_});
  }
  // The path goes into the query string unescaped, so callers must pass one without spaces, "&" or
  // "%" unless those are meant to be parsed.
  Reply upload(const std::string& path, const std::string& body) {
    return post(serve_upload, "/api/upload?path=" + path, body);
  }
  void index_share() { testing::index_whole_tree(share()); }
  // The query stands in double quotes for the shell, so text values in it must use single quotes.
  // Error output is merged in, so a failing sqlite3 shows up in the compared text. Columns come
  // back separated by "|" and each row ends in a newline.
  std::string sql(const std::string& query) {
    return run_capture("sqlite3 '" + index_store::index_database_path(share().string()).string() +
                       "' \"" + query + "\" 2>&1");
  }
  // Every file of the share with its bytes, for "nothing changed" checks.
  std::string snapshot() {
    std::string out;
    std::vector<std::string> lines;
    for (auto& e : fs::recursive_directory_iterator(dir_.path())) {
      std::string rel = fs::relative(e.path(), dir_.path()).generic_string();
      if (rel.rfind("appdata", 0) == 0) continue;
      // A file becomes "share/a.txt=aaa" and a folder "share/docs/". The type check follows links,
      // so a link to a file is recorded with its target's bytes, while a linked folder gets "/"
      // and is not walked by this iterator.
      lines.push_back(rel + (e.is_regular_file() ? "=" + read_file(e.path()) : "/"));
    }
    // Directory iteration has no promised order; without the sort, two snapshots of the same tree
    // could differ.
    std::sort(lines.begin(), lines.end());
    for (auto& l : lines) out += l + "\n";
    return out;
  }
  // Matches the marker anywhere in a name and at any depth, so a temporary left in a folder the
  // upload created is found too.
  bool temp_files_left() {
    for (auto& e : fs::recursive_directory_iterator(share()))
      if (e.path().filename().string().find("kelvorant-upload") != std::string::npos) return true;
    return false;
  }

  kel::testing::TempDir dir_;
  kel::testing::EnvGuard env_;
  std::unique_ptr<platform::ConfinedRoot> root_;
  std::vector<std::string> console_;
};

TEST_F(ChangeRoutesTest, UploadsCreateFoldersAndReplaceFiles) {
  // The tree is indexed before the uploads, so the row checks below show what the uploads did to
  // an index already in place.
  index_share();
  Reply r = upload("new/deep/n.txt", "hello");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"status":"ok"})");
  EXPECT_EQ(read_file(share() / "new/deep/n.txt"), "hello");
  EXPECT_EQ(sql("SELECT rel_path, size FROM files WHERE rel_path = 'new/deep/n.txt'"),
            "new/deep/n.txt|5\n");

  // Replacing 11 bytes by 3 must change the indexed size as well as the file, so a stale row would
  // still read 11.
  r = upload("docs/old.txt", "new");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(read_file(share() / "docs/old.txt"), "new");
  EXPECT_EQ(sql("SELECT size FROM files WHERE rel_path = 'docs/old.txt'"), "3\n");

  // A body of length zero is a valid upload: it must create an empty file, not count as a missing
  // body.
  r = upload("empty.txt", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(fs::is_regular_file(share() / "empty.txt"));
  EXPECT_EQ(fs::file_size(share() / "empty.txt"), 0u);
  EXPECT_FALSE(temp_files_left());
  // Fatal on purpose, since the next line indexes console_ and would read past the end of an empty
  // vector.
  ASSERT_GE(console_.size(), 2u);
  EXPECT_NE(console_[0].find("LAN BROWSER: client 192.0.2.7 saving upload to \""), std::string::npos);
}

TEST_F(ChangeRoutesTest, AChunkedUploadTakesExactlyItsBody) {
  // The chunks hold 3 and 2 bytes, giving "abcde". The second piece also carries bytes after the
  // closing zero chunk, which belong to no body and must not reach the file.
  Reply r = run_route(serve_upload,
                      "POST /api/upload?path=c.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked",
                      {"3\r\nabc\r\n", "2\r\nde\r\n0\r\n\r\nGARBAGE"}, *root_);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(read_file(share() / "c.txt"), "abcde");
}

TEST_F(ChangeRoutesTest, AnAbortedUploadLeavesTheOldFileAndNoTemporary) {
  // The head promises 100 bytes but only 15 arrive before the client goes. The old file must
  // survive whole, so a partial body may not be written over it.
  Reply r = run_route(serve_upload,
                      "POST /api/upload?path=docs/old.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 100",
                      {"only part of it", "<gone>"}, *root_);
  EXPECT_EQ(r.status, 0) << "no reply to a client that left";
  EXPECT_EQ(read_file(share() / "docs/old.txt"), "old content");
  EXPECT_FALSE(temp_files_left());
}

TEST_F(ChangeRoutesTest, AnUploadLargerThanTheFreeSpaceIsRefusedBeforeWriting) {
  // The announced length is 2^60 bytes, more than a test disk has free. Just one byte of body is
  // supplied, so the refusal has to come from the length and not from a write that ran out of
  // room.
  Reply r = run_route(
      serve_upload,
      "POST /api/upload?path=docs/old.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 1152921504606846976",
      {"x"}, *root_);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"message":"Failed to save file: No space left on device","status":"error"})");
  EXPECT_EQ(read_file(share() / "docs/old.txt"), "old content");
  EXPECT_FALSE(temp_files_left());
}

TEST_F(ChangeRoutesTest, AnUploadOntoAFolderFailsWithoutTouchingIt) {
  Reply r = upload("docs", "data");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"message":"Failed to save file: Is a directory","status":"error"})");
  // The file inside is checked because a folder that was replaced or emptied would show here.
  EXPECT_TRUE(fs::is_regular_file(share() / "docs/old.txt"));
}

TEST_F(ChangeRoutesTest, BatchDeleteSkipsNonTextsAndReportsFailures) {
  index_share();
  // The number and the empty text are passed over without a word in the reply, while the missing
  // file is named. The valid entry is still deleted, so status 500 does not mean that nothing
  // changed.
  Reply r = post(serve_batch_delete, "/api/files/delete",
                 R"({"paths": ["a.txt", 5, "", "missing.txt"]})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body,
            R"({"message":"Failed to delete some items: missing.txt: No such file or directory","status":"error"})");
  EXPECT_FALSE(fs::exists(share() / "a.txt"));
  EXPECT_EQ(sql("SELECT count(*) FROM files WHERE rel_path = 'a.txt'"), "0\n");

  // Valid JSON without an array under "paths" counts as an empty request. The text "docs" must not
  // be read as a list of one, hence the check that the folder is still there.
  for (std::string body : {"{}", R"({"paths": "docs"})"}) {
    r = post(serve_batch_delete, "/api/files/delete", body);
    EXPECT_EQ(r.status, 200) << body;
  }
  EXPECT_TRUE(fs::exists(share() / "docs"));
  r = post(serve_batch_delete, "/api/files/delete", "not json");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"message":"Invalid JSON body","status":"error"})");

  // A folder goes with its content, without a separate flag, and its row leaves the folders table.
  r = post(serve_batch_delete, "/api/files/delete", R"({"paths": ["docs"]})");
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(fs::exists(share() / "docs"));
  EXPECT_EQ(sql("SELECT count(*) FROM folders WHERE rel_path = 'docs'"), "0\n");
}

TEST_F(ChangeRoutesTest, RenameMovesFilesAndRefusesBadRequests) {
  index_share();
  Reply r = post(serve_rename, "/api/files/rename", R"({"from": "a.txt", "to": "docs/b.txt"})", "PUT");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(read_file(share() / "docs/b.txt"), "aaa");
  // Compares the whole list, so a leftover row for a.txt would fail as surely as a missing one for
  // docs/b.txt.
  EXPECT_EQ(sql("SELECT rel_path FROM files ORDER BY rel_path"), "docs/b.txt\ndocs/old.txt\n");

  // An empty target is a missing field and gets 400, unlike "/", which names the shared folder and
  // gets 403 in a later test. A value that is not text is refused with 400 too.
  r = post(serve_rename, "/api/files/rename", R"({"from": "docs/b.txt", "to": ""})", "PUT");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"message":"Missing from/to","status":"error"})");
  r = post(serve_rename, "/api/files/rename", R"({"from": 1, "to": "x"})", "PUT");
  EXPECT_EQ(r.status, 400);

  // A file replaces a file; a folder never replaces anything.
  r = post(serve_rename, "/api/files/rename", R"({"from": "docs/b.txt", "to": "docs/old.txt"})", "PUT");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(read_file(share() / "docs/old.txt"), "aaa");
  // POSIX rename lets a folder replace an empty folder, so an empty target is the case where the
  // route itself has to refuse.
  dir_.mkdir("share/empty-folder");
  r = post(serve_rename, "/api/files/rename", R"({"from": "docs", "to": "empty-folder"})", "PUT");
  EXPECT_EQ(r.status, 500);
  // A search allowed to match only at position 0 is a prefix test; the reason after the prefix is
  // left open.
  EXPECT_EQ(r.body.rfind(R"({"message":"Failed to rename: )", 0), 0u) << r.body;
  EXPECT_TRUE(fs::exists(share() / "docs/old.txt"));
}

TEST_F(ChangeRoutesTest, CreateAndDeleteTakeTheTargetAsSent) {
  Reply r = post(serve_create_folder, "/api/folders/x/y%20z", "");
  EXPECT_EQ(r.status, 200);
  // The target is not percent-decoded: "%20" stays three characters in the folder's name.
  EXPECT_TRUE(fs::is_directory(share() / "x/y%20z"));
  r = post(serve_create_folder, "/api/folders/x/y%20z", "");
  EXPECT_EQ(r.status, 200) << "an existing folder is success";
  // a.txt is a file, so it cannot become the parent of a new folder.
  r = post(serve_create_folder, "/api/folders/a.txt/sub", "");
  EXPECT_EQ(r.status, 500);

  r = run_route(serve_delete_item, "DELETE /api/files/x HTTP/1.1\r\nHost: x", {}, *root_);
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(fs::exists(share() / "x"));
  // Deleting twice is an error, while creating an existing folder above is success.
  r = run_route(serve_delete_item, "DELETE /api/files/x HTTP/1.1\r\nHost: x", {}, *root_);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"message":"Failed to delete: No such file or directory","status":"error"})");
}

TEST_F(ChangeRoutesTest, TheSharedRootAndPathsOutOfItAreNeverChanged) {
  // Both links are made before the snapshot, so they belong to the state that must stay the same.
  fs::create_symlink(dir_ / "outside", share() / "out");
  fs::create_symlink(dir_ / "outside/keep.txt", share() / "out-file");
  const std::string before = snapshot();
  struct Case {
    std::string name;
    // Held as a callable so that the request runs in the loop below, after the snapshot, and not
    // while the table is built.
    std::function<Reply()> request;
    int status;
    std::string message;
  };
  const std::string root_text = R"({"message":"The shared folder itself cannot be changed.","status":"error"})";
  const std::string invalid = R"({"message":"Invalid path","status":"error"})";
  auto del = [&](const std::string& target) {
    return run_route(serve_delete_item, "DELETE " + target + " HTTP/1.1\r\nHost: x", {}, *root_);
  };
  auto rename = [&](const std::string& body) {
    return post(serve_rename, "/api/files/rename", body, "PUT");
  };
  // Two refusals are told apart: a target that names the share itself gets 403, one that leaves it
  // by ".." or through a link gets 400. "docs/../../x" enters docs, returns to the share and then
  // climbs one level above it.
  const Case cases[] = {
      {"delete the root", [&] { return del("/api/files"); }, 403, root_text},
      {"delete /", [&] { return del("/api/files/"); }, 403, root_text},
      {"delete ..", [&] { return del("/api/files/../outside"); }, 400, invalid},
      {"delete through a link", [&] { return del("/api/files/out/keep.txt"); }, 400, invalid},
      {"rename from /", [&] { return rename(R"({"from": "/", "to": "moved"})"); }, 403, root_text},
      {"rename to /", [&] { return rename(R"({"from": "a.txt", "to": "/"})"); }, 403, root_text},
      {"rename out", [&] { return rename(R"({"from": "a.txt", "to": "out/a.txt"})"); }, 400, invalid},
      {"rename ..", [&] { return rename(R"({"from": "a.txt", "to": "../a.txt"})"); }, 400, invalid},
      {"upload to the root", [&] { return upload("", "x"); }, 403, root_text},
      {"upload through a link", [&] { return upload("out/keep.txt", "x"); }, 400, invalid},
      {"upload ..", [&] { return upload("docs/../../x", "x"); }, 400, invalid},
      {"create the root", [&] { return post(serve_create_folder, "/api/folders", ""); }, 403, root_text},
      {"create through a link", [&] { return post(serve_create_folder, "/api/folders/out/n", ""); },
       400, invalid},
  };
  for (const auto& c : cases) {
    Reply r = c.request();
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.message) << c.name;
  }
  // Failures are joined in the order sent, each with its path as sent. The batch answers 500 where
  // the single requests above gave 403 or 400.
  Reply r = post(serve_batch_delete, "/api/files/delete", R"({"paths": ["/", "../x", "out/keep.txt"]})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body,
            R"({"message":"Failed to delete some items: /: The shared folder itself cannot be changed., ../x: Invalid path, out/keep.txt: Invalid path","status":"error"})");
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(fs::exists(share() / "__kelvorant_invalid_path__"));

  // A link is removed as a link, never through it.
  fs::create_symlink("docs", share() / "docs-link");
  r = run_route(serve_delete_item, "DELETE /api/files/docs-link HTTP/1.1\r\nHost: x", {}, *root_);
  EXPECT_EQ(r.status, 200);
  // symlink_status looks at the link itself. A plain exists() follows links, so it would also be
  // false for a link left dangling.
  EXPECT_FALSE(fs::exists(fs::symlink_status(share() / "docs-link")));
  EXPECT_EQ(read_file(share() / "docs/old.txt"), "old content");
}

}  // namespace
}  // namespace kel::rest
