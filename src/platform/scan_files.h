#pragma once
// File access for scans that read content found by a walk: files opened for reading only when
// they are still the regular file the walk saw, a whole-file rewrite through a unique temporary
// sibling, and how many readers a device bears.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace kel::platform {

// A regular file open for reading. Closed on destruction.
class ReadOnlyFile {
 public:
  ReadOnlyFile() = default;
  ~ReadOnlyFile();
  ReadOnlyFile(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  // Opens `path` without following a link and without blocking on a FIFO, and keeps it only when
  // the open descriptor is a regular file of `expected_size` bytes (anything else swapped in
  // since the walk is refused with EINVAL).
  static std::error_code open(const std::filesystem::path& path, std::uint64_t expected_size,
                              ReadOnlyFile& out);

  // Reads up to `n` bytes from `offset` into `buffer`, going on after short reads until `n`
  // bytes or the end of the file; `got` is the number read (0 at or past the end). With
  // `cached_only` the read takes only what the page cache holds and fails with
  // resource_unavailable_try_again (or operation_not_supported) where it would wait for the device.
  std::error_code read_at(std::uint64_t offset, void* buffer, std::size_t n, std::size_t& got,
                          bool cached_only = false);
  // Tells the kernel the file will be read once from start to end.
  void advise_sequential();
  bool is_open() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A replacement of `file` written in pieces: open() creates a new temporary sibling named
// "{file name}.{pid}-{n}.tmp" (exclusively, never through a link), write() appends to it and
// commit() renames it over `file`. Readers see the old content or the new, never a part; nothing
// is flushed to the disk. A replacement dropped without a commit, or whose commit fails, removes
// its temporary file and leaves `file` unchanged. After a failed write() the others fail too.
class ReplacingFile {
 public:
  ReplacingFile() = default;
  ~ReplacingFile();
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  std::error_code open(const std::filesystem::path& file);
  std::error_code write(std::string_view bytes);
  std::error_code commit();

 private:
  void discard();

  int fd_ = -1;
  std::error_code failed_;
  std::filesystem::path file_;
  std::filesystem::path temp_;
};

// Replaces `file` with `bytes` in one go, as a ReplacingFile does.
std::error_code write_file_replacing(const std::filesystem::path& file, std::string_view bytes);

// Whether `name` is a temporary sibling a ReplacingFile makes for a file named `file_name`.
bool is_replacing_temp_name(std::string_view name, std::string_view file_name);

// How many threads should read files of the device `device` at once, judged from a folder on
// it: 1 on a rotational disk or a network file system, 6 otherwise.
unsigned reader_threads_for_device(const std::filesystem::path& folder_on_device,
                                   std::uint64_t device);

// The freedesktop Trash of the user: $XDG_DATA_HOME/Trash, else ~/.local/share/Trash. Empty when
// neither is known.
std::filesystem::path user_trash_dir();

// Whether the folder `dir` is the top folder of a mounted file system (its parent lies on
// another device, or it is "/"). Links are not followed.
bool is_mount_root(const std::filesystem::path& dir);

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_sec = 0;
  bool regular = false;
  bool folder = false;
};
// The metadata of `path` itself (a link is not followed); nothing when it cannot be read.
std::optional<FileIdentity> identity_of(const std::filesystem::path& path);

}  // namespace kel::platform
