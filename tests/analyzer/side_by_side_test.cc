/*
 * Checks the comparison of a source and a destination folder against real files in a temporary
 * directory. The tests build a src and a dst tree, run the comparison through the fixture, and
 * look at row order, status, sizes and percentages; the later ones compare the reply text and the
 * command layer with those same rows. Some tests store an index first, which lets folders be
 * compared by size. The fixture points the application data variables into the temporary directory
 * before a test body runs, so indexes are written there. The expected error numbers, fork and the
 * permission changes tie the tests to Linux.
 */
#include "analyzer/side_by_side.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "analyzer/compare_commands.h"
#include "index_store/folder_refresh.h"
#include "index_store/folder_scan.h"
#include "index_store/snapshot_persist.h"
#include "shared/base64.h"
#include "shared/utf8.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace kel::analyzer {
namespace {

namespace fs = std::filesystem;

// Sets the access and modification time of the path itself, even when it is a link. The time is 7
// seconds past the given minute, so 1000 becomes 60007 seconds. A failed ASSERT here ends only
// this helper; the calling test runs on.
void set_minute(const fs::path& p, long minute) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = minute * 60 + 7;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

class SideBySideTest : public ::testing::Test {
 protected:
  // The variables must be set before anything touches an index. Only the source folder is created:
  // the destination stays absent until a test writes into it, which several tests rely on.
  SideBySideTest() {
    env_.set("APPDATA", (tmp_ / "appdata").string());
    env_.set("LOCALAPPDATA", (tmp_ / "local").string());
    roots_ = {(tmp_ / "src").string(), (tmp_ / "dst").string()};
    fs::create_directories(roots_.source);
  }

  // Reports an error as a non-fatal failure and hands back an empty result, so a test that goes on
  // to use row() after a failed comparison gets a null pointer from it.
  AnalyzerResult compare(std::string_view rel, CompareOptions options = {}) {
    auto r = compare_source_destination(roots_, rel, 0, options);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : AnalyzerResult{};
  }

  // The pointer leads into r.rows, so the result must outlive it and must not be a temporary whose
  // row is used in a later statement. Names are matched byte for byte, which keeps Photo.JPG and
  // photo.jpg apart.
  static const AnalyzerRow* row(const AnalyzerResult& r, std::string_view name) {
    for (const auto& row : r.rows)
      if (row.name == name) return &row;
    return nullptr;
  }

  static std::vector<std::string> names(const AnalyzerResult& r) {
    std::vector<std::string> out;
    for (const auto& row : r.rows) out.push_back(row.name);
    return out;
  }

  // Stores a complete snapshot of the tree as it is now. Files and folder times must be in their
  // final state before this call, because the index keeps what the scan saw.
  void index_whole_tree(const std::string& root) {
    auto snapshot = index_store::scan_tree_snapshot(root);
    ASSERT_TRUE(snapshot.ok()) << snapshot.error();
    ASSERT_TRUE(index_store::persist_volume_snapshot(root, *snapshot).ok());
  }

