#include "shared/central_log.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "platform/file_io.h"
#include "platform/folder_beneath.h"
#include "platform/paths.h"
#include "shared/local_time.h"

namespace kel {
namespace {

constexpr const char* kCentralLogName = "kelVORANT_Central.log";
constexpr std::uintmax_t kTrimTrigger = 1'048'576;
constexpr std::size_t kKeptTail = 786'432;
constexpr std::size_t kBatchBytes = 65'536;
constexpr auto kBatchAge = std::chrono::milliseconds(500);

thread_local CentralLogBatch* current_batch = nullptr;

// One lock for the size check, the trim and the append: a trim rewrites the whole file, and an
// append landing between its read and its rename would be lost.
std::mutex& log_mutex() {
  static std::mutex mu;
  return mu;
}

std::mutex& folder_mutex() {
  static std::mutex mu;
  return mu;
}

std::filesystem::path& folder_override() {
  static std::filesystem::path folder;
  return folder;
}

// The usual folder needs a look at the executable and a writability test; a copy pass logs a
// line per file, so it is found once per process.
const std::filesystem::path& usual_folder() {
  static const std::filesystem::path folder = [] {
    std::filesystem::path f = platform::side_files_dir();
    return f.empty() ? std::filesystem::path(".") : f;
  }();
  return folder;
}

// The kept descriptor on the log; guarded by log_mutex().
std::unique_ptr<platform::PathAppender>& appender() {
  static std::unique_ptr<platform::PathAppender> a;
  return a;
}

void trim(const std::filesystem::path& file) {
  // A link put in the log's place is never read through (it could name any file).
  auto info = platform::entry_info(file);
  if (!info || info->kind != platform::EntryKind::file) return;
  std::string content;
  if (platform::read_whole_file(file, content) || content.size() <= kKeptTail) return;
  std::string_view tail(content);
  tail.remove_prefix(content.size() - kKeptTail);
  if (auto lf = tail.find('\n'); lf != std::string_view::npos) tail.remove_prefix(lf + 1);
  (void)platform::replace_file_contents(file, tail);
}

}  // namespace

std::string escape_log_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += fmt::format("\\x{:02x}", byte);
    }
  }
  return out;
}

std::filesystem::path central_log_path() {
  std::filesystem::path folder;
  {
    std::lock_guard lock(folder_mutex());
    folder = folder_override();
  }
  if (folder.empty()) folder = usual_folder();
  return folder / kCentralLogName;
}

void set_central_log_folder(std::filesystem::path folder) {
  std::lock_guard lock(folder_mutex());
  folder_override() = std::move(folder);
}

namespace {

// Appends whole stamped lines in one write, trimming first when the file would pass its bound.
void write_lines(std::string_view lines) {
  const auto file = central_log_path();
  std::lock_guard lock(log_mutex());
  auto& log = appender();
  if (!log || log->path() != file) log = std::make_unique<platform::PathAppender>(file);
  // A batch defers the trim to its end: a copy pass never waits for the file to be rewritten.
  if (current_batch == nullptr && log->look_up() + lines.size() > kTrimTrigger) {
    trim(file);
    (void)log->look_up();
  }
  if (log->append(lines) == std::errc::no_such_file_or_directory &&
      file.parent_path() == platform::data_dir()) {
    // The data folder stands in for a read-only program folder and may not exist yet.
    std::error_code ec;
    if (std::filesystem::create_directories(file.parent_path(), ec); !ec)
      (void)log->append(lines);
  }
}

}  // namespace

CentralLogBatch::CentralLogBatch() : outer_(current_batch) { current_batch = this; }

CentralLogBatch::~CentralLogBatch() {
  current_batch = outer_;
  flush();
}

void CentralLogBatch::flush() {
  if (pending_.empty()) return;
  try {
    write_lines(pending_);
  } catch (...) {
  }
  pending_.clear();
}

void CentralLogBatch::add(std::string_view line) {
  const auto now = std::chrono::steady_clock::now();
  if (pending_.empty()) first_pending_ = now;
  pending_ += line;
  if (pending_.size() >= kBatchBytes || now - first_pending_ >= kBatchAge) flush();
}

void append_central_log(std::string_view message) {
  // Logging must never take its caller down, not even when memory runs out.
  try {
    std::string line = "[";
    line += format_local_time(std::chrono::system_clock::now(), "%Y-%m-%d %H:%M:%S");
    line += "] ";
    line += escape_log_text(message);
    line += '\n';
    if (current_batch != nullptr) {
      current_batch->add(line);
    } else {
      write_lines(line);
    }
  } catch (...) {
  }
}

}  // namespace kel
