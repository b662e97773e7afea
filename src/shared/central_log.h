#pragma once
// The central log, kelVORANT_Central.log, beside the executable (or in the data folder when the
// executable's folder is not writable). One line per entry: "[%Y-%m-%d %H:%M:%S] message".
// Safe against concurrent appenders in one process. Failures to write are ignored.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace kel {

// The text with its control characters escaped ("\n", "\r", "\t", else "\xNN"), so a file
// name cannot start a line of its own.
std::string escape_log_text(std::string_view text);

// Appends one stamped line, control characters of `message` escaped. The file is opened without
// following a link. When the file plus the new line would pass 1 MiB, the file is first
// cut to the whole lines within its last 768 KiB. Never reports a failure.
void append_central_log(std::string_view message);

// While one is alive on a thread, that thread's central-log lines are gathered and written in
// batches: one write (and one size check) per 64 KiB or half a second of lines, and the rest
// when it ends. Lines keep their order and their stamps. For loops that log a line per file;
// other threads are not affected. Batches on one thread nest: the innermost one gathers. The
// file is not cut while a batch is alive on the writing thread, only when the outermost one ends.
class CentralLogBatch {
 public:
  CentralLogBatch();
  ~CentralLogBatch();
  CentralLogBatch(const CentralLogBatch&) = delete;
  CentralLogBatch& operator=(const CentralLogBatch&) = delete;

  // Writes what is gathered so far.
  void flush();

 private:
  friend void append_central_log(std::string_view message);
  void add(std::string_view line);

  std::string pending_;
  std::chrono::steady_clock::time_point first_pending_;
  CentralLogBatch* outer_;
};

// Where the central log lives. Creates nothing.
std::filesystem::path central_log_path();

// Puts the central log into `folder` instead of its usual place, for the rest of the process;
// an empty path restores the usual place. Meant for tests, which must not share one file.
void set_central_log_folder(std::filesystem::path folder);

}  // namespace kel
