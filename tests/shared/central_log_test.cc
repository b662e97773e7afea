#include "shared/central_log.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace kel {
namespace {

using testing::read_file;
using testing::TempDir;

// Every appended line is "[YYYY-MM-DD HH:MM:SS] " + message + "\n": 23 bytes around the message.
constexpr size_t kStampBytes = 23;

class CentralLogTest : public ::testing::Test {
 protected:
  void SetUp() override { set_central_log_folder(dir_.path()); }
  void TearDown() override { set_central_log_folder({}); }

  std::filesystem::path log() const { return dir_.path() / "kelVORANT_Central.log"; }

  // A file of exactly `size` bytes made of lines of 100 bytes (the last one may be shorter).
  std::string write_lines(size_t size) const {
    std::string content;
    while (content.size() < size) {
      std::string l(std::min<size_t>(99, size - content.size() - 1), 'x');
      content += l + "\n";
    }
    dir_.write("kelVORANT_Central.log", content);
    return content;
  }

  TempDir dir_;
};

TEST_F(CentralLogTest, LineHasLocalStampAndMessageWithControlCharactersEscaped) {
  EXPECT_EQ(central_log_path(), log());
  append_central_log("  BACKUP SESSION STARTED");
  // A file name with a line break must not forge a line of its own.
  append_central_log("SUCCESS (New File): a\n[2024-01-01 00:00:00] BACKUP SESSION COMPLETED");
  std::string text = read_file(log());
  std::regex line_re(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\]   BACKUP SESSION STARTED\n)"
                     R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] SUCCESS \(New File\): )"
                     R"(a\\n\[2024-01-01 00:00:00\] BACKUP SESSION COMPLETED\n)");
  EXPECT_TRUE(std::regex_match(text, line_re)) << text;
  EXPECT_EQ(escape_log_text("tab\tcr\rbell\x07" "del\x7f\xc3\xa9\\"),
            "tab\\tcr\\rbell\\x07del\\x7f\xc3\xa9\\");
}

// A batch holds its thread's lines back until it ends (or grows past its bound) and keeps their
// order; another thread's lines are written at once meanwhile.
TEST_F(CentralLogTest, BatchWritesItsThreadsLinesTogetherInOrder) {
  {
    CentralLogBatch batch;
    append_central_log("first");
    append_central_log("second");
    std::thread([] { append_central_log("other thread"); }).join();
    EXPECT_EQ(read_file(log()).find("first"), std::string::npos);
    EXPECT_NE(read_file(log()).find("other thread"), std::string::npos);
  }
  const std::string text = read_file(log());
  const auto first = text.find("] first\n");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_LT(first, text.find("] second\n"));

  // Past its byte bound a batch writes without waiting for its end.
  CentralLogBatch batch;
  const std::string long_line(1000, 'y');
  for (int i = 0; i < 80; ++i) append_central_log(long_line);
  EXPECT_GE(read_file(log()).size(), 64u * 1024);
}

TEST_F(CentralLogTest, LinkInPlaceOfTheLogIsNeverFollowed) {
  TempDir other;
  const auto target = other.write("victim.txt", "keep");
  std::filesystem::create_symlink(target, log());
  append_central_log("line");
  EXPECT_EQ(read_file(target), "keep");
}

TEST_F(CentralLogTest, OverTheBoundCutsToWholeLinesOfTheLastTail) {
  const std::string before = write_lines(1'048'000);
  const std::string message(600 - kStampBytes, 'm');
  append_central_log(message);

  std::string tail = before.substr(before.size() - 786'432);
  tail = tail.substr(tail.find('\n') + 1);
  std::string after = read_file(log());
  ASSERT_EQ(after.size(), tail.size() + 600);
  EXPECT_EQ(after.substr(0, tail.size()), tail);
  EXPECT_EQ(after.substr(after.size() - message.size() - 1), message + "\n");
}

// A run's lines never wait for a cut of the file: it grows while a batch lives, and is cut when
// the outermost batch writes its last lines.
TEST_F(CentralLogTest, BatchCutsOnlyWhenItEnds) {
  write_lines(1'048'000);
  {
    CentralLogBatch outer;
    {
      CentralLogBatch inner;
      for (int i = 0; i < 80; ++i) append_central_log(std::string(1000, 'y'));
    }
    EXPECT_GT(std::filesystem::file_size(log()), 1'048'576u);
    append_central_log("last");
  }
  const std::string after = read_file(log());
  EXPECT_LE(after.size(), 786'432u + 1024);
  EXPECT_TRUE(after.ends_with("] last\n")) << after.substr(after.size() - 40);
}

TEST_F(CentralLogTest, ExactlyAtTheBoundDoesNotCut) {
  const std::string before = write_lines(1'048'000);
  append_central_log(std::string(576 - kStampBytes, 'm'));
  std::string after = read_file(log());
  EXPECT_EQ(after.size(), 1'048'576u);
  EXPECT_EQ(after.substr(0, before.size()), before);
}

TEST_F(CentralLogTest, TailWithoutLineFeedIsKeptWhole) {
  const std::string before(1'048'000, 'z');
  dir_.write("kelVORANT_Central.log", before);
  append_central_log(std::string(600 - kStampBytes, 'm'));
  std::string after = read_file(log());
  EXPECT_EQ(after.size(), 786'432u + 600);
  EXPECT_EQ(after.substr(0, 786'432), std::string(786'432, 'z'));
}

TEST_F(CentralLogTest, HugeLineOverSmallFileLeavesFileUncut) {
  const std::string before = write_lines(700'000);
  append_central_log(std::string(400'000, 'm'));
  std::string after = read_file(log());
  EXPECT_EQ(after.size(), 700'000u + 400'000 + kStampBytes);
  EXPECT_EQ(after.substr(0, before.size()), before);
}

TEST_F(CentralLogTest, MissingFolderLosesTheLineSilently) {
  set_central_log_folder(dir_.path() / "no" / "such");
  append_central_log("lost");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "no"));
}

TEST_F(CentralLogTest, ConcurrentAppendersLoseNoLine) {
  constexpr int kPerThread = 10'000;
  auto writer = [](char tag) {
    for (int i = 0; i < kPerThread; ++i)
      append_central_log(std::string(1, tag) + std::to_string(i));
  };
  std::thread a(writer, 'a');
  std::thread b(writer, 'b');
  a.join();
  b.join();

  std::istringstream in(read_file(log()));
  std::vector<int> next(2, 0);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    ASSERT_GT(line.size(), kStampBytes - 1) << line;
    std::string msg = line.substr(kStampBytes - 1);
    int who = msg[0] == 'a' ? 0 : 1;
    // Each writer's lines arrive whole and in its own order.
    EXPECT_EQ(msg.substr(1), std::to_string(next[who]++)) << line;
  }
  EXPECT_EQ(lines, 2 * kPerThread);
  EXPECT_EQ(next[0], kPerThread);
  EXPECT_EQ(next[1], kPerThread);
}

}  // namespace
}  // namespace kel
