/*
 * Checks the LAN log by writing entries and comparing the whole file, or its decisive parts, with
 * what is expected. The fixture points APPDATA into a temporary folder, so the log path is worked
 * out from there. The first tests cover the record format and its fallback, the later ones the cut
 * that keeps the file from growing without end.
 */
#include "shared/lan_log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace kel {
namespace {

using testing::read_file;

class LanLogTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("APPDATA", (dir_ / "appdata").string()); }
  std::filesystem::path log() const { return dir_ / "appdata" / "kelVORANT" / "kelVORANT_LAN.log"; }

  std::string write_log(std::string content) const {
    dir_.write("appdata/kelVORANT/kelVORANT_LAN.log", content);
    return content;
  }
  // Gives exactly size bytes in lines of 80, the last one shorter if needed. The loop runs only
  // while a byte is missing, so the subtraction cannot wrap below zero.
  static std::string lines_of(size_t size) {
    std::string content;
    while (content.size() < size)
      content += std::string(std::min<size_t>(79, size - content.size() - 1), 'x') + "\n";
    return content;
  }

  testing::TempDir dir_;
  testing::EnvGuard env_;
};

TEST_F(LanLogTest, EntryIsTaggedStampedJsonInANewDataFolder) {
  EXPECT_EQ(lan_log_path(), log());
  LoggerContext ctx;
  ctx.protocol = "webdav";
  ctx.metadata["status"] = "403";
  lan_log(LogLevel::Warning, "denied", ctx);
  lan_log_info("up", {});
  // Context fields that were not set are written as null, while empty metadata stays an object.
  const std::regex expected(
      R"(\[WARN\] \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )"
      R"(\{"level":"Warning","message":"denied","context":\{"task_id":null,"trace_id":null,)"
      R"("protocol":"webdav","path":null,"metadata":\{"status":"403"\}\}\}\n)"
      R"(\[INFO\] \S+ \S+ \{"level":"Info","message":"up","context":\{"task_id":null,)"
      R"("trace_id":null,"protocol":null,"path":null,"metadata":\{\}\}\}\n)");
  const std::string text = read_file(log());
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

// Invalid UTF-8 cannot be dumped as JSON, so a fixed record takes the place of the message, still
// behind its level tag.
TEST_F(LanLogTest, UnserialisableRecordFallsBackToLogError) {
  lan_log_error(std::string("bad \xff byte"), {});
  const std::string text = read_file(log());
  EXPECT_NE(text.find(R"({"level":"error","message":"log_error","context":{}})"), std::string::npos)
      << text;
  EXPECT_EQ(text.rfind("[ERROR] ", 0), 0u);
}

TEST_F(LanLogTest, ReachingTwoMebibytesCutsToWholeLinesOfTheLastMebibyte) {
  const std::string before = write_log(lines_of(2'000'000));
  // 2'000'000 + 97'152 is exactly 2'097'152. The tag and the line feed do not count towards the
  // threshold.
  const std::string line(97'152, 'n');
  append_lan_log(LogLevel::Info, line);
  std::string tail = before.substr(before.size() - 1'048'576);
  // The last mebibyte starts 64 bytes into an 80-byte line, so the remaining 16 bytes are dropped
  // up to and including the line feed.
  tail = tail.substr(tail.find('\n') + 1);
  EXPECT_EQ(read_file(log()), tail + "[INFO] " + line + "\n");
}

TEST_F(LanLogTest, JustBelowTheThresholdAppendsOnly) {
  const std::string before = write_log(lines_of(2'000'000));
  const std::string line(97'151, 'n');
  append_lan_log(LogLevel::Info, line);
  EXPECT_EQ(read_file(log()), before + "[INFO] " + line + "\n");
}

TEST_F(LanLogTest, SmallFileIsNotCutEvenForAHugeLine) {
  const std::string before = write_log(lines_of(900'000));
  // The sum passes two mebibytes, but the file holds less than the one mebibyte that a cut would
  // keep.
  const std::string line(1'300'000, 'n');
  append_lan_log(LogLevel::Error, line);
  EXPECT_EQ(read_file(log()), before + "[ERROR] " + line + "\n");
}

TEST_F(LanLogTest, TailWithoutLineFeedIsKeptWhole) {
  write_log(std::string(2'000'000, 'z'));
  append_lan_log(LogLevel::Info, std::string(100'000, 'n'));
  const std::string text = read_file(log());
  // The 7 is the length of "[INFO] " and the 1 is the line feed at the end.
  EXPECT_EQ(text.size(), 1'048'576u + 7 + 100'000 + 1);
  EXPECT_EQ(text.substr(0, 1'048'576), std::string(1'048'576, 'z'));
}

}  // namespace
}  // namespace kel
