#pragma once
// The walk of a duplicate scan: every non-empty regular file below the root, in listing order.
// Links are never followed; the Trash folders, the user's Trash and a volume-root lost+found are
// left out, as are the scan's own checkpoint file at the root and link files (.lnk, .url). The
// files are kept compactly: each folder once, as its parent and name, each file as its folder,
// name and what its listing said.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "duplicates/scan_engine.h"

namespace kel::duplicates {

struct ScanFolder {
  std::uint32_t parent = 0;
  std::string name;  // bytes as listed; empty for the root
};

struct WalkedFile {
  std::string name;  // bytes as listed
  std::uint32_t folder = 0;
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // minutes since 1970, 0 when unknown
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t modified_ns = 0;  // the exact time, for the identity the pages carry
};

// The files a scan met, and the paths they have below the root.
class ScanTree {
 public:
  explicit ScanTree(const CanonicalRoot& root);

  // The path below the root, as bytes.
  std::string rel_bytes(const WalkedFile& f) const;
  // Whether `rel` is that path, compared without building it.
  bool rel_equals(const WalkedFile& f, std::string_view rel) const;
  std::filesystem::path full_path(const WalkedFile& f) const;
  // The full path text of a path below the root, as valid UTF-8.
  std::string full_text(std::string_view rel) const;

  const std::string& root_bytes() const { return root_bytes_; }
  const std::string& prefix_bytes() const { return prefix_bytes_; }
  const std::string& prefix_text() const { return prefix_text_; }

  std::vector<ScanFolder> folders;  // [0] is the root
  std::deque<WalkedFile> files;     // grows without copying what it holds

 private:
  std::string folder_rel(std::uint32_t folder) const;

  std::string root_bytes_;
  std::string prefix_bytes_;
  std::string prefix_text_;
};

// A relative path of plain components: none empty, "." or "..".
bool is_plain_rel_path(std::string_view rel);

class TreeWalk {
 public:
  // Called for each file the walk keeps, before it joins the tree, with its folder's full path
  // (bytes; "" for the root "/") and its name.
  using CountedFn = std::function<void(const std::string& folder_path, const std::string& name)>;

  TreeWalk(const CanonicalRoot& root, ScanTree& tree);

  // Walks the whole root into the tree. Every path it meets is taken out of `restored_paths`.
  void walk(const CountedFn& counted, std::unordered_set<std::string>& restored_paths);

  // Items of a usable checkpoint that the walk did not meet join only when the disk confirms
  // them: below the root through real folders the walk would enter, a regular file of its size.
  void confirm_restored_items(std::unordered_set<std::string>& restored_paths);

 private:
  bool skip_folder(const std::string& parent_path, std::string_view name,
                   const std::string& path) const;

  const CanonicalRoot& root_;
  ScanTree& tree_;
  std::string user_trash_;
};

}  // namespace kel::duplicates