  // The directory is declared first because the constructor builds the variables and the roots
  // from it, and because members are destroyed in reverse order: the environment guard goes while
  // the directory still exists.
  kel::testing::TempDir tmp_;
  kel::testing::EnvGuard env_;
  TaskRoots roots_;
};

// An absent destination counts as an empty listing, not as an error; compare() would report an
// error as a failure.
TEST_F(SideBySideTest, MissingDestinationShowsEverythingNew) {
  tmp_.write("src/a.txt", "abc");
  tmp_.write("src/b.txt", "a");
  tmp_.mkdir("src/sub");
  AnalyzerResult r = compare("");
  ASSERT_EQ(r.rows.size(), 3u);
  EXPECT_EQ(names(r), (std::vector<std::string>{"sub", "a.txt", "b.txt"}));
  for (const auto& row : r.rows) {
    EXPECT_EQ(row.status, "NEW") << row.name;
    EXPECT_EQ(row.destination_percent, 0.0);
  }
  // The total is 3 + 1 = 4 bytes, so a.txt holds 3 of 4, or 75 percent. The folder adds nothing to
  // it: without an index its size is unknown.
  EXPECT_EQ(r.source_total, 4u);
  EXPECT_EQ(r.destination_total, 0u);
  EXPECT_EQ(row(r, "a.txt")->source_percent, 75.0);
  EXPECT_FALSE(row(r, "sub")->source->size_known);
}

TEST_F(SideBySideTest, StatusesFromSizeAndMinute) {
  for (const char* side : {"src", "dst"}) {
    tmp_.write(std::string(side) + "/same.txt", "12");
    tmp_.write(std::string(side) + "/later.txt", "12");
    // The content is the side's own name, so the bytes differ while both files are 3 long. With
    // equal minutes the row must read MATCH, which shows that contents are not compared.
    tmp_.write(std::string(side) + "/size.txt", side);
    tmp_.mkdir(std::string(side) + "/folder");
  }
  // The minutes are set after the writes, since a write would replace them with the present time.
  for (const char* side : {"src", "dst"}) {
    set_minute(tmp_ / side / "same.txt", 1000);
    set_minute(tmp_ / side / "size.txt", 1000);
  }
  // One minute apart at the same size of 2 bytes: time alone is enough for CHANGED.
  set_minute(tmp_ / "src/later.txt", 1001);
  set_minute(tmp_ / "dst/later.txt", 1000);
  tmp_.write("dst/gone.txt", "x");
  // Names that differ only in case are two different items, so they give one NEW and one MISSING
  // row instead of a pair.
  tmp_.write("src/Photo.JPG", "x");
  tmp_.write("dst/photo.jpg", "x");

  AnalyzerResult r = compare("");
  EXPECT_EQ(row(r, "same.txt")->status, "MATCH");
  EXPECT_EQ(row(r, "later.txt")->status, "CHANGED");
  EXPECT_EQ(row(r, "size.txt")->status, "MATCH");  // "src" and "dst": equal sizes
  EXPECT_EQ(row(r, "folder")->status, "FOLDER");
  EXPECT_EQ(row(r, "gone.txt")->status, "MISSING");
  EXPECT_EQ(row(r, "Photo.JPG")->status, "NEW");
  EXPECT_EQ(row(r, "photo.jpg")->status, "MISSING");
}

TEST_F(SideBySideTest, FoldersCompareBySizeWhenIndexed) {
  tmp_.write("src/equal/a.txt", "1234");
  tmp_.write("dst/equal/a.txt", "1234");
  tmp_.write("src/differs/a.txt", "1234");
  tmp_.write("dst/differs/a.txt", "12");
  // Adding a file changes the time of its folder, so the folder minutes are made equal after the
  // writes and before the index is taken. The sizes, 4 against 4 and 4 against 2 bytes, are then
  // the only difference left.
  for (const char* side : {"src", "dst"})
    for (const char* folder : {"equal", "differs"}) set_minute(tmp_ / side / folder, 500);
  index_whole_tree(roots_.source);
  index_whole_tree(roots_.destination);
  CompareOptions indexed;
  indexed.indexed = true;
  AnalyzerResult r = compare("", indexed);
  EXPECT_EQ(row(r, "equal")->status, "MATCH");
  EXPECT_EQ(row(r, "differs")->status, "CHANGED");
  EXPECT_EQ(row(r, "equal")->source->size, 4u);
  EXPECT_TRUE(row(r, "equal")->source->size_known);
  // The same folders without the index option: their sizes are not known, so the status falls back
  // to FOLDER although an index is stored.
  EXPECT_EQ(compare("").rows.front().status, "FOLDER");

  // One side alone: the other is the empty listing.
  indexed.side = Side::source;
  AnalyzerResult alone = compare("", indexed);
  EXPECT_EQ(alone.destination_total, 0u);
  for (const auto& row : alone.rows) EXPECT_EQ(row.status, "NEW");
}

TEST_F(SideBySideTest, LinksAreListedAsThemselvesNeverFollowed) {
  tmp_.write("src/real.txt", "x");
  tmp_.mkdir("src/dir");
  fs::create_symlink(tmp_ / "src/real.txt", tmp_ / "src/file-link");
  fs::create_symlink(tmp_ / "src/dir", tmp_ / "src/dir-link");
  // A link that points at itself can never be resolved, so any attempt to follow it would end in
  // an error instead of a row.
  fs::create_symlink(tmp_ / "src/loop", tmp_ / "src/loop");
  AnalyzerResult r = compare("");
  EXPECT_EQ(names(r),
            (std::vector<std::string>{"dir", "dir-link", "file-link", "loop", "real.txt"}));
  for (const auto& row : r.rows) {
    // Tells the three links from dir and real.txt by name: two contain "link" and the third is
    // "loop".
    const bool link = row.name.find("link") != std::string::npos || row.name == "loop";
    ASSERT_TRUE(row.source);
    EXPECT_EQ(row.source->is_link, link) << row.name;
    // A link to a folder is no folder: nothing below it is listed or walked.
    EXPECT_EQ(row.is_folder, row.name == "dir") << row.name;
    if (link) EXPECT_EQ(row.source->size, 0u) << row.name;
  }
}

TEST_F(SideBySideTest, UnlistedChildOfARefreshedRootIsReadFromDisk) {
  tmp_.write("src/deep/one.txt", "1");
  tmp_.write("src/deep/two.txt", "2");
  // Only the listing of the root is stored. The index therefore knows that "deep" exists but not
  // what is in it, and the comparison has to read the disk instead of showing the folder as empty.
  auto listing = index_store::list_folder_for_index(roots_.source, "");
  ASSERT_TRUE(listing.ok());
  ASSERT_TRUE(index_store::refresh_indexed_folder(roots_.source, "", *listing).ok());
  CompareOptions indexed;
  indexed.indexed = true;
  indexed.side = Side::source;
  AnalyzerResult r = compare("deep", indexed);
  EXPECT_EQ(names(r), (std::vector<std::string>{"one.txt", "two.txt"}));
}

TEST_F(SideBySideTest, IndexedReadDoesNotCreateADatabase) {
  tmp_.write("src/a.txt", "1");
  CompareOptions indexed;
  indexed.indexed = true;
  EXPECT_EQ(compare("", indexed).rows.size(), 1u);
  // The constructor only names this folder in a variable and does not create it. If it exists now,
  // the read has made it, so a comparison with the index option must get its row from disk and
  // leave no trace.
  EXPECT_FALSE(fs::exists(tmp_ / "appdata"));
}

TEST_F(SideBySideTest, UnreadableDestinationIsAnError) {
  tmp_.write("src/a.txt", "1");
  // A name too long for the system: the folder is there to the user but cannot be opened.
  roots_.destination = (tmp_ / std::string(300, 'd')).string();
  auto r = compare_source_destination(roots_, "", 0, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Destination folder cannot be read: ", 0), 0u) << r.error();
  EXPECT_NE(r.error().find("(os error 36)"), std::string::npos) << r.error();
}

TEST_F(SideBySideTest, UnreadableForAnUnprivilegedUser) {
  tmp_.write("src/a.txt", "1");
  tmp_.write("dst/a.txt", "1");
  // Takes all permissions from dst, while the temporary directory above it is opened for passing
  // through, so that the refusal comes from dst itself.
  ASSERT_EQ(::chmod((tmp_ / "dst").c_str(), 0), 0);
  ::chmod(tmp_.path().c_str(), 0755);
  // Root reads every folder; the check runs as "nobody" in a child process.
  int fds[2];
  // The child reports its result through this pipe. The parent has to close its own writing end
  // before it reads, or the read would never see the end of the data.
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    // The group is dropped before the user, because a process that has given up root can no longer
    // change its group. Exit code 2 tells the parent that dropping failed.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(2);
    auto r = compare_source_destination(roots_, "", 0, {});
    std::string text = r.ok() ? std::string("ok") : r.error();
    (void)!::write(fds[1], text.data(), text.size());
    // Leaves without running destructors or the test framework's exit code; a normal return would
    // let the child delete the temporary directory the parent still uses.
    _exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::chmod((tmp_ / "dst").c_str(), 0755);
  // The permissions of dst are restored before the first check that can leave the test, so the
  // directory can be removed whatever the outcome.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "could not drop privileges";
  // A folder above the temporary directory may itself be closed to the unprivileged user. The
  // source then fails first and nothing can be learned about the destination.
  if (text.find("Source folder cannot be read") != std::string::npos)
    GTEST_SKIP() << "the temporary folder is not readable by an unprivileged user";
  EXPECT_EQ(text.rfind("Destination folder cannot be read: ", 0), 0u) << text;
  EXPECT_NE(text.find("(os error 13)"), std::string::npos) << text;
}

// By name, folders stay ahead of files in both directions and case is ignored: alpha comes before
// Zed, where byte order would put Zed first. Only the order inside the two groups turns round.
TEST_F(SideBySideTest, Ordering) {
  tmp_.write("src/b.txt", "12345");
  tmp_.write("src/A.txt", "1");
  tmp_.write("src/c.txt", "1");
  tmp_.mkdir("src/Zed");
  tmp_.mkdir("src/alpha");
  EXPECT_EQ(names(compare("")),
            (std::vector<std::string>{"alpha", "Zed", "A.txt", "b.txt", "c.txt"}));
  CompareOptions down;
  down.ascending = false;
  EXPECT_EQ(names(compare("", down)),
            (std::vector<std::string>{"Zed", "alpha", "c.txt", "b.txt", "A.txt"}));
  // By percentage the folders count as zero and get no place of their own. A.txt and c.txt tie at
  // 1 byte of 7 and are ordered by name. Descending is the exact reverse, ties included, so the
  // folders end up last.
  CompareOptions by_size;
  by_size.sort_column = "Percent";
  EXPECT_EQ(names(compare("", by_size)),
            (std::vector<std::string>{"alpha", "Zed", "A.txt", "c.txt", "b.txt"}));
  by_size.ascending = false;
  EXPECT_EQ(names(compare("", by_size)),
            (std::vector<std::string>{"b.txt", "c.txt", "A.txt", "Zed", "alpha"}));
}

TEST_F(SideBySideTest, ExclusionsAndNamesWithSeparatorsOfOtherSystems) {
  tmp_.write("src/desktop.ini", "x");
  tmp_.write("src/keep.txt", "x");
  tmp_.write("src/skip.bak", "x");
  tmp_.write("src/notes/C:old/x.txt", "x");
  tmp_.write("src/notes/x.txt", "y");
  CompareOptions options;
  // Only skip.bak needs this pattern. The file desktop.ini is absent from the expected names too,
  // although no option mentions it, so the built-in list removes it.
  options.exclude_patterns = {"*.bak"};
  EXPECT_EQ(names(compare("", options)), (std::vector<std::string>{"notes", "keep.txt"}));
  // The colon is an ordinary character here and "C:old" is one folder name. Had the path been cut
  // at the colon or taken for a drive, this listing would not hold x.txt alone.
  EXPECT_EQ(names(compare("notes/C:old")), (std::vector<std::string>{"x.txt"}));
  // Inside a folder the built-in list leaves out, every child is left out with it.
  tmp_.write("src/Logs/today.txt", "x");
  tmp_.write("src/a/Logs/today.txt", "x");
  EXPECT_TRUE(names(compare("Logs")).empty());
  EXPECT_TRUE(names(compare("a/Logs")).empty());
  // The only child of "a" is the excluded Logs, so the result is a valid comparison with no rows.
  EXPECT_EQ(names(compare("a")), (std::vector<std::string>{}));
}

// The reply is written as text while the rows are read; it must say what the built rows say, for
// names a JSON writer has to escape or mend as well.
TEST_F(SideBySideTest, StreamedReplyIsTheTextOfTheBuiltRows) {
  const std::vector<std::string> hostile = {"quo\"te", "back\\slash", "new\nline", "ctl\x01",
                                            "bad\xFFbyte", "caf\xC3\xA9", "tab\there"};
  // Each file contains its own name, so the sizes follow the name lengths and sorting by size has
  // something to work on.
  for (const auto& name : hostile) tmp_.write("src/" + name, name);
  tmp_.write("src/shared.txt", "12345");
  tmp_.write("dst/shared.txt", "1234");
  tmp_.write("dst/gone.txt", "1");
  tmp_.mkdir("src/sub");
  for (const char* column : {"name", "size"}) {
    for (bool ascending : {true, false}) {
      CompareOptions options;
      options.sort_column = column;
      options.ascending = ascending;
      auto text = compare_reply_text(roots_, "", 0, options);
      ASSERT_TRUE(text.ok()) << text.error();
      const AnalyzerResult built = compare("", options);
      EXPECT_EQ(text->text, analyzer_result_text(built)) << column << ascending;
      const auto value = commands::Json::parse(text->text);
      ASSERT_EQ(value.at("rows").size(), built.rows.size());
      for (size_t i = 0; i < built.rows.size(); ++i) {
        const auto& r = value.at("rows")[i];
        // The name in the reply is mended to valid UTF-8 and may no longer equal the name on disk.
        // The exact bytes travel in name_key, which is why the two fields are checked against
        // different values.
        EXPECT_EQ(r.at("name").get<std::string>(), to_valid_utf8(built.rows[i].name));
        EXPECT_EQ(base64_decode(r.at("name_key").get<std::string>()).value_or(""), built.rows[i].name);
        EXPECT_EQ(r.at("status").get<std::string>(), built.rows[i].status);
      }
    }
  }
}

// A folder of more rows than a reply holds whole: the reply comes in pieces, and the pieces
// joined are the text of the built rows, in every order, with names on one side, the other or both.
TEST_F(SideBySideTest, AReplyOfManyRowsComesInPiecesThatJoinToTheWholeText) {
  const std::vector<std::string> hostile = {"quo\"te", "new\nline", "bad\xFF", "caf\xC3\xA9",
                                            "Zebra", "zebra", "ctl\x01"};
  // The remainder by 3 picks the side: 0 is source only, 1 destination only, 2 both. For i = 5
  // both sides are written, with 5 bytes in the source and 6 in the destination, since a multiple
  // of 5 adds one byte there.
  for (size_t i = 0; i < kWholeReplyRows + 300; ++i) {
    // The number keeps the names unique although the seven stems repeat.
    const std::string name = hostile[i % hostile.size()] + std::to_string(i);
    const std::string content(i % 37, 'x');
    if (i % 3 != 1) tmp_.write("src/" + name, content);
    if (i % 3 != 0) tmp_.write("dst/" + name, i % 5 == 0 ? content + "!" : content);
  }
  tmp_.mkdir("src/sub");
  tmp_.mkdir("dst/sub");
  tmp_.mkdir("dst/only");
  for (const char* column : {"name", "size"}) {
    for (bool ascending : {true, false}) {
      CompareOptions options;
      options.sort_column = column;
      options.ascending = ascending;
      auto reply = compare_reply_text(roots_, "", 0, options);
      ASSERT_TRUE(reply.ok()) << reply.error();
      ASSERT_TRUE(reply->more) << "a reply of this many rows comes in pieces";
      int pieces = 0;
      // The first piece is already in the reply. Each successful call of more() appends the next
      // one to the same string, and false ends the loop.
      std::string text = reply->text;
      while (reply->more(text)) ++pieces;
      EXPECT_GT(pieces, 1);
      const AnalyzerResult built = compare("", options);
      // The 300 extra files plus the two folder rows, "sub" from both sides and "only" from the
      // destination.
      ASSERT_EQ(built.rows.size(), kWholeReplyRows + 300 + 2);
      EXPECT_EQ(text, analyzer_result_text(built)) << column << ascending;
    }
  }
}

TEST_F(SideBySideTest, CommandReply) {
  tmp_.write("src/a.txt", "12");
  nlohmann::json request = {
      {"config", {{"backup_paths", {{{"source", roots_.source}, {"destination", roots_.destination}}}}}},
      {"taskIndex", 0}};
  auto read = read_analyzer_request(request);
  ASSERT_TRUE(read.ok());
  auto reply = analyze_space_command(*read);
  ASSERT_TRUE(reply.ok()) << reply.error();
  // The minute and the identity change with each run, so they are taken from the parsed reply and
  // put into the expected text. The rest, including the order of the fields, must agree to the
  // byte.
  const auto value = commands::Json::parse(reply->text);
  EXPECT_EQ(reply->text,
            "{\"source\":" + nlohmann::json(roots_.source).dump() +
                ",\"destination\":" + nlohmann::json(roots_.destination).dump() +
                ",\"task_index\":0,\"current_rel_path\":\"\",\"source_total\":2,"
                "\"destination_total\":0,\"rows\":[{\"name\":\"a.txt\",\"item_type\":\"FILE\","
                "\"status\":\"NEW\",\"source_exists\":true,\"destination_exists\":false,"
                "\"source_size\":2,\"destination_size\":0,\"source_size_known\":true,"
                "\"destination_size_known\":false,\"source_modified_minute\":" +
                std::to_string(value.at("rows")[0].at("source_modified_minute").get<int64_t>()) +
                ",\"destination_modified_minute\":0,\"source_percent\":100.0,"
                "\"destination_percent\":0.0,\"name_key\":\"YS50eHQ=\",\"source_identity\":\"" +
                value.at("rows")[0].at("source_identity").get<std::string>() +
                "\",\"destination_identity\":\"\",\"source_is_link\":false,"
                "\"destination_is_link\":false}]}");
  // The identity is the file's own: device, inode, size and time to the nanosecond.
  struct stat st {};
  // Checks the identity that was only copied above. lstat reads the entry itself, and the literal
  // 2 between inode and time is the size of the content "12".
  ASSERT_EQ(::lstat((tmp_ / "src/a.txt").c_str(), &st), 0);
  EXPECT_EQ(value.at("rows")[0].at("source_identity").get<std::string>(),
            std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":2:" +
                std::to_string(st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec));

  // The empty part between the two slashes makes the path invalid.
  read->rel_path = "a//b";
  auto bad = analyze_space_indexed_command(*read);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Invalid analyzer path.");
  // The path is cleared so that the next refusal can only come from the side. The leading space is
  // not trimmed away, while "SOURCE" below is accepted: case does not matter but the spelling
  // does.
  read->rel_path.reset();
  read->side = " source";
  bad = analyze_space_indexed_command(*read);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Invalid analyzer side.");
  read->side = "SOURCE";
  auto alone = analyze_space_indexed_command(*read);
  ASSERT_TRUE(alone.ok());
  EXPECT_EQ(commands::Json::parse(alone->text).at("rows").size(), 1u);
}

}  // namespace
}  // namespace kel::analyzer
