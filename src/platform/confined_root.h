#pragma once
// A shared folder that every file operation of the LAN servers goes through. The folder is held
// open as a descriptor; each operation resolves its relative path beneath that descriptor with
// openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS), never through a joined path string, so a
// symbolic link may lead anywhere inside the folder but never out of it (an absolute link is
// refused even when it points inside, since it names the machine's root). Operations that act on
// an entry itself (make, rename, remove) resolve its parent that way and then act on the name,
// so a link is removed or renamed as a link, never through it.
//
// Relative paths are "" for the root itself, else plain names joined by "/" (no "", "." or ".."
// components: callers validate first). Errors are errno values: EXDEV means the path would
// leave the folder, ENOENT that it does not exist.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/unique_fd.h"

namespace kel::platform {

struct ConfinedStat {
  bool folder = false;
  bool regular = false;
  std::uint64_t size = 0;
  std::int64_t modified_sec = 0;
  std::int64_t modified_nsec = 0;
};

struct ConfinedEntry {
  std::string name;  // as the folder holds it, any bytes but "/" and NUL
  // What the entry is once links inside the folder are followed; a link that leads out of the
  // folder, dangles or loops is neither folder nor regular file.
  ConfinedStat stat;
  bool link = false;
};

class ConfinedRoot {
 public:
  // Opens `root` (following links in the path to it). Nothing, with the system's text in
  // `error`, when it is not an openable folder.
  static std::unique_ptr<ConfinedRoot> open(const std::filesystem::path& root, std::string& error);

  const std::filesystem::path& path() const { return path_; }

  // openat2 beneath the root with `flags` (O_CLOEXEC added) and `mode` for O_CREAT.
  std::error_code open_at(std::string_view rel, int flags, UniqueFd& out,
                          unsigned mode = 0644) const;
  // Metadata of the entry, links inside the root followed.
  std::error_code stat(std::string_view rel, ConfinedStat& out) const;
  // The folder's entries, without "." and "..", in the order the folder gives them.
  std::error_code list(std::string_view rel, std::vector<ConfinedEntry>& out) const;
  // Creates one folder (its parent must exist).
  std::error_code make_folder(std::string_view rel, unsigned mode = 0755) const;
  // Renames an entry; with `no_replace` an existing target is EEXIST.
  std::error_code rename(std::string_view from, std::string_view to, bool no_replace) const;
  // Removes a file or a link (never a folder).
  std::error_code remove_file(std::string_view rel) const;
  // Removes an entry and, for a folder, everything in it, working from descriptors: a folder
  // found to be a link by the time it is opened is removed as a link, never followed. The root
  // itself is refused (EPERM). `before_enter` (tests) runs with each folder's relative path just
  // before that folder is opened.
  std::error_code remove_tree(std::string_view rel,
                              const std::function<void(const std::string&)>& before_enter = {}) const;

  // Swaps two existing entries atomically (renameat2 RENAME_EXCHANGE), so replacing something
  // never leaves a moment where neither the old nor the new one stands at the name.
  std::error_code exchange(std::string_view a, std::string_view b) const;
  // Creates a new empty file beside `rel` (in its parent folder) under a hidden unique name, open
  // for writing; `temp_rel` receives its relative path.
  std::error_code create_temp_sibling(std::string_view rel, UniqueFd& out,
                                      std::string& temp_rel) const;
  // A hidden unique name beside `rel` that does not exist yet, for a copy to be built at.
  std::string temp_sibling_name(std::string_view rel) const;
  // Copies the entry `from` to the new name `to` (which must not exist): a file by content, a
  // link as a link, a folder with everything in it unless `shallow` (then an empty folder).
  // Links are never followed, and a folder that turns out to be the copy being built (reached
  // through a link's alias) is skipped, so a copy never nests into itself. Stops at the first
  // error, leaving what was copied.
  std::error_code copy_entry(std::string_view from, std::string_view to, bool shallow) const;

  // Where an entry that does not exist would land: 0 when its nearest existing ancestor lies
  // inside the root, EXDEV when reaching it leaves the root.
  std::error_code check_beneath(std::string_view rel) const;

 private:
  ConfinedRoot(std::filesystem::path path, UniqueFd fd);
  // Opens the parent folder of `rel` beneath the root; `name` receives the last component.
  std::error_code open_parent(std::string_view rel, UniqueFd& parent, std::string& name) const;

  std::filesystem::path path_;
  UniqueFd fd_;
};

}  // namespace kel::platform
