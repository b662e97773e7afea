/*
 * Runs a whole backup session from command-line words and returns an exit code. The words are
 * walked twice with the same steps: first a strict check that refuses incomplete groups, then a
 * lenient parse that fills the configuration. The run then locks the destinations, hands the
 * runnable rows to the task one by one until one fails, gathers results in one summary and writes
 * the failed-files list from it. The locks must outlive the tasks, which get a pointer to them.
 */
#include "backup/headless_run.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <limits>

#include "backup/backup_session.h"
#include "backup/backup_task.h"
#include "backup/destination_lock.h"
#include "backup/exclusions.h"
#include "backup/failed_files_list.h"
#include "backup/progress_sinks.h"
#include "shared/auto_log.h"
#include "shared/central_log.h"
#include "shared/local_time.h"
#include "shared/run_state.h"

namespace kel::backup {
namespace {

constexpr std::string_view kLongDate = "%A, %B %d, %Y %I:%M:%S %p";

std::string now_text(std::string_view pattern) {
  return format_local_time(std::chrono::system_clock::now(), pattern);
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string trim(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(kBlanks) - first + 1));
}

}  // namespace

std::optional<std::uint32_t> parse_version_count(const std::string& text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // The limit is tested after each digit, so value is at most 4294967295 before the
    // multiplication and the 64-bit result cannot wrap, however long the text.
    value = value * 10 + std::uint64_t(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

BackupConfig parse_headless_command_line(const std::vector<std::string>& args) {
  BackupConfig config;
  config.max_ver = 3;
  const size_t n = args.size();
  size_t i = 0;
  while (i < n) {
    const std::string& word = args[i];
    if (word == "-MaxVer" || word == "--max-ver") {
      if (i + 1 < n) {
        // The value word is consumed even when it is no number: "-MaxVer abc" gives 3 and the walk
        // goes on after "abc".
        config.max_ver = parse_version_count(args[i + 1]).value_or(3);
        i += 2;
      } else {
        i += 1;
      }
    } else if (word == "-Exclude" || word == "--exclude") {
      if (i + 1 < n) {
        std::vector<std::string> patterns;
        std::string_view rest = args[i + 1];
        while (true) {
          const size_t comma = rest.find(',');
          // With no comma left, comma is npos and substr takes the whole rest, so the last piece
          // is handled before the loop ends. "a, ,b" yields "a" and "b".
          std::string piece = trim(rest.substr(0, comma));
          if (!piece.empty()) patterns.push_back(std::move(piece));
          if (comma == std::string_view::npos) break;
          rest.remove_prefix(comma + 1);
        }
        // Assignment, not appending: a later -Exclude replaces the patterns of an earlier one.
        config.exclude_patterns = std::move(patterns);
        i += 2;
      } else {
        i += 1;
      }
    } else if (word == "-Source" || word == "--source") {
      if (i + 3 < n && (equals_ascii_nocase(args[i + 2], "-Dest") ||
                        equals_ascii_nocase(args[i + 2], "--dest"))) {
        config.backup_paths.push_back(BackupPath{args[i + 1], args[i + 3], true, std::nullopt});
        i += 4;
      } else {
        // Steps over the switch alone, so the words after it are looked at again: "-Source a
        // -Source b -Dest c" still adds the pair b and c.
        i += 1;
      }
    } else {
      i += 1;
    }
  }
  return config;
}

// Steps through complete groups exactly as the parser does, so a value that looks like a switch is
// judged the same way in both; a change to one walk must be made in the other.
Status check_headless_command_line(const std::vector<std::string>& args) {
  const size_t n = args.size();
  bool any_pair = false;
  for (size_t i = 0; i < n; ++i) {
    const std::string& word = args[i];
    if (word == "-MaxVer" || word == "--max-ver") {
      if (i + 1 >= n) return make_error(word + " needs a number");
      if (!parse_version_count(args[i + 1]))
        return make_error(word + " needs a number, not \"" + args[i + 1] + "\"");
      ++i;
    } else if (word == "-Exclude" || word == "--exclude") {
      if (i + 1 >= n) return make_error(word + " needs a list of patterns");
      ++i;
    } else if (word == "-Source" || word == "--source") {
      if (i + 3 >= n || !(equals_ascii_nocase(args[i + 2], "-Dest") ||
                          equals_ascii_nocase(args[i + 2], "--dest")))
        return make_error(word + " needs a path followed by -Dest and a path");
      if (trim(args[i + 1]).empty()) return make_error("The source path is empty");
      if (trim(args[i + 3]).empty()) return make_error("The destination path is empty");
      any_pair = true;
      // Three here and one from the loop header pass the group's four words.
      i += 3;
    } else if (equals_ascii_nocase(word, "-Dest") || equals_ascii_nocase(word, "--dest")) {
      // A complete group has already consumed its own -Dest. This also catches "-source a -Dest
      // b", since the source switch is compared with regard to case and was skipped as an unknown
      // word.
      return make_error(word + " without a -Source before it");
    }
  }
  if (!any_pair) return make_error("No -Source and -Dest pair was given");
  return ok_status();
}

int run_headless_backup(const std::vector<std::string>& args) {
  // A mistyped scheduled command must not pass for a backup that ran.
  if (Status st = check_headless_command_line(args); !st.ok()) {
    append_central_log("AUTO ERROR: " + st.error());
    std::fprintf(stderr, "AUTO ERROR: %s\n", st.error().c_str());
    return 1;
  }
  const BackupConfig config = parse_headless_command_line(args);
  // Zero reads as a valid count, so it gets past the check and is raised to 1 here.
  const std::uint32_t max_ver = config.max_ver == 0 ? 1 : config.max_ver;
  const ExclusionList exclusions = build_exclusion_list(config.exclude_patterns);
  const std::uint64_t rows = config.backup_paths.size();

  // Taken before any row runs; a failure returns here with the earlier failed-files list
  // untouched.
  auto locks = lock_destinations(destinations_to_lock(config));
  if (!locks.ok()) {
    append_central_log("AUTO ERROR: " + locks.error());
    std::fprintf(stderr, "AUTO ERROR: %s\n", locks.error().c_str());
    return 1;
  }
  BackupSummary summary;

  append_central_log("BACKUP SESSION STARTED");
  log_auto_message("Backup started at: " + now_text("%Y-%m-%d %H:%M:%S"));
  AutoRunProgressSink sink;
  for (std::uint64_t k = 0; k < rows; ++k) {
    const BackupPath& row = config.backup_paths[k];
    // A skipped row keeps its number: if the second of three is not runnable, the log goes from
    // [1/3] to [3/3].
    if (!is_runnable_row(row)) continue;
    log_auto_message(std::string(40, '-'));
    log_auto_message(fmt::format("JOB PIPELINE ACTIVE [{}/{}]: [SRC] {} -> [DST] {}", k + 1, rows,
                                 row.source, row.destination));
    log_auto_message(fmt::format("Task {} started on {}", k + 1, now_text(kLongDate)));
    append_central_log(fmt::format("Task {} started on {}", k + 1, now_text(kLongDate)));
    begin_backup_transfer(k, row.source, row.destination);
    BackupTaskSpec spec{row.source, row.destination, exclusions,   k,
                        max_ver,    sink,            std::nullopt, &locks.value()};
    auto result = run_backup_task(spec);
    // Called before the result is looked at, so the transfer is ended on the failure path too.
    end_backup_transfer();
    if (!result.ok()) {
      // The failures of the tasks that ran are kept although the session ends here.
      if (auto st = write_failed_files_csv(summary.failed_items); !st.ok())
        append_central_log("Could not save failed-file list: " + st.error());
      append_central_log("AUTO ERROR: " + result.error());
      std::fprintf(stderr, "AUTO ERROR: %s\n", result.error().c_str());
      return 1;
    }
    add_task_stats(summary, std::move(result).value(), k);
    log_auto_message(fmt::format("Task {} completed on {}", k + 1, now_text(kLongDate)));
    append_central_log(fmt::format("Task {} completed on {}", k + 1, now_text(kLongDate)));
  }
  log_auto_message("=== ALL JOBS COMPLETED ====");
  append_central_log("BACKUP SESSION COMPLETED");
  // The central log is trimmed as it grows: the list keeps which files failed and why.
  if (auto st = write_failed_files_csv(summary.failed_items); !st.ok())
    append_central_log("Could not save failed-file list: " + st.error());
  append_central_log(fmt::format("AUTO: {} copied, {} versions, {} failed.", summary.success_count,
                                 summary.version_created_count, summary.fail_count));
  // Failed copies show in the log line and the list; they do not change the exit code.
  return 0;
}

}  // namespace kel::backup
