/*
 * Turns a log event into one line of text and sends it to the console and to a file of limited
 * size. lan_log builds the line: serialize_logger_event gives the JSON, a fixed record stands in
 * when that fails, and the time goes in front. The same line then goes to print_log_line and to
 * append_lan_log. Only the file part takes the mutex, so lines from concurrent callers can stand
 * in a different order on the console than in the file.
 */
#include "shared/lan_log.h"

#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/file_io.h"
#include "platform/paths.h"
#include "shared/local_time.h"

namespace kel {
namespace {

// Both in bytes. The gap between them leaves room for about 1 MiB of new entries after a cut, so
// the whole file is not rewritten on every append.
constexpr std::uintmax_t kCutThreshold = 2'097'152;
constexpr std::size_t kKeptTail = 1'048'576;

// Built on first use, which the language makes thread-safe, so it is ready even for an entry
// logged during static initialisation.
std::mutex& lan_log_mutex() {
  static std::mutex mu;
  return mu;
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// Reads, shortens and replaces the file in separate steps, so the caller must hold lan_log_mutex;
// a line appended in between would be lost.
void cut_if_needed(const std::filesystem::path& file, std::size_t incoming) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(file, ec);
  // A file that does not exist yet gives an error here, and there is nothing to cut.
  if (ec || size + incoming < kCutThreshold) return;
  std::string content;
  if (platform::read_whole_file(file, content) || content.size() <= kKeptTail) return;
  std::string_view tail(content);
  tail.remove_prefix(content.size() - kKeptTail);
  // The tail can begin inside a line, so everything up to its first line feed goes as well. A tail
  // without a line feed is kept whole.
  if (auto lf = tail.find('\n'); lf != std::string_view::npos) tail.remove_prefix(lf + 1);
  (void)platform::replace_file_contents(file, tail);
}

}  // namespace

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Info:
      return "Info";
    case LogLevel::Warning:
      return "Warning";
    case LogLevel::Error:
      return "Error";
    case LogLevel::Debug:
      return "Debug";
  }
  return "Info";
}

std::string_view log_level_tag(LogLevel level) {
  switch (level) {
    case LogLevel::Info:
      return "[INFO]";
    case LogLevel::Warning:
      return "[WARN]";
    case LogLevel::Error:
      return "[ERROR]";
    case LogLevel::Debug:
      return "[DEBUG]";
  }
  return "[INFO]";
}

std::string_view log_level_lower_name(LogLevel level) {
  switch (level) {
    case LogLevel::Info:
      return "info";
    case LogLevel::Warning:
      return "warning";
    case LogLevel::Error:
      return "error";
    case LogLevel::Debug:
      return "debug";
  }
  return "info";
}

std::optional<std::string> serialize_logger_event(const LoggerEvent& event) {
  nlohmann::ordered_json metadata = nlohmann::ordered_json::object();
  for (const auto& [key, value] : event.context.metadata) metadata[key] = value;
  // ordered_json keeps the order of insertion, so the keys come out as listed here; the metadata
  // keys come out sorted, as std::map hands them over.
  nlohmann::ordered_json record = {
      {"level", std::string(log_level_name(event.level))},
      {"message", event.message},
      {"context",
       {{"task_id", optional_text(event.context.task_id)},
        {"trace_id", optional_text(event.context.trace_id)},
        {"protocol", optional_text(event.context.protocol)},
        {"path", optional_text(event.context.path)},
        {"metadata", std::move(metadata)}}},
  };
  try {
    return record.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // a text that is not valid UTF-8
  }
}

std::string format_log_timestamp() {
  return format_local_time(std::chrono::system_clock::now(), "%Y-%m-%d %H:%M:%S");
}

std::filesystem::path lan_log_path() { return platform::data_dir() / "kelVORANT_LAN.log"; }

void print_log_line(LogLevel level, std::string_view line) {
  std::FILE* stream = level == LogLevel::Info ? stdout : stderr;
  // A closed or failing stream only loses the console copy; the file still gets the entry.
  (void)std::fwrite(line.data(), 1, line.size(), stream);
  (void)std::fputc('\n', stream);
  (void)std::fflush(stream);
}

void append_lan_log(LogLevel level, std::string_view line) {
  try {
    const auto file = lan_log_path();
    std::string entry;
    // The longest tag has 7 characters; with the blank and the line feed that makes 9, so the
    // entry is built in one allocation.
    entry.reserve(line.size() + 10);
    entry += log_level_tag(level);
    entry += ' ';
    entry += line;
    entry += '\n';
    std::lock_guard lock(lan_log_mutex());
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    cut_if_needed(file, line.size());
    (void)platform::append_to_file(file, entry);
  } catch (...) {
    // Logging never takes the server thread down.
  }
}

void lan_log(LogLevel level, std::string message, LoggerContext context) {
  try {
    LoggerEvent event{level, std::move(message), std::move(context)};
    // The replacement holds only fixed text and a level name, so it needs no escaping and cannot
    // fail on the text that broke the record.
    std::string json = serialize_logger_event(event).value_or(
        R"({"level":")" + std::string(log_level_lower_name(level)) +
        R"(","message":"log_error","context":{}})");
    const std::string line = format_log_timestamp() + " " + json;
    print_log_line(level, line);
    append_lan_log(level, line);
  } catch (...) {
  }
}

void lan_log_info(std::string message, LoggerContext context) {
  lan_log(LogLevel::Info, std::move(message), std::move(context));
}

void lan_log_error(std::string message, LoggerContext context) {
  lan_log(LogLevel::Error, std::move(message), std::move(context));
}

}  // namespace kel
