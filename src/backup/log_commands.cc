/*
 * Reads the central log for two page commands: one opens the log in a program, the other answers
 * the last completion text found for each task. The reader loads the whole file, checks it as
 * UTF-8, then walks it line by line into a map that the second command turns into JSON pairs. No
 * parsed state is kept, so each call reads the log afresh.
 */
#include "backup/log_commands.h"

#include <re2/re2.h>

#include <charconv>
#include <string_view>
#include <system_error>

#include "commands/open_with_shell.h"
#include "platform/file_io.h"
#include "shared/central_log.h"
#include "shared/console_log.h"
#include "shared/utf8.h"

namespace kel::backup {
namespace {

const re2::RE2& completion_regex() {
  // Built once, on first use. The greedy last group takes the rest of the line, trailing blanks
  // included, which is why the caller trims it.
  static const re2::RE2 re(R"(Task\s+(\d+)\s+completed\s+on\s+(.+))");
  return re;
}

std::string_view trim_blanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

// Looks at the entry itself and does not follow a link, so a dangling link still counts as
// present. A status that cannot be obtained counts as absent.
bool exists_at(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

}  // namespace

Result<std::map<std::uint64_t, std::string>> read_last_completed_timestamps(
    const std::filesystem::path& log) {
  std::map<std::uint64_t, std::string> table;
  if (!exists_at(log)) return table;
  std::string content;
  if (std::error_code ec = platform::read_whole_file(log, content)) return make_error(ec.message());
  if (!is_valid_utf8(content)) return make_error("stream did not contain valid UTF-8");

  std::string_view rest(content);
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    // Each pass drops at least one character, so the loop ends; a last line without a newline is
    // taken whole and empties the rest.
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);

    re2::StringPiece number, text;
    if (!re2::RE2::PartialMatch(line, completion_regex(), &number, &text)) continue;
    std::uint64_t task_number = 0;
    const auto [end, err] =
        std::from_chars(number.data(), number.data() + number.size(), task_number);
    // Task numbers start at 1; a 0 names no task, and a number past 64 bits cannot be one.
    if (err != std::errc{} || end != number.data() + number.size() || task_number == 0) continue;
    // Assignment overwrites, so the later line wins: "Task 2 completed on 10:15 " stores "10:15"
    // under key 1.
    table[task_number - 1] = std::string(trim_blanks(text));
  }
  return table;
}

Result<commands::Json> view_log_file_command() {
  const auto path = central_log_path();
  // File names may hold bytes that are not UTF-8; only the shown text is converted, and the
  // opening below uses the untouched path.
  const std::string shown = to_valid_utf8(path.string());
  if (!exists_at(path)) {
    emit_console_log("No central log records found yet.");
    return commands::Json(shown);
  }
  // A log is text: when its default program cannot start (one that needs a terminal), a text
  // editor or the file manager shows it.
  if (Status opened = commands::open_text_file(path); !opened) return make_error(opened.error());
  emit_console_log("Opened log file: " + shown);
  return commands::Json(shown);
}

Result<commands::Json> get_last_completed_timestamps_command() {
  auto table = read_last_completed_timestamps(central_log_path());
  if (!table) return make_error(table.error());
  commands::Json reply = commands::Json::array();
  for (auto& [index, text] : *table) reply.push_back(commands::Json::array({index, text}));
  return reply;
}

}  // namespace kel::backup
