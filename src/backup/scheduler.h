#pragma once
// The unattended run at a fixed time: one marked line of the user's crontab (backup/crontab.h)
// that starts this program with --auto-widget daily, weekly on one weekday, or monthly on one day
// of the month, following the profile's `scheduler` and `time` settings.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/result.h"

namespace kel::backup {

// The day of month of a "Monthly:{day}" setting as decimal text: the text after the first ":",
// trimmed, read as an unsigned number (a leading "+" accepted); "1" when there is no ":", when it
// does not parse or is 0; "31" above 31.
std::string parse_schedule_month_day(std::string_view scheduler);

// The start time "HH:MM" of a "{hour}:{minute}" setting, the pieces not trimmed: the hour capped
// at 23 and 10 when it does not parse, the minute capped at 59 and 0 when missing or unparsable.
std::string format_schedule_time(std::string_view time);

enum class ScheduleKind { daily, weekly, monthly };

struct ScheduleSpec {
  ScheduleKind kind = ScheduleKind::daily;
  // Weekly: "MON" ... "SUN"; monthly: the day of month; daily: empty.
  std::string day;
  std::string start_time;  // "HH:MM"
  // How the reply names it: "{setting} at {time}" or "Monthly day {day} at {time}".
  std::string description;
};

// The schedule a `scheduler` setting asks for (any letter case; a weekday name, Daily, Weekly,
// Monthly[:day], anything else daily); none when it is blank or "Not Set".
std::optional<ScheduleSpec> decide_schedule(std::string_view scheduler, std::string_view time);

// An environment assignment put before the program on the crontab line.
struct CronAssignment {
  std::string name;
  std::string value;
};

// The crontab line, without its marker, that starts `executable` with --auto-widget on `spec`'s
// schedule, with `environment` assigned for that one command. Paths and values are quoted for the
// shell cron hands the line to. Fails for a path holding a line break, which a crontab line
// cannot carry.
Result<std::string> schedule_cron_line(const ScheduleSpec& spec,
                                       const std::filesystem::path& executable,
                                       const std::vector<CronAssignment>& environment = {});

// cron starts its commands without the desktop's display, so a scheduled widget could never be
// shown: DISPLAY and XAUTHORITY of the configuring session, those that are set, non-empty and on
// one line.
std::vector<CronAssignment> desktop_display_environment();

// Brings the marked crontab line in line with the two settings and returns the outcome text
// ("Scheduler disabled (crontab)." or "Scheduler registered (crontab): {description}").
// Removing a line never fails the call. On success the outcome goes to the central log and the
// console; a failure writes neither.
Result<std::string> apply_schedule_settings(std::string_view scheduler, std::string_view time);

}  // namespace kel::backup
