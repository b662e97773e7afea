#pragma once
// Opening a file that came from outside (a user's photo, a name a page sent) for reading, so that
// no name can make the reader block, follow a link or read a device: the name must be a regular
// file itself, it is opened without following a final link and without waiting on a FIFO, and the
// open descriptor is checked again before anything is read.

#include <cstdint>
#include <filesystem>
#include <string>

namespace kel::platform {

class SourceFile {
 public:
  SourceFile() = default;
  ~SourceFile();
  SourceFile(SourceFile&& other) noexcept;
  SourceFile& operator=(SourceFile&& other) noexcept;
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;

  enum class OpenStatus { opened, not_regular, failed };
  // Opens `path` for reading. `not_regular` for a folder, a link, a FIFO, a socket or a device;
  // `failed` with the system's text ("message (os error N)") in `error` when the name cannot be
  // looked up or opened.
  OpenStatus open(const std::filesystem::path& path, std::string& error);

  bool is_open() const { return fd_ >= 0; }
  std::uint64_t size() const { return size_; }
  // Last modification, whole seconds since 1970 (negative before 1970).
  std::int64_t mtime_seconds() const { return mtime_sec_; }

  // Reads from the start into `out`: at most `limit` + 1 bytes, so a caller sees a file that grew
  // past its limit. Returns the system's text on failure, empty on success.
  std::string read_up_to(std::uint64_t limit, std::string& out) const;

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::int64_t mtime_sec_ = 0;
};

// "message (os error N)" for a system error number.
std::string os_error_message(int err);

}  // namespace kel::platform
