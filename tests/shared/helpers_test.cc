/*
 * Checks small shared helpers by what they return or leave behind: the data folder, the console
 * and automatic log lines, the wildcard matcher and the modified-minute conversions. The two log
 * tests follow one pattern, because both helpers write to a target set beforehand: install a sink
 * or folder, log, take the target away again, then look at what arrived. The time tests first
 * convert raw FILETIME words and then read real files whose times are set to known seconds.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "shared/auto_log.h"
#include "shared/central_log.h"
#include "shared/console_log.h"
#include "shared/data_dir.h"
#include "shared/event_sink.h"
#include "shared/modified_minute.h"
#include "shared/wildcard.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace kel {
namespace {

namespace fs = std::filesystem;

TEST(AppDataDir, UsesAppDataElseTheXdgConfigFolderNeverTheCurrentFolder) {
  testing::EnvGuard env;
  env.set("APPDATA", "/srv/appdata");
  EXPECT_EQ(app_data_dir(), fs::path("/srv/appdata/kelVORANT"));

  // The variables are tried in a fixed order, so the one that has just won must be removed before
  // the next one can decide the result.
  env.unset("APPDATA");
  env.set("XDG_CONFIG_HOME", "/srv/xdg");
  EXPECT_EQ(app_data_dir(), fs::path("/srv/xdg/kelVORANT"));

  env.unset("XDG_CONFIG_HOME");
  env.set("HOME", "/home/someone");
  EXPECT_EQ(app_data_dir(), fs::path("/home/someone/.config/kelVORANT"));
  EXPECT_TRUE(app_data_dir().is_absolute());
}

TEST(ConsoleLog, BroadcastsTheLineAsAJsonString) {
  auto sink = std::make_shared<RecordingEventSink>();
  set_event_sink(sink);
  emit_console_log("Profile saved: /tmp/x");
  emit_console_log(std::string("bad \xFF name"));
  // The local pointer still owns the sink after it is uninstalled, so its payloads can be read
  // below.
  set_event_sink(nullptr);
  auto lines = sink->payloads_of("console_log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], nlohmann::json("Profile saved: /tmp/x"));
  // A lone 0xFF byte is not valid UTF-8. It arrives as U+FFFD, bytes EF BF BD, and the text around
  // it is kept.
  EXPECT_EQ(lines[1], nlohmann::json("bad \xEF\xBF\xBD name"));
}

TEST(AutoLog, WritesTheAutoLineToTheCentralLog) {
  testing::TempDir dir;
  set_central_log_folder(dir.path());
  log_auto_message("Starting headless backup");
  set_central_log_folder({});
  std::string text = testing::read_file(dir / "kelVORANT_Central.log");
  EXPECT_NE(text.find("] AUTO: Starting headless backup\n"), std::string::npos) << text;
}

// A pattern has to cover the whole name, and "*" may stand for nothing. For "*ab" against "aab"
// the star must give up a first try at the first "a" and take one byte more.
TEST(WildcardMatch, MatchesBytesCaseSensitively) {
  struct Case {
    const char* pattern;
    std::string name;
    bool match;
  };
  const std::vector<Case> cases = {
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "anything.txt", true},
      {"a*", "a", true},
      {"a*", "abc", true},
      {"a*", "ba", false},
      {"*.tmp", "x.tmp", true},
      {"*.tmp", "x.TMP", false},
      {"*.tmp", "x.tmp.bak", false},
      {"?", "\xC3\xA9", false},  // é takes two bytes
      {"??", "\xC3\xA9", true},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"*a*b*", "xxaxxbxx", true},
      {"*ab", "aab", true},
      {"a**b", "ab", true},
      {"*", "*", true},
      {"a*", "a*", true},
      {"~$*", "~$report.docx", true},
      {"*.*", "noext", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wildcard_match(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
  }
}

TEST(FiletimeToMinutes, CountsWholeMinutesFrom1970) {
  // FILETIME counts 100-nanosecond ticks from 1601. This is the count at the start of 1970, and
  // 600'000'000 ticks make one minute.
  constexpr std::uint64_t kEpoch = 116'444'736'000'000'000ULL;
  auto minutes = [](std::uint64_t v) {
    return filetime_to_minutes(static_cast<std::uint32_t>(v), static_cast<std::uint32_t>(v >> 32));
  };
  EXPECT_EQ(minutes(kEpoch), std::optional<ModifiedMinute>(0));
  EXPECT_EQ(minutes(kEpoch - 1), std::nullopt);
  EXPECT_EQ(minutes(kEpoch + 599'999'999), std::optional<ModifiedMinute>(0));
  EXPECT_EQ(minutes(kEpoch + 600'000'000), std::optional<ModifiedMinute>(1));
  EXPECT_EQ(minutes(0), std::nullopt);
  // The second argument is the high word, so this value has its top bit set and is refused.
  EXPECT_EQ(filetime_to_minutes(0, 0x80000000u), std::nullopt);
  EXPECT_EQ(filetime_to_minutes(0xFFFFFFFFu, 0xFFFFFFFFu), std::nullopt);
  // 2020-01-01 00:00:00 UTC is 1577836800 s.
  EXPECT_EQ(minutes(kEpoch + 1'577'836'800ULL * 10'000'000ULL),
            std::optional<ModifiedMinute>(1'577'836'800 / 60));
}

void set_mtime(const fs::path& p, std::chrono::seconds since_1970) {
  using namespace std::chrono;
  // The epoch of file_clock depends on the implementation, so the seconds are converted from
  // system time.
  fs::last_write_time(p, file_clock::from_sys(sys_seconds(since_1970)));
}

TEST(FileModifiedMinute, RoundsDownAndRefusesTimesBefore1970) {
  testing::TempDir dir;
  auto file = dir.write("a.txt", "x");
  struct Case {
    std::int64_t seconds;
    std::optional<ModifiedMinute> minute;
  };
  // Integer division would turn -1 / 60 into 0, the valid minute of 1970, so times before 1970
  // need a check of their own.
  const std::vector<Case> cases = {
      {0, 0},
      {59, 0},
      {60, 1},
      {1'577'836'859, 26'297'280},
      {-1, std::nullopt},
      {-3600, std::nullopt},
  };
  for (const auto& c : cases) {
    set_mtime(file, std::chrono::seconds(c.seconds));
    EXPECT_EQ(file_modified_minute(file), c.minute) << c.seconds;
    EXPECT_EQ(modified_minute_or_zero(file), c.minute.value_or(0)) << c.seconds;
  }
  EXPECT_EQ(file_modified_minute(dir / "missing"), std::nullopt);
  EXPECT_EQ(modified_minute_or_zero(dir / "missing"), 0u);

  set_mtime(file, std::chrono::seconds(6000));
  fs::create_symlink(file, dir / "link");
  // The link was made just now, so 100, from 6000 / 60, can only be the time of its target.
  EXPECT_EQ(file_modified_minute(dir / "link"), std::optional<ModifiedMinute>(100));
}

}  // namespace
}  // namespace kel
