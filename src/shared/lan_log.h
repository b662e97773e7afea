#pragma once
// The network servers' own log: one compact JSON record per entry, stamped with the local time,
// printed to standard output (Info) or standard error (the rest) and appended to
// "kelVORANT_LAN.log" in the data folder. Before an append would take the file to 2 MiB it is cut
// to the whole lines of its last 1 MiB. Logging never reports a failure.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kel {

enum class LogLevel { Info, Warning, Error, Debug };

struct LoggerContext {
  std::optional<std::string> task_id;
  std::optional<std::string> trace_id;
  std::optional<std::string> protocol;
  std::optional<std::string> path;
  std::map<std::string, std::string> metadata;
};

struct LoggerEvent {
  LogLevel level = LogLevel::Info;
  std::string message;
  LoggerContext context;
};

// "Info", "Warning", "Error", "Debug": the level inside the JSON record.
std::string_view log_level_name(LogLevel level);
// "[INFO]", "[WARN]", "[ERROR]", "[DEBUG]": the level at the start of a file line.
std::string_view log_level_tag(LogLevel level);
// "info", "warning", "error", "debug".
std::string_view log_level_lower_name(LogLevel level);

// The record as compact JSON, keys in declaration order, absent optionals as null. Fails when a
// text is not valid UTF-8.
std::optional<std::string> serialize_logger_event(const LoggerEvent& event);

// The current local time as "%Y-%m-%d %H:%M:%S".
std::string format_log_timestamp();

// Writes `line` and a line feed to standard output for Info, to standard error otherwise.
void print_log_line(LogLevel level, std::string_view line);

// Appends "{tag} {line}\n" to the LAN log, creating the data folder when missing and cutting the
// file first when needed. One process-wide lock covers the cut and the append.
void append_lan_log(LogLevel level, std::string_view line);

// One entry: "{time} {json}" printed, then appended. A record that cannot be serialised is
// written as {"level":"<lower-case level>","message":"log_error","context":{}}.
void lan_log(LogLevel level, std::string message, LoggerContext context);
void lan_log_info(std::string message, LoggerContext context);
void lan_log_error(std::string message, LoggerContext context);

// Where the LAN log lives. Creates nothing.
std::filesystem::path lan_log_path();

}  // namespace kel
