#pragma once
// An advisory lock held on a file for as long as the object lives, shared by every process of
// the machine that locks the same file. The system releases it when the process ends, however it
// ends, so a crash never leaves a stale lock behind.

#include <filesystem>
#include <memory>
#include <string>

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

}  // namespace kel::platform
