/*
 * Edits the user's crontab as text and leaves reading and storing it to the crontab program. An
 * install reads the whole table, derives the wanted text from it and pipes that back only if the
 * two differ. Both runs share one time limit, and a failed run is turned into a message in one
 * place. The text helpers start no process, so they work on any string.
 */
#include "backup/crontab.h"

#include <chrono>
#include <mutex>

#include "platform/process.h"

namespace kel::backup {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kProgram = "crontab";
// crontab answers at once; a hung one must not hold a command task for ever.
constexpr auto kCrontabTimeLimit = 30s;

constexpr std::string_view kMissingProgram =
    "The crontab program was not found. Install cron to schedule backups.";

std::string_view trim_trailing_blanks(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

// The marker counts only at the end of a line, trailing blanks aside. The size test must come
// first: on a shorter line the subtraction would wrap and substr would throw.
bool is_marked(std::string_view line) {
  std::string_view body = trim_trailing_blanks(line);
  return body.size() >= kSchedulerMarker.size() &&
         body.substr(body.size() - kSchedulerMarker.size()) == kSchedulerMarker;
}

// Calls `fn` with each line of `text` (without its line break).
template <class F>
void for_each_line(std::string_view text, F fn) {
  // "a\n\nb" gives "a", "" and "b", while "a\n" gives just "a", so a final line break adds no
  // empty line.
  while (!text.empty()) {
    auto end = text.find('\n');
    if (end == std::string_view::npos) {
      fn(text);
      return;
    }
    fn(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
}

platform::ProcessResult run_crontab(std::vector<std::string> args,
                                    std::optional<std::string> input = std::nullopt) {
  return platform::run_process(
      {std::string(kProgram), std::move(args), std::move(input), kCrontabTimeLimit});
}

std::string failure_text(const platform::ProcessResult& r, std::string_view what) {
  // The order matters: an exit code and error output mean something only once the program has
  // started and ended by itself.
  if (!r.started) return r.not_found ? std::string(kMissingProgram) : r.error;
  if (r.timed_out) return std::string(what) + ": crontab did not finish in time.";
  std::string_view err = trim(r.stderr_text);
  if (err.empty())
    return std::string(what) + ": crontab exited with code " + std::to_string(r.exit_code) + ".";
  return std::string(err);
}

std::mutex& install_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::string replace_marked_line(std::string_view crontab, const std::optional<std::string>& line) {
  std::string out;
  out.reserve(crontab.size() + (line ? line->size() + kSchedulerMarker.size() + 2 : 0));
  for_each_line(crontab, [&](std::string_view l) {
    if (is_marked(l)) return;
    out.append(l);
    // A last line without a line break gains one here, so the appended line cannot run into it.
    out.push_back('\n');
  });
  if (line) {
    out.append(*line);
    out.push_back(' ');
    out.append(kSchedulerMarker);
    out.push_back('\n');
  }
  return out;
}

std::optional<std::string> find_marked_line(std::string_view crontab) {
  std::optional<std::string> found;
  for_each_line(crontab, [&](std::string_view l) {
    // The first marked line wins; later ones are ignored here, though a replacement removes them
    // all.
    if (found || !is_marked(l)) return;
    std::string_view body = trim_trailing_blanks(l);
    body.remove_suffix(kSchedulerMarker.size());
    found = std::string(trim_trailing_blanks(body));
  });
  return found;
}

Result<std::string> read_user_crontab() {
  auto r = run_crontab({"-l"});
  if (r.succeeded()) return std::move(r.stdout_text);
  // Only "no crontab" counts as empty: treating any failure so would let the next write wipe
  // lines we merely failed to read.
  if (r.started && !r.timed_out && r.stderr_text.find("no crontab for") != std::string::npos) {
    return std::string();
  }
  return make_error(failure_text(r, "Cannot read the crontab"));
}

Status install_marked_line(const std::optional<std::string>& line) {
  // With a break inside, only the last piece would carry the marker, and later replacements would
  // leave the other pieces behind.
  if (line && line->find_first_of("\r\n") != std::string::npos) {
    return make_error("A crontab line cannot hold a line break.");
  }
  // Held from the read through the write, since the text written back is built from what was read.
  std::lock_guard lock(install_mutex());
  auto current = read_user_crontab();
  if (!current.ok()) return make_error(current.error());
  std::string wanted = replace_marked_line(*current, line);
  // Removing from an empty crontab ends here, as both texts are empty.
  if (wanted == *current) return ok_status();
  auto r = run_crontab({"-"}, std::move(wanted));
  if (!r.succeeded()) return make_error(failure_text(r, "Cannot write the crontab"));
  return ok_status();
}

}  // namespace kel::backup
