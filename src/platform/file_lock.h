#pragma once
// An advisory lock held on a file for as long as the object lives, shared by every process of
// the machine that locks the same file. The system releases it when the process ends, however it
// ends, so a crash never leaves a stale lock behind.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/folder_beneath.h"

namespace kel::platform {

class FileLock {
 public:
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Creates `path` when missing (its folder must exist) and takes its lock without waiting.
  // Null when another holder has it, or when the file cannot be opened (then `error` is set).
  static std::unique_ptr<FileLock> try_acquire(const std::filesystem::path& path,
                                               std::string& error);

  // Locks the folder `dir` itself (no file is created in it), waiting for other holders; shared
  // holders exclude only exclusive ones. Null with `error` set when the folder cannot be opened.
  static std::unique_ptr<FileLock> lock_folder(const std::filesystem::path& dir, bool exclusive,
                                               std::string& error);

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

// A file whose single bytes are locked, each exclusively or shared, for as long as the object
// lives (open-file-description locks: they conflict across processes and between two opens in
// one process alike, and the system drops them when the holder dies).
class ByteLockFile {
 public:
  ~ByteLockFile();
  ByteLockFile(const ByteLockFile&) = delete;
  ByteLockFile& operator=(const ByteLockFile&) = delete;

  // Opens the file `name` in `folder` without following a link; with `create` it is made when
  // missing and opened for writing (exclusive locks need that), else opened for reading.
  static std::unique_ptr<ByteLockFile> open(const OpenFolder& folder, std::string_view name,
                                            bool create, std::error_code& error);

  // Locks byte `offset` without waiting: std::errc::resource_unavailable_try_again when a
  // conflicting lock is held elsewhere.
  std::error_code try_lock(std::uint64_t offset, bool exclusive);

  // Whether another open of the file (in this process or another) holds a lock on byte `offset`;
  // takes none itself.
  bool held_elsewhere(std::uint64_t offset);

 private:
  explicit ByteLockFile(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace kel::platform
