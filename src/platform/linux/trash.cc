#include "platform/trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

#include "platform/linux/fs_calls.h"
#include "platform/unique_fd.h"

namespace kel::platform {
namespace {

constexpr std::string_view kChanged = "the item changed since it was listed; left as it is";

// The mount a descriptor lies on; the device number where the kernel cannot say.
std::uint64_t mount_of(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID))
    return sx.stx_mnt_id;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_dev) | (1ull << 63);
}

// The top folder of the mount `folder` lies on, reached through ".." from `folder` itself, and
// its path; empty when it cannot be found.
UniqueFd top_of_mount(int folder, std::filesystem::path& top_path) {
  UniqueFd here(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (!here.valid()) return {};
  const std::uint64_t mount = mount_of(here.get());
  for (int depth = 0; depth < 4096; ++depth) {
    UniqueFd up(::openat(here.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!up.valid()) return {};
    struct stat a {
    }, b{};
    if (::fstat(here.get(), &a) != 0 || ::fstat(up.get(), &b) != 0) return {};
    const bool at_root = a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    if (at_root || mount_of(up.get()) != mount) {
      char link[64];
      std::snprintf(link, sizeof link, "/proc/self/fd/%d", here.get());
      std::error_code ec;
      top_path = std::filesystem::read_symlink(link, ec);
      if (ec) return {};
      return here;
    }
    here = std::move(up);
  }
  return {};
}

// Folders the system keeps for itself: never given a Trash of their own.
bool system_internal(const std::filesystem::path& top) {
  const std::string t = top.string();
  for (std::string_view prefix : {"/dev", "/proc", "/sys", "/run"}) {
    if (t == prefix || (t.starts_with(prefix) && t[prefix.size()] == '/'))
      return !t.starts_with("/run/media/");
  }
  return false;
}

// The sub folder `name` of `dir`, made (mode 0700) when missing, never through a link.
UniqueFd open_or_make(int dir, const char* name) {
  UniqueFd fd(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.valid() || errno != ENOENT) return fd;
  if (::mkdirat(dir, name, 0700) != 0 && errno != EEXIST) return {};
  return UniqueFd(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// A Trash folder (holding "files" and "info") is usable only when it is ours and no one else
// can change it.
bool ours(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & 022) == 0;
}

// The home Trash, made where missing; its path in `path`.
UniqueFd home_trash(std::filesystem::path& path) {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (data_home && data_home[0] == '/') {
    path = std::filesystem::path(data_home) / "Trash";
  } else if (home && home[0] == '/') {
    path = std::filesystem::path(home) / ".local/share/Trash";
  } else {
    return {};
  }
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return fd;
}

// The Trash at the top of a file system: "$top/.Trash/$uid" when the administrator made a
// shared ".Trash" (a real folder with the sticky bit), else "$top/.Trash-$uid".
UniqueFd top_trash(int top, const std::filesystem::path& top_path, std::filesystem::path& path) {
  const std::string uid = std::to_string(::getuid());
  UniqueFd shared(::openat(top, ".Trash", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (shared.valid() && ::fstat(shared.get(), &st) == 0 && (st.st_mode & S_ISVTX)) {
    UniqueFd mine = open_or_make(shared.get(), uid.c_str());
    if (mine.valid() && ours(mine.get())) {
      path = top_path / ".Trash" / uid;
      return mine;
    }
  }
  const std::string own = ".Trash-" + uid;
  UniqueFd mine = open_or_make(top, own.c_str());
  if (!mine.valid() || !ours(mine.get())) return {};
  path = top_path / own;
  return mine;
}

// URI escaping of a path for the "Path=" key, as file managers write it: every byte but
// letters, digits, "-._~" and "/".
std::string escaped_path(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-_.~/").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

std::string deletion_date() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

// "name", "name.2", "name.3", ... with the number before the extension, as file managers do.
std::string candidate_name(std::string_view name, unsigned n) {
  if (n < 2) return std::string(name);
  const auto dot = name.rfind('.');
  const bool ext = dot != std::string_view::npos && dot != 0;
  const std::string_view stem = ext ? name.substr(0, dot) : name;
  const std::string_view tail = ext ? name.substr(dot) : std::string_view{};
  return std::string(stem) + "." + std::to_string(n) + std::string(tail);
}

// Writes a new ".trashinfo" for a free name in `trash` and renames the entry into "files" under
// that name; the info file goes again when the rename fails.
std::optional<std::string> move_into(int trash, int from_dir, const std::string& name,
                                     const std::string& recorded_path,
                                     const std::optional<EntryIdentity>& expected) {
  UniqueFd files = open_or_make(trash, "files");
  UniqueFd info = open_or_make(trash, "info");
  if (!files.valid() || !info.valid()) return std::string("the Trash folder cannot be opened");
  const std::string body = "[Trash Info]\nPath=" + escaped_path(recorded_path) +
                           "\nDeletionDate=" + deletion_date() + "\n";
  for (unsigned n = 1; n < 10000; ++n) {
    const std::string trashed = candidate_name(name, n);
    const std::string info_name = trashed + ".trashinfo";
    UniqueFd out(::openat(info.get(), info_name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid()) {
      if (errno == EEXIST) continue;
      return std::error_code(errno, std::generic_category()).message();
    }
    const bool written =
        ::write(out.get(), body.data(), body.size()) == static_cast<ssize_t>(body.size()) &&
        ::fsync(out.get()) == 0;
    out.reset();
    const auto drop_info = [&] { ::unlinkat(info.get(), info_name.c_str(), 0); };
    if (!written) {
      drop_info();
      return std::string("the Trash information file cannot be written");
    }
    auto ec =
        linux_calls::rename_noreplace_at(from_dir, name.c_str(), files.get(), trashed.c_str());
    if (ec == std::errc::file_exists) {
      drop_info();
      continue;
    }
    if (ec) {
      drop_info();
      return ec.value() == EXDEV ? std::string("EXDEV") : ec.message();
    }
    if (expected) {
      // The name could have been given to another file between the check and the rename.
      struct stat st {};
      EntryIdentity now;
      if (::fstatat(files.get(), trashed.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        now = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
               S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0,
               static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
      }
      if (now != *expected) {
        if (!linux_calls::rename_noreplace_at(files.get(), trashed.c_str(), from_dir, name.c_str()))
          drop_info();
        return std::string(kChanged);
      }
    }
    return std::nullopt;
  }
  return std::string("no free name is left in the Trash");
}

}  // namespace

std::optional<std::string> move_to_trash_at(const OpenFolder& folder, std::string_view name,
                                            const std::filesystem::path& original_path,
                                            const std::optional<EntryIdentity>& expected) {
  const std::string n(name);
  auto info = entry_info_at(folder, n);
  if (!info) return std::error_code(ENOENT, std::generic_category()).message();
  if (expected && entry_identity(*info) != *expected) return std::string(kChanged);

  std::filesystem::path home_path;
  UniqueFd home = home_trash(home_path);
  struct stat home_st {};
  if (home.valid() && ::fstat(home.get(), &home_st) == 0 &&
      static_cast<std::uint64_t>(home_st.st_dev) == info->device) {
    auto failed = move_into(home.get(), folder.fd(), n, original_path.string(), expected);
    if (!failed || *failed != "EXDEV") return failed;
  }
  std::filesystem::path top_path;
  UniqueFd top = top_of_mount(folder.fd(), top_path);
  const std::string unable = "cannot be moved to a Trash on its own file system; left where it is";
  if (!top.valid() || system_internal(top_path)) return unable;
  std::filesystem::path trash_path;
  UniqueFd trash = top_trash(top.get(), top_path, trash_path);
  if (!trash.valid()) return unable;
  // A top-folder Trash records the path relative to its top, so the disk can move between mounts.
  std::string recorded = original_path.string();
  const std::string prefix = top_path == "/" ? "/" : top_path.string() + "/";
  if (recorded.starts_with(prefix)) recorded = recorded.substr(prefix.size());
  auto failed = move_into(trash.get(), folder.fd(), n, recorded, expected);
  if (failed && *failed == "EXDEV") return unable;
  return failed;
}

}  // namespace kel::platform
