/*
 * Turns the two schedule settings into a single crontab line and installs or removes it. Control
 * enters at apply_schedule_settings: decide_schedule reads the settings into a ScheduleSpec,
 * schedule_cron_line renders it with the program's path and the display variables, and
 * install_marked_line puts the result in the crontab. Reading the settings is lenient, so an
 * unreadable day or time falls back to a default; errors come only from the program's path or from
 * installing the line.
 */
#include "backup/scheduler.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "backup/crontab.h"
#include "platform/paths.h"
#include "shared/central_log.h"
#include "shared/console_log.h"

namespace kel::backup {
namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

// Changes ASCII letters only, whatever the locale, so the bytes of other UTF-8 characters pass
// through intact.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// An unsigned 32-bit decimal number, optionally with one leading "+"; nothing else may follow.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t value = 0;
  // An unsigned target makes from_chars refuse a minus sign, and it skips no blanks. Overflow sets
  // ec, while "12x" parses but leaves end short of the text's end, so both give no value.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Keeps the start time at a fixed width, which schedule_cron_line relies on when it cuts hour and
// minute out by position.
std::string two_digits(std::uint32_t v) {
  return v < 10 ? "0" + std::to_string(v) : std::to_string(v);
}

// The array index is cron's own weekday number, counted from Sunday as 0, so "WED" gives 3. An
// unknown name gives 0, Sunday.
int cron_weekday(std::string_view day) {
  constexpr std::string_view days[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
  for (int i = 0; i < 7; ++i) {
    if (days[i] == day) return i;
  }
  return 0;
}

// Single quotes for the shell that runs the line; "%" means a line break to cron unless escaped.
std::string shell_quote_for_cron(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quoted text is closed, an escaped
      // quote added and the quoting reopened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else if (c == '%') {
      out += "\\%";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

void report_outcome(const std::string& outcome) {
  append_central_log("TASK SCHEDULER: " + outcome);
  emit_console_log(outcome);
}

}  // namespace

std::string parse_schedule_month_day(std::string_view scheduler) {
  auto colon = scheduler.find(':');
  if (colon == std::string_view::npos) return "1";
  // Everything after the first colon must be the number: "Monthly: 5" gives "5", but "Monthly:5:3"
  // leaves "5:3", which does not parse and gives "1".
  auto day = parse_u32(trim(scheduler.substr(colon + 1)));
  if (!day || *day == 0) return "1";
  return std::to_string(std::min<std::uint32_t>(*day, 31));
}

std::string format_schedule_time(std::string_view time) {
  auto colon = time.find(':');
  // Without a colon the whole text is the hour, so "7" becomes "07:00". A third piece is ignored:
  // "7:5:30" becomes "07:05".
  std::string_view hour_text = time.substr(0, colon);
  std::optional<std::string_view> minute_text;
  if (colon != std::string_view::npos) {
    std::string_view rest = time.substr(colon + 1);
    minute_text = rest.substr(0, rest.find(':'));
  }
  auto hour = parse_u32(hour_text);
  std::uint32_t h = hour ? std::min<std::uint32_t>(*hour, 23) : 10;
  std::uint32_t m = 0;
  if (minute_text) {
    if (auto minute = parse_u32(*minute_text)) m = std::min<std::uint32_t>(*minute, 59);
  }
  return two_digits(h) + ":" + two_digits(m);
}

std::optional<ScheduleSpec> decide_schedule(std::string_view scheduler, std::string_view time) {
  const std::string_view text = trim(scheduler);
  const std::string upper = ascii_upper(text);
  if (upper.empty() || upper == "NOT SET") return std::nullopt;

  ScheduleSpec spec;
  spec.start_time = format_schedule_time(time);
  // A prefix test, because the day may follow the word; the weekday names below must match the
  // whole text.
  if (upper.starts_with("MONTHLY")) {
    spec.kind = ScheduleKind::monthly;
    spec.day = parse_schedule_month_day(text);
    spec.description = "Monthly day " + spec.day + " at " + spec.start_time;
    return spec;
  }
  struct Weekday {
    std::string_view name;
    std::string_view day;
  };
  constexpr Weekday weekdays[] = {{"MONDAY", "MON"},   {"TUESDAY", "TUE"}, {"WEDNESDAY", "WED"},
                                  {"THURSDAY", "THU"}, {"FRIDAY", "FRI"},  {"SATURDAY", "SAT"},
                                  {"SUNDAY", "SUN"},   {"WEEKLY", "SUN"}};
  spec.kind = ScheduleKind::daily;
  for (const auto& w : weekdays) {
    if (upper == w.name) {
      spec.kind = ScheduleKind::weekly;
      spec.day = std::string(w.day);
    }
  }
  spec.description = std::string(text) + " at " + spec.start_time;
  return spec;
}

std::vector<CronAssignment> desktop_display_environment() {
  std::vector<CronAssignment> out;
  for (const char* name : {"DISPLAY", "XAUTHORITY"}) {
    const char* value = std::getenv(name);
    if (!value || !*value) continue;
    // Copied at once, since a later change to the environment may invalidate the pointer getenv
    // returned.
    std::string text(value);
    if (text.find_first_of("\r\n") != std::string::npos) continue;
    out.push_back({name, std::move(text)});
  }
  return out;
}

Result<std::string> schedule_cron_line(const ScheduleSpec& spec,
                                       const std::filesystem::path& executable,
                                       const std::vector<CronAssignment>& environment) {
  const std::string path = executable.string();
  if (path.find_first_of("\r\n") != std::string::npos) {
    return make_error("The program's path cannot be scheduled: it holds a line break.");
  }
  // Needs "HH:MM" as format_schedule_time writes it; a text under three characters makes the
  // second substr throw. Parsing drops the leading zeros, so "07:05" gives hour 7 and minute 5.
  const auto hour = parse_u32(spec.start_time.substr(0, 2)).value_or(10);
  const auto minute = parse_u32(spec.start_time.substr(3, 2)).value_or(0);
  // At most one of the two day fields is narrowed: with both restricted, cron would run on days
  // matching either.
  std::string day_of_month = "*";
  std::string weekday = "*";
  if (spec.kind == ScheduleKind::monthly) day_of_month = spec.day;
  if (spec.kind == ScheduleKind::weekly) weekday = std::to_string(cron_weekday(spec.day));
  std::string assignments;
  for (const auto& a : environment) {
    if (a.value.find_first_of("\r\n") != std::string::npos) continue;
    // The name stays unquoted, because the shell takes a word as an assignment only when its name
    // and "=" are bare.
    assignments += a.name + "=" + shell_quote_for_cron(a.value) + " ";
  }
  // Monthly on day 15 at "07:05" with no environment gives: 5 7 15 * * '/opt/app' --auto-widget
  return std::to_string(minute) + " " + std::to_string(hour) + " " + day_of_month + " * " +
         weekday + " " + assignments + shell_quote_for_cron(path) + " --auto-widget";
}

Result<std::string> apply_schedule_settings(std::string_view scheduler, std::string_view time) {
  auto spec = decide_schedule(scheduler, time);
  if (!spec) {
    // Like removing a task that does not exist, a crontab we cannot reach is no error here.
    (void)install_marked_line(std::nullopt);
    std::string outcome = "Scheduler disabled (crontab).";
    report_outcome(outcome);
    return outcome;
  }
  // The program that runs now, whatever its file is called: a name built from its folder may
  // be another program or none.
  const auto executable = platform::user_program_path();
  // Checked here because schedule_cron_line would quote an empty path as '' without complaint.
  // Both path checks come before the install, so their failure leaves the crontab untouched.
  if (executable.empty()) return make_error("Cannot resolve executable directory");
  auto line = schedule_cron_line(*spec, executable, desktop_display_environment());
  if (!line.ok()) return make_error(line.error());
  if (auto installed = install_marked_line(*line); !installed.ok()) {
    return make_error(installed.error());
  }
  std::string outcome = "Scheduler registered (crontab): " + spec->description;
  report_outcome(outcome);
  return outcome;
}

}  // namespace kel::backup
