#include "shared/central_log.h"

#include <mutex>
#include <string>
#include <system_error>

#include "platform/file_io.h"
#include "platform/paths.h"
#include "shared/local_time.h"

namespace kel {
namespace {

constexpr const char* kCentralLogName = "kelVORANT_Central.log";
constexpr std::uintmax_t kTrimTrigger = 1'048'576;
constexpr std::size_t kKeptTail = 786'432;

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

void trim_if_needed(const std::filesystem::path& file, std::size_t incoming) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(file, ec);
  if (ec || size + incoming <= kTrimTrigger) return;
  std::string content;
  if (platform::read_whole_file(file, content) || content.size() <= kKeptTail) return;
  std::string_view tail(content);
  tail.remove_prefix(content.size() - kKeptTail);
  if (auto lf = tail.find('\n'); lf != std::string_view::npos) tail.remove_prefix(lf + 1);
  (void)platform::replace_file_contents(file, tail);
}

}  // namespace

std::filesystem::path central_log_path() {
  std::filesystem::path folder;
  {
    std::lock_guard lock(folder_mutex());
    folder = folder_override();
  }
  if (folder.empty()) folder = platform::side_files_dir();
  if (folder.empty()) folder = ".";
  return folder / kCentralLogName;
}

void set_central_log_folder(std::filesystem::path folder) {
  std::lock_guard lock(folder_mutex());
  folder_override() = std::move(folder);
}

void append_central_log(std::string_view message) {
  // Logging must never take its caller down, not even when memory runs out.
  try {
    std::string line = "[";
    line += format_local_time(std::chrono::system_clock::now(), "%Y-%m-%d %H:%M:%S");
    line += "] ";
    line += message;
    line += '\n';
    const auto file = central_log_path();
    std::lock_guard lock(log_mutex());
    trim_if_needed(file, line.size());
    if (platform::append_to_file(file, line) == std::errc::no_such_file_or_directory &&
        file.parent_path() == platform::data_dir()) {
      // The data folder stands in for a read-only program folder and may not exist yet.
      std::error_code ec;
      if (std::filesystem::create_directories(file.parent_path(), ec); !ec)
        (void)platform::append_to_file(file, line);
    }
  } catch (...) {
  }
}

}  // namespace kel
