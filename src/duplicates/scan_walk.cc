/*
 * Lists the tree depth first with a stack of its own, storing each folder as a parent number and a
 * name and each kept file under its folder's number. Full paths are rebuilt from those parent
 * chains on demand. The walk takes each path it meets out of the restored set, so it has to run
 * before the confirming step, which checks what is left against the disk. Both steps apply the
 * same rules for skipped folders, checkpoint files and link files.
 */
#include "duplicates/scan_walk.h"

#include "duplicates/checkpoint_file.h"
#include "duplicates/duplicate_order.h"
#include "platform/dir_list.h"
#include "platform/item_identity.h"
#include "platform/scan_files.h"
#include "shared/utf8.h"

namespace kel::duplicates {
namespace {

namespace fs = std::filesystem;

// Matches ".Trash" and ".Trash-1000", but not ".Trashes".
bool is_trash_name(std::string_view name) {
  return name == ".Trash" || name.starts_with(".Trash-");
}

}  // namespace

// A relative path of plain components: none empty, "." or "..".
bool is_plain_rel_path(std::string_view rel) {
  if (rel.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = rel.find('/', start);
    std::string_view part =
        rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start);
    // "/a", "a//b" and "a/" each yield an empty component and fail here, as does an absolute path.
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

ScanTree::ScanTree(const CanonicalRoot& root) : root_bytes_(root.path.string()) {
  // The root "/" already ends in a slash and must not gain a second; "/data" becomes "/data/". The
  // byte form opens files, the text form is matched against restored paths.
  prefix_bytes_ = root_bytes_.ends_with('/') ? root_bytes_ : root_bytes_ + "/";
  prefix_text_ = root.text.ends_with('/') ? root.text : root.text + "/";
  // Folder 0 is the root. Parent chains stop at that number, so it must exist before any other
  // folder is added.
  folders.push_back(ScanFolder{});
}

std::string ScanTree::folder_rel(std::uint32_t folder) const {
  std::vector<std::uint32_t> chain;
  // Collects the chain from the folder upwards, without the root, so the names are joined in
  // reverse. Folder 0 itself gives an empty string.
  for (std::uint32_t f = folder; f != 0; f = folders[f].parent) chain.push_back(f);
  std::string rel;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (!rel.empty()) rel.push_back('/');
    rel += folders[*it].name;
  }
  return rel;
}

std::string ScanTree::rel_bytes(const WalkedFile& f) const {
  std::string rel = folder_rel(f.folder);
  if (!rel.empty()) rel.push_back('/');
  rel += f.name;
  return rel;
}

bool ScanTree::rel_equals(const WalkedFile& f, std::string_view rel) const {
  // From the name back to the root, one component at a time.
  auto take_last = [&rel](std::string_view part) {
    if (!rel.ends_with(part)) return false;
    rel.remove_suffix(part.size());
    return true;
  };
  // For a/b/c.txt this strips "c.txt", "/", "b", "/" and "a". Comparing with "xa/b/c.txt" leaves
  // "x", so the final emptiness test is what rejects it.
  if (!take_last(f.name)) return false;
  for (std::uint32_t folder = f.folder; folder != 0; folder = folders[folder].parent) {
    if (!take_last("/") || !take_last(folders[folder].name)) return false;
  }
  return rel.empty();
}

fs::path ScanTree::full_path(const WalkedFile& f) const {
  return fs::path(prefix_bytes_ + rel_bytes(f));
}

std::string ScanTree::full_text(std::string_view rel) const {
  return to_valid_utf8(prefix_bytes_ + std::string(rel));
}

TreeWalk::TreeWalk(const CanonicalRoot& root, ScanTree& tree) : root_(root), tree_(tree) {
  std::error_code ec;
  fs::path trash = platform::user_trash_dir();
  if (!trash.empty()) {
    fs::path canonical = fs::canonical(trash, ec);
    // Resolved so that it can equal a path built from the canonical root. If resolving fails, the
    // path is used as it was given; with no Trash folder the member stays empty and the comparison
    // is skipped.
    user_trash_ = ec ? trash.string() : canonical.string();
  }
}

bool TreeWalk::skip_folder(const std::string& parent_path, std::string_view name,
                           const std::string& path) const {
  if (is_trash_name(name)) return true;
  if (!user_trash_.empty() && path == user_trash_) return true;
  // Only directly below a mount root; elsewhere a folder of this name is walked like any other.
  if (name == "lost+found" && platform::is_mount_root(parent_path)) return true;
  return false;
}

void TreeWalk::walk(const CountedFn& counted, std::unordered_set<std::string>& restored_paths) {
  struct Frame {
    std::uint32_t folder;
    std::string path;
    std::vector<platform::DirEntry> entries;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  {
    Frame root{0, tree_.root_bytes(), {}, 0};
    // A root that cannot be listed ends the walk with no file added and the restored paths
    // untouched.
    if (platform::list_folder(root_.path, root.entries, true)) return;
    stack.push_back(std::move(root));
  }
  // With "" for "/", joining gives "/name" rather than "//name". Calls that need a real folder
  // path get "/" put back.
  if (stack.back().path.ends_with('/')) stack.back().path.pop_back();  // the root "/"
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.entries.size()) {
      stack.pop_back();
      continue;
    }
    platform::DirEntry& e = f.entries[f.next++];
    if (e.kind == platform::EntryKind::folder) {
      std::string path = f.path + "/" + e.name;
      if (skip_folder(f.path.empty() ? "/" : f.path, e.name, path)) continue;
      // The number is the index the folder will get in the tree, so nothing may be added to the
      // tree's folders between here and the push below.
      Frame child{static_cast<std::uint32_t>(tree_.folders.size()), std::move(path), {}, 0};
      // Listed before it joins the tree, so an unreadable folder leaves no entry behind and the
      // walk goes on with its siblings.
      if (platform::list_folder(child.path, child.entries, true)) continue;
      tree_.folders.push_back(ScanFolder{f.folder, std::move(e.name)});
      // Growing the stack can move its frames, so the reference f must not be used after this
      // push.
      stack.push_back(std::move(child));
      continue;
    }
    if (e.kind != platform::EntryKind::file || !e.stat_ok || e.size == 0) continue;
    if (f.folder == 0 && is_checkpoint_file_name(e.name)) continue;
    if (is_link_extension(file_extension(e.name))) continue;
    // This and the callback need the name, which is moved out of the entry just after them.
    if (!restored_paths.empty()) restored_paths.erase(to_valid_utf8(f.path + "/" + e.name));
    counted(f.path, e.name);
    WalkedFile w;
    w.name = std::move(e.name);
    w.folder = f.folder;
    w.size = e.size;
    // Whole minutes: 125 seconds becomes 2. Times before 1970 become 0 here, while the nanosecond
    // value keeps its sign.
    w.modified = e.modified_sec < 0 ? 0 : e.modified_sec / 60;
    w.modified_ns = e.modified_sec * 1'000'000'000 + e.modified_nsec;
    w.device = e.device;
    w.inode = e.inode;
    tree_.files.push_back(std::move(w));
  }
}

