/*
 * Checks the download side of the UI host: one-time tickets, the Content-Disposition header,
 * zipping a folder and the HTTP reply for a path. Tickets run on a clock that the test moves by
 * hand. The zip tests build a tree in a fresh temporary folder, open it as a ConfinedRoot and
 * collect the archive through a callback, whose return value says whether to go on. Finished
 * archives go to the external unzip and zipinfo tools, so these must be installed.
 */
#include "ui_host/download.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace kel::ui_host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(DownloadTicketsTest, WorksOnceAndOnlyWithinItsLifetime) {
  auto now = std::chrono::steady_clock::time_point{} + 1000s;
  // The clock reads now by reference, so adding to now ages the tickets without any waiting.
  DownloadTickets tickets([&] { return now; }, 60s);

  std::string a = tickets.issue("/root", "docs/a.txt");
  ASSERT_EQ(a.size(), 48u);
  auto bound = tickets.take(a);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->root, fs::path("/root"));
  EXPECT_EQ(bound->rel, "docs/a.txt");
  EXPECT_FALSE(tickets.take(a)) << "a used ticket works again";

  std::string b = tickets.issue("/root", "b");
  std::string c = tickets.issue("/root", "c");
  EXPECT_NE(b, c);
  // Both tickets date from 1000s. At 1059s b is 59s old and still works; at 1060s c is exactly 60s
  // old and is refused, so the lifetime excludes its last instant.
  now += 59s;
  EXPECT_TRUE(tickets.take(b));
  now += 1s;
  EXPECT_FALSE(tickets.take(c)) << "an expired ticket works";
  EXPECT_FALSE(tickets.take(""));
  EXPECT_FALSE(tickets.take("not-a-ticket"));
}

TEST(ContentDispositionTest, NeverCarriesRawNameBytes) {
  struct Case {
    std::string name;
    std::string header;
  } cases[] = {
      {"a.txt", "attachment; filename=\"a.txt\"; filename*=UTF-8''a.txt"},
      {"caf\xc3\xa9 \"q\".txt",
       "attachment; filename=\"caf_ _q_.txt\"; filename*=UTF-8''caf%C3%A9%20%22q%22.txt"},
      {"a\\b;c%d", "attachment; filename=\"a_b_c_d\"; filename*=UTF-8''a%5Cb%3Bc%25d"},
      {"line\r\nX-Evil: 1", "attachment; filename=\"line__X-Evil: 1\"; "
                            "filename*=UTF-8''line%0D%0AX-Evil%3A%201"},
      // Not UTF-8: the ASCII stand-in only.
      {"bad\xff\xfe.bin", "attachment; filename=\"bad__.bin\""},
      {"\xe4\xb8\xad", "attachment; filename=\"_\"; filename*=UTF-8''%E4%B8%AD"},
  };
  // The quoted name gets one underscore for a whole non-ASCII character but one for each invalid
  // byte: C3 A9 gives caf_, while FF FE gives bad__. The second form percent-encodes the UTF-8
  // bytes and is left out when the name is not UTF-8.
  for (const auto& c : cases) EXPECT_EQ(content_disposition(c.name), c.header) << c.name;
}

class FolderZipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/kel-zip-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The temporary stream is closed at the end of the statement, so the next step finds the whole
  // text in the file.
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
  fs::path dir_;
};

