#pragma once
// Working inside one folder tree without ever leaving it: folders are opened from a root one
// component at a time, never through a symbolic link, and entries are created, renamed, linked
// and removed relative to the open folder, so a link put anywhere below the root (before or
// during a run) redirects nothing. Errors are the system's error numbers (generic category).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/dir_list.h"

namespace kel::platform {

// An open folder; closed on destruction. Default-constructed: not open.
class OpenFolder {
 public:
  OpenFolder() = default;
  explicit OpenFolder(int fd) : fd_(fd) {}
  ~OpenFolder();
  OpenFolder(OpenFolder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OpenFolder& operator=(OpenFolder&& other) noexcept;
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// The names of `path` below `root`, compared component by component without touching the file
// system (none for `root` itself); nothing when `path` does not lie at or below `root` or a name
// below it is "..".
std::optional<std::vector<std::string>> names_below(const std::filesystem::path& root,
                                                    const std::filesystem::path& path);

// Whether the folder `inner` is the folder `outer` or lies anywhere inside it, judged by the
// device and inode of `inner` and of each folder above it (reached through ".."), so a second
// path to a folder (a bind mount, a link in either path) is seen through. False when either
// cannot be opened.
bool folder_lies_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// Opens `root` as given (links in the root's own path are followed: the user chose it), then
// each of `below` in turn without following links. A symbolic link where a folder should be
// fails with ELOOP, any other non-folder with ENOTDIR, a name that is empty, ".", ".." or holds
// "/" with EINVAL. With `create_missing` absent folders are made, one component at a time.
std::error_code open_folder_beneath(const std::filesystem::path& root,
                                    std::span<const std::string> below, bool create_missing,
                                    OpenFolder& out);
// The same from a root the caller holds open; for an empty `below`, a descriptor of its own of
// the root.
std::error_code open_folder_beneath(const OpenFolder& root, std::span<const std::string> below,
                                    bool create_missing, OpenFolder& out);

// For a folder believed absent: makes the last of `below` in the folder the others lead to (made
// as well where missing) and opens it, with no look before the making. A folder already standing
// there is opened as it is; links are refused as by open_folder_beneath.
std::error_code make_folder_beneath(const OpenFolder& root, std::span<const std::string> below,
                                    OpenFolder& out);

// What stands at `name` in `folder`, links not followed; nothing when absent or unreadable.
struct EntryInfo {
  EntryKind kind = EntryKind::other;
  std::uint64_t size = 0;         // regular files only
  std::int64_t modified_sec = 0;  // seconds since 1970, rounded down
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t modified_nsec = 0;  // the time's nanoseconds
  std::int64_t changed_sec = 0;     // the inode's change time, which no user tool can set back
  std::uint32_t changed_nsec = 0;
  std::int64_t modified_ns = 0;  // nanoseconds since 1970
};
std::optional<EntryInfo> entry_info_at(const OpenFolder& folder, std::string_view name);

// What tells one file from another that took its name: a page carries it from the listing or
// scan it showed, and an operation acts only on an entry that still has it. A file rewritten in
// place moves its size or time; a file put in its place has another inode.
struct EntryIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;        // regular files only, else 0
  std::int64_t modified_ns = 0;  // nanoseconds since 1970
  bool operator==(const EntryIdentity&) const = default;
};
EntryIdentity entry_identity(const EntryInfo& info);

// The same for a path, links not followed.
std::optional<EntryInfo> entry_info(const std::filesystem::path& path);

// Renames `from` to `to` inside `folder`. Without `replace` an existing `to` is never replaced
// (std::errc::file_exists), atomically where the file system allows it.
std::error_code rename_at(const OpenFolder& folder, std::string_view from, std::string_view to,
                          bool replace);

// A second name `to` for the file `from` in `folder`; std::errc::file_exists when `to` exists.
std::error_code hard_link_at(const OpenFolder& folder, std::string_view from, std::string_view to);

// Removes the file (not a folder) `name` from `folder`.
std::error_code remove_file_at(const OpenFolder& folder, std::string_view name);

// Flushes the folder's entries (names created, renamed or removed) to the device.
std::error_code sync_folder(const OpenFolder& folder);

// The steps in which the file system holding `folder` stores modification times, in nanoseconds:
// 2 s on FAT and exFAT, 1 ns where the kernel keeps them exactly (ext4, XFS, Btrfs, tmpfs, ...).
// 0 when the file system is not known here (network and FUSE mounts): the step is then unknown.
std::int64_t time_step_ns(const OpenFolder& folder);

// Whether the regular files `a` and `b` of `folder` hold the same bytes; nothing when either
// cannot be read. Links are not followed.
std::optional<bool> same_file_content(const OpenFolder& folder, std::string_view a,
                                      std::string_view b);

// Makes everything written to the file system that holds `folder` durable (syncfs): data,
// names and renames alike, for every file at once.
std::error_code sync_file_system(const OpenFolder& folder);

// The entries of `folder`, as list_folder gives them.
std::optional<std::string> list_open_folder(const OpenFolder& folder, std::vector<DirEntry>& out,
                                            bool file_metadata);

}  // namespace kel::platform
