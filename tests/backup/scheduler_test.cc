/*
 * Follows a backup schedule from the user's choice to one marked line in the crontab. The first
 * tests take the steps one at a time: reading the day and time, choosing the kind of schedule,
 * building the cron line and exchanging it within the table's text. The last group runs
 * apply_schedule_settings as a whole against a shell script that takes the place of crontab on
 * PATH, so the real table is not touched. Throughout, lines that do not end in the marker belong
 * to the user and have to survive unchanged.
 */
#include "backup/scheduler.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "backup/crontab.h"
#include "platform/paths.h"
#include "shared/central_log.h"
#include "shared/event_sink.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace kel::backup {
namespace {

namespace fs = std::filesystem;
using kel::testing::read_file;

TEST(ScheduleMonthDay, ClampsAndDefaults) {
  // Days are held within 1 to 31, and text that is not a number gives 1. A number too large to
  // read counts as unreadable, so 99999999999 gives 1 while 45 gives 31.
  const std::pair<const char*, const char*> cases[] = {
      {"Monthly", "1"},    {"Monthly:0", "1"},           {"Monthly:abc", "1"}, {"Monthly:45", "31"},
      {"monthly: 7", "7"}, {"Monthly:15", "15"},         {"Monthly:+9", "9"},  {"Monthly:-3", "1"},
      {"Monthly:", "1"},   {"Monthly:99999999999", "1"}, {"Monthly:3:4", "1"}, {"Monthly:007", "7"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(parse_schedule_month_day(in), want) << in;
}

TEST(ScheduleTime, ClampsAndDefaults) {
  // Hour and minute are read separately, each with its own default of 10 and 0, so "x:30" keeps
  // its minutes and "7:x" its hour. Values that can be read are clamped, as 24:70 becomes 23:59. A
  // leading space makes a part unreadable here, unlike in the month day: " 9:30" gives 10:30. A
  // third part is ignored.
  const std::pair<const char*, const char*> cases[] = {
      {"", "10:00"},      {"9:5", "09:05"},   {"24:70", "23:59"}, {" 9:30", "10:30"},
      {"+9:30", "09:30"}, {"07:05", "07:05"}, {"7", "07:00"},     {"7:x", "07:00"},
      {"x:30", "10:30"},  {"1:2:3", "01:02"}, {"12: 5", "12:00"}, {"99999999999:1", "10:01"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(format_schedule_time(in), want) << "'" << in << "'";
}

TEST(DecideSchedule, KindsDaysAndDescriptions) {
  struct Case {
    const char* scheduler;
    const char* time;
    ScheduleKind kind;
    const char* day;
    const char* description;
  };
  // Names match whatever their case and outer spaces. Daily and weekly descriptions keep the
  // trimmed spelling that was given, while monthly ones are built from the day that was read.
  // Anything starting with "monthly" is monthly, and an unknown word such as "Hourly" or
  // "Monday:3" falls back to daily.
  const Case cases[] = {
      {"Daily", "08:00", ScheduleKind::daily, "", "Daily at 08:00"},
      {"Monday", "07:05", ScheduleKind::weekly, "MON", "Monday at 07:05"},
      {"  tuesday ", "1:2", ScheduleKind::weekly, "TUE", "tuesday at 01:02"},
      {"WEDNESDAY", "", ScheduleKind::weekly, "WED", "WEDNESDAY at 10:00"},
      {"Thursday", "9:5", ScheduleKind::weekly, "THU", "Thursday at 09:05"},
      {"Friday", "9:5", ScheduleKind::weekly, "FRI", "Friday at 09:05"},
      {"Saturday", "9:5", ScheduleKind::weekly, "SAT", "Saturday at 09:05"},
      {"Sunday", "9:5", ScheduleKind::weekly, "SUN", "Sunday at 09:05"},
      {"Weekly", "22:15", ScheduleKind::weekly, "SUN", "Weekly at 22:15"},
      {"Monthly:15", "21:30", ScheduleKind::monthly, "15", "Monthly day 15 at 21:30"},
      {"monthlyish", "21:30", ScheduleKind::monthly, "1", "Monthly day 1 at 21:30"},
      {"Hourly", "06:00", ScheduleKind::daily, "", "Hourly at 06:00"},
      {"Monday:3", "06:00", ScheduleKind::daily, "", "Monday:3 at 06:00"},
  };
  for (const auto& c : cases) {
    auto spec = decide_schedule(c.scheduler, c.time);
    ASSERT_TRUE(spec.has_value()) << c.scheduler;
    EXPECT_EQ(spec->kind, c.kind) << c.scheduler;
    EXPECT_EQ(spec->day, c.day) << c.scheduler;
    EXPECT_EQ(spec->description, c.description) << c.scheduler;
  }
  // No value means that scheduling is off, which differs from an unknown word, since that still
  // yields a daily schedule.
  for (const char* off : {"", "   ", "Not Set", "not set", " NOT SET "}) {
    EXPECT_FALSE(decide_schedule(off, "10:00").has_value()) << "'" << off << "'";
  }
}

TEST(ScheduleCronLine, FieldsAndQuoting) {
  struct Case {
    const char* scheduler;
    const char* time;
    const char* exe;
    const char* want;
  };
  // The fields are minute, hour, day of month, month and day of week, without leading zeros: 08:30
  // gives "30 8". Sunday is 0 and Saturday 6. In the quoted path, an apostrophe closes the quotes,
  // adds an escaped apostrophe and opens them again, while $(x) stays plain text between the
  // quotes.
  const Case cases[] = {
      {"Daily", "08:30", "/opt/kel/kelvorant", "30 8 * * * '/opt/kel/kelvorant' --auto-widget"},
      {"Monday", "07:05", "/opt/kel/kelvorant", "5 7 * * 1 '/opt/kel/kelvorant' --auto-widget"},
      {"Weekly", "07:05", "/k", "5 7 * * 0 '/k' --auto-widget"},
      {"Saturday", "23:59", "/k", "59 23 * * 6 '/k' --auto-widget"},
      {"Monthly:15", "21:30", "/k", "30 21 15 * * '/k' --auto-widget"},
      // The shell must see one word, and cron must not turn "%" into a line break.
      {"Daily", "00:00", "/it's 100% $(x)/kelvorant",
       "0 0 * * * '/it'\\''s 100\\% $(x)/kelvorant' --auto-widget"},
  };
  for (const auto& c : cases) {
    auto line = schedule_cron_line(*decide_schedule(c.scheduler, c.time), c.exe);
    ASSERT_TRUE(line.ok()) << line.error();
    EXPECT_EQ(*line, c.want);
  }
  // A line break would split the entry in two whatever the quoting, so such a path is an error.
  EXPECT_FALSE(schedule_cron_line(*decide_schedule("Daily", ""), "/a\nb/kelvorant").ok());
}

TEST(ReplaceMarkedLine, KeepsOtherLinesExactly) {
  const std::string marker(kSchedulerMarker);
  struct Case {
    const char* name;
    std::string before;
    // No value means remove the marked line and add nothing.
    std::optional<std::string> line;
    std::string after;
  };
  // The new line goes to the end even if the old one stood between others: a, old, b becomes a, b,
  // new. A missing final line break is added first, or the new entry would run into the user's
  // last line. Spaces after the marker do not stop a line from counting as ours.
  const Case cases[] = {
      {"empty, add", "", "1 2 * * * x", "1 2 * * * x " + marker + "\n"},
      {"empty, remove", "", std::nullopt, ""},
      {"user lines kept", "# mine\n0 1 * * * backup.sh  \n\nMAILTO=a\n", "1 2 * * * x",
       "# mine\n0 1 * * * backup.sh  \n\nMAILTO=a\n1 2 * * * x " + marker + "\n"},
      {"replaced in place of the old one", "a\n5 5 * * * old " + marker + "\nb\n", "1 2 * * * x",
       "a\nb\n1 2 * * * x " + marker + "\n"},
      {"every marked line goes",
       "5 5 * * * old " + marker + "\na\n6 6 * * * old " + marker + "  \n", std::nullopt, "a\n"},
      {"no final line break", "a\nb", "1 2 * * * x", "a\nb\n1 2 * * * x " + marker + "\n"},
      {"marker elsewhere in a line is the user's", "x # kelVORANT Scheduler y\n", std::nullopt,
       "x # kelVORANT Scheduler y\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replace_marked_line(c.before, c.line), c.after) << c.name;
  }
  // The marker and the space before it are cut off, which gives back the text that was handed to
  // replace_marked_line.
  EXPECT_EQ(find_marked_line("a\n1 2 * * * x " + marker + "\n"), "1 2 * * * x");
  EXPECT_EQ(find_marked_line("a\n"), std::nullopt);
}

// A stand-in for the crontab program that keeps the table in a file beside itself.
class FakeCrontab {
 public:
  FakeCrontab() {
    // With -l the script prints the table, or fails as crontab does when the user has none. With -
    // it stores standard input as the new table and adds a line to the writes file.
    script_ = dir_.write("bin/crontab", R"(#!/bin/sh
here=$(dirname "$0")
store="$here/table"
[ -f "$here/refuse" ] && { echo "  crontab: not allowed to use this program  " >&2; exit 1; }
case "$1" in
  -l) if [ -f "$store" ]; then cat "$store"; else echo "no crontab for tester" >&2; exit 1; fi ;;
  -) cat > "$store.new" && mv "$store.new" "$store"; echo write >> "$here/writes" ;;
  *) echo "usage" >&2; exit 2 ;;
esac
)");
    // Without the execute permission the search along PATH would not run the script.
    fs::permissions(script_, fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    // The old PATH stays behind the script's folder, because the script itself needs dirname, cat
    // and mv.
    env_.set("PATH", (dir_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
  }

  // Writes the file directly, past the script, so preparing a table does not add to writes().
  void set_table(const std::string& text) const { dir_.write("bin/table", text); }
  std::string table() const { return read_file(dir_ / "bin/table"); }
  bool has_table() const { return fs::exists(dir_ / "bin/table"); }
  // Counts stored tables, which tells an untouched table from one rewritten with the same text.
  int writes() const {
    auto text = read_file(dir_ / "bin/writes");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  // The script only looks for the file's presence, and then refuses reading as well as writing.
  void refuse() const { dir_.write("bin/refuse", ""); }
  void remove_program() const { fs::remove(script_); }

 private:
  kel::testing::TempDir dir_;
  kel::testing::EnvGuard env_;
  fs::path script_;
};

class SchedulerCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // The line carries the configuring session's display; these tests start without one.
    display_env_.unset("DISPLAY");
    display_env_.unset("XAUTHORITY");
    events_ = std::make_shared<RecordingEventSink>();
    set_event_sink(events_);
    set_central_log_folder(log_dir_.path());
  }
  void TearDown() override {
    set_event_sink(nullptr);
    set_central_log_folder({});
  }
  std::string log() const { return read_file(central_log_path()); }

  // The expected program is the running test binary. Its path is put in without escaping, so this
  // holds for paths without an apostrophe or percent sign.
  std::string expected_line(const std::string& cron_fields) const {
    return cron_fields + " '" + platform::executable_path().string() +
           "' --auto-widget " + std::string(kSchedulerMarker) + "\n";
  }

  kel::testing::TempDir log_dir_;
  kel::testing::EnvGuard display_env_;
  std::shared_ptr<RecordingEventSink> events_;
  // Built together with the fixture, before SetUp runs, so PATH already leads to the script when a
  // test begins.
  FakeCrontab crontab_;
};

TEST_F(SchedulerCommand, ScheduledFromADesktopTheLineCarriesItsDisplay) {
  display_env_.set("DISPLAY", ":0");
  // Contains an apostrophe and a percent sign to show that these values get the same quoting as
  // the program's path.
  display_env_.set("XAUTHORITY", "/home/u/it's 100%/.Xauthority");
  ASSERT_TRUE(apply_schedule_settings("Daily", "08:30").ok());
  EXPECT_EQ(crontab_.table(),
            "30 8 * * * DISPLAY=':0' XAUTHORITY='/home/u/it'\\''s 100\\%/.Xauthority' '" +
                platform::executable_path().string() + "' --auto-widget " +
                std::string(kSchedulerMarker) + "\n");

  // Only what is set and fits on the line goes in.
  display_env_.set("DISPLAY", ":1");
  display_env_.set("XAUTHORITY", "");
  // An empty XAUTHORITY counts as not set, so the line has no assignment for it. The second call
  // also replaces the line with the old display.
  ASSERT_TRUE(apply_schedule_settings("Daily", "08:30").ok());
  EXPECT_EQ(crontab_.table(), "30 8 * * * DISPLAY=':1' '" +
                                  platform::executable_path().string() +
                                  "' --auto-widget " + std::string(kSchedulerMarker) + "\n");
  // A value with a line break cannot stand in a crontab line, so it is left out. XAUTHORITY is
  // still empty, and nothing remains.
  display_env_.set("DISPLAY", "bad\nvalue");
  EXPECT_TRUE(desktop_display_environment().empty());
}

TEST_F(SchedulerCommand, WeeklyLineJoinsTheUsersLinesAndASecondCallReplacesIt) {
  const std::string mine = "MAILTO=me\n# nightly\n30 2 * * * /home/u/sync.sh\n";
  crontab_.set_table(mine);

  auto first = apply_schedule_settings("Monday", "07:05");
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, "Scheduler registered (crontab): Monday at 07:05");
  EXPECT_EQ(crontab_.table(), mine + expected_line("5 7 * * 1"));

  auto second = apply_schedule_settings("Monthly:15", "21:30");
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*second, "Scheduler registered (crontab): Monthly day 15 at 21:30");
  // The kind of schedule changed from weekly to monthly, yet there is still one line of ours: the
  // marker identifies it, not its fields.
  EXPECT_EQ(crontab_.table(), mine + expected_line("30 21 15 * *"));

  auto console = events_->payloads_of("console_log");
  ASSERT_EQ(console.size(), 2u);
  EXPECT_EQ(console[1], "Scheduler registered (crontab): Monthly day 15 at 21:30");
}

TEST_F(SchedulerCommand, NotSetRemovesOnlyOurLine) {
  crontab_.set_table("0 1 * * * mine\n");
  ASSERT_TRUE(apply_schedule_settings("Daily", "10:00").ok());
  auto off = apply_schedule_settings(" not SET ", "10:00");
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(*off, "Scheduler disabled (crontab).");
  // Scheduling and then disabling brings back exactly the table from before.
  EXPECT_EQ(crontab_.table(), "0 1 * * * mine\n");
  EXPECT_EQ(events_->payloads_of("console_log").back(), "Scheduler disabled (crontab).");
  EXPECT_NE(log().find("] TASK SCHEDULER: Scheduler disabled (crontab).\n"), std::string::npos);
}

TEST_F(SchedulerCommand, DisablingWithoutACrontabWritesNothing) {
  // The script answers -l with an error because there is no table. That has to be taken as an
  // empty table, and with nothing to remove there is nothing to write.
  auto off = apply_schedule_settings("", "");
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(crontab_.has_table());
  EXPECT_EQ(crontab_.writes(), 0);
}

TEST_F(SchedulerCommand, SameScheduleTwiceWritesOnce) {
  ASSERT_TRUE(apply_schedule_settings("Daily", "10:00").ok());
  // The different spelling leads to the same cron line, so the table already holds it and is not
  // stored again.
  ASSERT_TRUE(apply_schedule_settings("daily", "10:00").ok());
  EXPECT_EQ(crontab_.writes(), 1);
}

TEST_F(SchedulerCommand, RefusalGivesCrontabsTrimmedErrorAndNoConsoleLine) {
  crontab_.set_table("0 1 * * * mine\n");
  crontab_.refuse();
  auto r = apply_schedule_settings("Daily", "10:00");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "crontab: not allowed to use this program");
  // Success is announced only once the table has been stored, so a refusal leaves both the console
  // and the central log empty.
  EXPECT_TRUE(events_->payloads_of("console_log").empty());
  EXPECT_EQ(log(), "");
  EXPECT_EQ(crontab_.table(), "0 1 * * * mine\n");
}

TEST_F(SchedulerCommand, MissingCrontabProgramIsAClearErrorButDisablingStillSucceeds) {
  kel::testing::EnvGuard env;
  // This folder holds no programs, so the fixture's script cannot be found either.
  env.set("PATH", "/nonexistent-kel-bin");
  auto r = apply_schedule_settings("Daily", "10:00");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The crontab program was not found. Install cron to schedule backups.");
  // With no crontab program to ask, turning the schedule off counts as done, whereas setting one
  // has to report the failure.
  EXPECT_TRUE(apply_schedule_settings("Not Set", "").ok());
}

}  // namespace
}  // namespace kel::backup