TEST_F(FolderZipTest, ArchivePassesUnzipAndLeavesOutLinksThatLeave) {
  fs::create_directories(dir_ / "tree/sub");
  fs::create_directories(dir_ / "outside");
  write(dir_ / "tree/a.txt", "alpha");
  write(dir_ / "tree/sub/b.txt", std::string(100000, 'b'));
  write(dir_ / "outside/secret.txt", "secret");
  // Two links leave the tree, one by an absolute and one by a relative target, and loop leads to a
  // folder inside it. The expected listing holds none of these three, just inside, which names a
  // file within the tree.
  fs::create_symlink(dir_ / "outside/secret.txt", dir_ / "tree/abs-out");
  fs::create_symlink("../outside/secret.txt", dir_ / "tree/rel-out");
  fs::create_symlink("sub", dir_ / "tree/loop");
  fs::create_symlink("a.txt", dir_ / "tree/inside");

  std::string error;
  auto tree = platform::ConfinedRoot::open(dir_ / "tree", error);
  ASSERT_TRUE(tree) << error;
  std::string zip;
  std::size_t writes = 0;
  ASSERT_EQ(write_folder_zip(*tree, "tree", [&](std::string_view d) {
              zip.append(d);
              ++writes;
              return true;
            }),
            "");
  EXPECT_GT(writes, 3u) << "the archive was not written as it was made";
  write(dir_ / "t.zip", zip);
  const std::string zipfile = (dir_ / "t.zip").string();
  ASSERT_EQ(std::system(("unzip -tq " + zipfile + " >/dev/null").c_str()), 0);
  ASSERT_EQ(std::system(("zipinfo -1 " + zipfile + " | sort > " + zipfile + ".list").c_str()), 0);
  std::ifstream in(zipfile + ".list");
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);) names.push_back(line);
  EXPECT_EQ(names, (std::vector<std::string>{"tree/", "tree/a.txt", "tree/inside", "tree/sub/",
                                             "tree/sub/b.txt"}));
}

// A name flagged UTF-8 must be UTF-8: a name that is not carries U+FFFD for its bad bytes, and
// the archive still passes unzip.
TEST_F(FolderZipTest, NamesThatAreNotUtf8ArriveWithReplacementCharacters) {
  fs::create_directories(dir_ / "tree");
  write(dir_ / "tree" / "bad\xffname.txt", "latin1 name");
  write(dir_ / "tree" / "caf\xc3\xa9.txt", "utf8 name");
  std::string error;
  auto tree = platform::ConfinedRoot::open(dir_ / "tree", error);
  ASSERT_TRUE(tree) << error;
  std::string zip;
  ASSERT_EQ(write_folder_zip(*tree, "tree", [&](std::string_view d) {
              zip.append(d);
              return true;
            }),
            "");
  EXPECT_NE(zip.find("tree/bad\xef\xbf\xbdname.txt"), std::string::npos);
  EXPECT_EQ(zip.find("tree/bad\xffname.txt"), std::string::npos);
  EXPECT_NE(zip.find("tree/caf\xc3\xa9.txt"), std::string::npos);
  write(dir_ / "t.zip", zip);
  EXPECT_EQ(std::system(("unzip -tq " + (dir_ / "t.zip").string() + " >/dev/null").c_str()), 0);
}

TEST_F(FolderZipTest, BrokenOffDownloadReportsIt) {
  fs::create_directories(dir_ / "tree");
  write(dir_ / "tree/a.txt", std::string(200000, 'a'));
  std::string error;
  auto tree = platform::ConfinedRoot::open(dir_ / "tree", error);
  ASSERT_TRUE(tree) << error;
  // The callback refuses the first piece, and the failure must come back as a non-empty text,
  // since an empty one means success.
  EXPECT_NE(write_folder_zip(*tree, "tree", [](std::string_view) { return false; }), "");
}

TEST_F(FolderZipTest, ResponseIsNotFoundForWhatLeavesTheRoot) {
  fs::create_directories(dir_ / "root");
  fs::create_directories(dir_ / "outside");
  write(dir_ / "outside/secret.txt", "secret");
  fs::create_symlink(dir_ / "outside", dir_ / "root/out");
  // The link itself, a path through it and a missing name get the same 404, so the reply does not
  // tell a caller that something exists outside.
  for (std::string rel : {"out", "out/secret.txt", "missing"}) {
    std::string response;
    write_download_response(dir_ / "root", rel, [&](std::string_view d) {
      response.append(d);
      return true;
    });
    EXPECT_EQ(response.rfind("HTTP/1.1 404", 0), 0u) << rel << ": " << response;
  }
}

}  // namespace
}  // namespace kel::ui_host
