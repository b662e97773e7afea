#pragma once
// Small whole-file operations that need more than std::filesystem offers: an append that lands
// in one write, and a rewrite that never leaves a half-written file behind.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace kel::platform {

// Appends `bytes` to `file` with a single write on a descriptor opened with O_APPEND, creating
// the file (mode 0644 before umask) when it is missing. Other appenders, in this process or
// another, never split the bytes. Returns the error of open or write; a short write is an error.
std::error_code append_to_file(const std::filesystem::path& file, std::string_view bytes);

// Appends to one path over many calls on one kept descriptor, for logs written line by line.
// `look_up` finds the file at the path again; when that is no longer the open one (renamed
// over, removed), `append` reopens (creating it, mode 0644 before umask), so lines never land in a
// file others have put aside; a link at the path is never followed (the append fails). Each
// append is a single O_APPEND write. Not thread-safe.
class PathAppender {
 public:
  explicit PathAppender(std::filesystem::path file);
  ~PathAppender();
  PathAppender(const PathAppender&) = delete;
  PathAppender& operator=(const PathAppender&) = delete;

  const std::filesystem::path& path() const { return file_; }
  // Size of the file now at the path; 0 when there is none or it cannot be looked up.
  std::uintmax_t look_up();
  // Appends to the file found by the last look_up. Returns the error of open or write.
  std::error_code append(std::string_view bytes);

 private:
  std::filesystem::path file_;
  int fd_ = -1;
  bool same_file_ = false;  // the last look_up found the open file at the path
  std::uint64_t dev_ = 0, ino_ = 0;
};

// Replaces the whole content of `file` with `bytes`: writes a temporary sibling ending in ".tmp",
// flushes it, then renames it over `file`. On failure `file` keeps its previous content and the
// temporary file is removed. The new file has `mode` (before umask) from its first byte on, so a
// secret never sits in a file others may read.
std::error_code replace_file_contents(const std::filesystem::path& file, std::string_view bytes,
                                      unsigned mode = 0644);

// What tells one version of a file from another without reading it: a rewrite by rename gives a
// new inode, an edit in place a new size or modification time.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  bool regular = false;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file at `file` (links followed); the error of stat when there is none.
std::error_code file_identity(const std::filesystem::path& file, FileIdentity& out);

// Reads the whole of `file` into `out` and gives the identity of exactly the file read.
std::error_code read_whole_file(const std::filesystem::path& file, std::string& out,
                                FileIdentity& identity);

// Creates `file`, which must not exist yet (a link there is not followed), and writes `bytes` to
// it. Returns the error of open or write; a partly written file is removed.
std::error_code write_new_file(const std::filesystem::path& file, std::string_view bytes);

// Reads the whole of `file` into `out`. Returns the error of open or read; `out` is then
// unspecified.
std::error_code read_whole_file(const std::filesystem::path& file, std::string& out);

}  // namespace kel::platform
