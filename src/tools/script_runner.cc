/*
 * Runs a script process and turns its output into events. Standard output lines reach the line
 * handler while the process runs, and standard error lines go through the same handler once it has
 * ended. The handler trims, drops noise, then emits either a step event or a console line. Only
 * the exit code decides success, so text on standard error alone is not a failure.
 */
#include "tools/script_runner.h"

#include <array>
#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "shared/console_log.h"
#include "shared/event_sink.h"
#include "shared/utf8.h"
#include "tools/text_lines.h"

namespace kel::tools {
namespace {

constexpr std::string_view kMarkerPrefix = "__KEL_STEP__|";

// Covers just the ASCII blanks, so the result does not depend on the locale and bytes of
// multi-byte characters are left alone.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Expects a trimmed line. The first group must equal the whole line in any letter case, so "NET"
// alone is dropped but "Net adapter reset" is kept. The second group matches only the start and is
// case-sensitive.
bool is_noise(std::string_view line) {
  std::string upper = ascii_upper(line);
  for (std::string_view exact :
       {"NET", "TYPE \"REG /?\" FOR USAGE.", "THE SYNTAX OF THIS COMMAND IS:"})
    if (upper == exact) return true;
  static constexpr std::array<std::string_view, 5> kPrefixes = {
      "[ ACCOUNTS | COMPUTER | CONFIG", "HELPMSG | LOCALGROUP | PAUSE", "STATISTICS | STOP | TIME",
      "Invalid Parameters -- try", "ERROR: Invalid syntax."};
  for (auto prefix : kPrefixes)
    if (line.starts_with(prefix)) return true;
  return false;
}

// The state is compared without regard to case. An empty or unknown state becomes "warning", so a
// new state needs a branch here to be shown as anything else.
std::string status_of(std::string_view state) {
  std::string upper = ascii_upper(state);
  if (upper == "START") return "starting";
  if (upper == "SUCCESS") return "success";
  if (upper == "ADMIN") return "admin";
  if (upper == "FAIL") return "fail";
  return "warning";
}

}  // namespace

std::vector<std::string> powershell_arguments(std::string script_text) {
  return {"-NoProfile", "-WindowStyle",        "Hidden", "-ExecutionPolicy", "RemoteSigned",
          "-Command",   std::move(script_text)};
}

// Each character maps to a letter, digit or "-", and a "-" is skipped when the output already ends
// in one. "Disk Cleanup (C:)" first gives "disk-cleanup-c-" and, after the ends are stripped,
// "disk-cleanup-c". Text without any ASCII letter or digit gives an empty id.
std::string slugify_step_id(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t length = 1;
    // A character outside ASCII counts once, however many bytes it takes.
    if (c >= 0xC0) {
      // Bytes of the form 10xxxxxx continue a UTF-8 character, so they are consumed along with its
      // lead byte.
      while (i + length < text.size() &&
             (static_cast<unsigned char>(text[i + length]) & 0xC0) == 0x80)
        ++length;
    }
    char mapped = '-';
    if (c >= 'A' && c <= 'Z') mapped = static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) mapped = static_cast<char>(c);
    if (mapped != '-' || out.empty() || out.back() != '-') out.push_back(mapped);
    i += length;
  }
  size_t begin = out.find_first_not_of('-');
  if (begin == std::string::npos) return {};
  return out.substr(begin, out.find_last_not_of('-') - begin + 1);
}

std::string quote_powershell_literal(std::string_view text) {
  std::string valid = to_valid_utf8(text);
  std::string out = "'";
  for (char c : valid) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// With title "Disk Cleanup", the line "__KEL_STEP__|FAIL|Temp Files|in use" emits id
// "disk-cleanup-temp-files", status "fail" and message "in use". A marker without a second field,
// or with a blank step, falls through and appears as an ordinary console line.
void handle_script_output_line(std::string_view title, std::string_view raw_line) {
  std::string_view line = trim(raw_line);
  if (line.empty() || is_noise(line)) return;
  if (line.starts_with(kMarkerPrefix)) {
    std::string_view rest = line.substr(kMarkerPrefix.size());
    size_t first = rest.find('|');
    if (first != std::string_view::npos) {
      std::string_view state = trim(rest.substr(0, first));
      std::string_view after = rest.substr(first + 1);
      size_t second = after.find('|');
      std::string_view step = trim(after.substr(0, second));
      // The message is optional. Only the first two separators after the prefix split the line, so
      // the message itself may contain "|".
      std::string_view message =
          second == std::string_view::npos ? std::string_view() : trim(after.substr(second + 1));
      if (!step.empty()) {
        std::string status = status_of(state);
        nlohmann::json payload;
        payload["id"] = slugify_step_id(title) + "-" + slugify_step_id(step);
        payload["action"] = to_valid_utf8(title);
        payload["task"] = to_valid_utf8(step);
        payload["status"] = status;
        // A successful step drops its message, even if the script sent one.
        payload["message"] = status == "success" ? std::string() : to_valid_utf8(message);
        event_sink().emit("console_task_log", payload);
        return;
      }
    }
  }
  emit_console_log(std::string(title) + ": " + std::string(line));
}

Status run_hidden_powershell(std::string_view title, const std::vector<std::string>& arguments,
                             const std::string& program) {
  platform::ProcessRequest request;
  request.program = program;
  request.args = arguments;
  // The callback holds a view of the title, not a copy, so the caller's text must stay alive while
  // the process runs.
  request.on_stdout_line = [title](std::string_view line) {
    // A line that is not UTF-8 ends the reading of standard output: the rest is dropped.
    if (!is_valid_utf8(line)) return false;
    handle_script_output_line(title, line);
    return true;
  };
  platform::ProcessResult result = platform::run_process(request);
  if (!result.started) return make_error(result.error);
  // Standard error that is not valid UTF-8 is discarded as a whole: no line of it is reported, and
  // the error message below ends without it.
  std::string_view errors =
      is_valid_utf8(result.stderr_text) ? std::string_view(result.stderr_text) : std::string_view();
  // Because the handler is shared, a step marker written to standard error also becomes a step
  // event.
  for_each_line(errors, [title](std::string_view line) {
    handle_script_output_line(title, line);
    return true;
  });
  if (result.exit_code == 0) return ok_status();
  return make_error(std::string(title) +
                    " completed with warnings/errors. Some items may need Administrator rights. " +
                    std::string(trim(errors)));
}

}  // namespace kel::tools