void TreeWalk::confirm_restored_items(std::unordered_set<std::string>& restored_paths) {
  for (const auto& path : restored_paths) {
    if (!path.starts_with(tree_.prefix_text())) continue;
    std::string rel = path.substr(tree_.prefix_text().size());
    // Keeps a stored path with ".." from leading out of the root.
    if (!is_plain_rel_path(rel)) continue;
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
      std::size_t slash = rel.find('/', start);
      parts.push_back(rel.substr(start, slash == std::string::npos ? rel.npos : slash - start));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    // Without its final slash the prefix of "/" becomes "", the same form the walk uses.
    std::string dir = tree_.prefix_text().substr(0, tree_.prefix_text().size() - 1);
    bool ok = true;
    // Checks the parents from the top down and stops at the first that fails. For a/b/c.txt these
    // are a and a/b; the last part is the file itself.
    for (std::size_t i = 0; ok && i + 1 < parts.size(); ++i) {
      std::string next = dir + "/" + parts[i];
      auto id = platform::identity_of(next);
      ok = id && id->folder && !skip_folder(dir.empty() ? "/" : dir, parts[i], next);
      dir = std::move(next);
    }
    if (!ok) continue;
    const std::string& name = parts.back();
    if (parts.size() == 1 && is_checkpoint_file_name(name)) continue;
    if (is_link_extension(file_extension(name))) continue;
    auto id = platform::identity_of(dir + "/" + name);
    if (!id || !id->regular || id->size == 0) continue;
    std::uint32_t folder = 0;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      // Reached only after all checks, so a refused item adds no folders. The chain gets entries
      // of its own even where the walk added the same path, so different folder numbers can stand
      // for one directory.
      tree_.folders.push_back(ScanFolder{folder, parts[i]});
      folder = static_cast<std::uint32_t>(tree_.folders.size() - 1);
    }
    WalkedFile w;
    w.name = name;
    w.folder = folder;
    w.size = id->size;
    w.modified = id->modified_sec < 0 ? 0 : id->modified_sec / 60;
    // If the exact time cannot be had, it stays 0 and the file still joins.
    if (auto exact = platform::entry_info(dir + "/" + name)) w.modified_ns = exact->modified_ns;
    w.device = id->device;
    w.inode = id->inode;
    tree_.files.push_back(std::move(w));
  }
  // Confirmed and refused paths alike are used up.
  restored_paths.clear();
}

}  // namespace kel::duplicates
