#include "duplicates/duplicate_removal.h"

#include <optional>
#include <system_error>

#include "backup/destination_guard.h"
#include "duplicates/last_scan_groups.h"
#include "duplicates/scan_commands.h"
#include "platform/file_lock.h"
#include "platform/folder_beneath.h"
#include "platform/item_identity.h"
#include "platform/link_replace.h"
#include "platform/trash.h"
#include "platform/volumes.h"
#include "shared/base64.h"
#include "shared/console_log.h"
#include "shared/utf8.h"

namespace kel::duplicates {
namespace {

namespace fs = std::filesystem;
using platform::EntryIdentity;

constexpr std::string_view kTemporaryExtension = "kelvorant-dedup-tmp";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string shown(const fs::path& path) { return to_valid_utf8(path.string()); }

Result<commands::Json> as_reply(const std::string& text) { return commands::Json::parse(text); }

// The names of a "/"-joined relative path; nothing when one is empty, "." or "..".
std::optional<std::vector<std::string>> split_rel(std::string_view rel) {
  std::vector<std::string> names;
  for (std::size_t start = 0;;) {
    const std::size_t slash = rel.find('/', start);
    std::string name(rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start));
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos)
      return std::nullopt;
    names.push_back(std::move(name));
    if (slash == std::string_view::npos) return names;
    start = slash + 1;
  }
}

std::string join_names(const std::vector<std::string>& names) {
  std::string rel;
  for (const auto& name : names) rel += (rel.empty() ? "" : "/") + name;
  return rel;
}

// A file found beneath the root: its folder, opened one component at a time without links.
struct Located {
  platform::OpenFolder parent;
  std::vector<std::string> below;
  std::string rel;   // `below` joined by "/", the bytes the scan keeps
  fs::path full;     // the path the user knows it by
  std::string text;  // `full` as shown in messages
  platform::EntryInfo info;
};

// The regular file `below` names under the root, never reached through a link; else the text
// of the refusal, naming the item as `sent`.
Result<Located> locate(const CanonicalRoot& root, std::vector<std::string> below,
                       const std::string& sent) {
  Located out;
  out.full = root.path;
  for (const auto& name : below) out.full /= name;
  out.text = shown(out.full);
  if (below.empty()) return make_error("Rejected non-file path: " + out.text);
  std::span<const std::string> names(below);
  if (auto ec = platform::open_folder_beneath(root.path, names.first(names.size() - 1), false,
                                              out.parent)) {
    if (ec.value() == ELOOP)
      return make_error(sent + ": a folder on its path is now a link; left as it is");
    return make_error(sent + ": " + ec.message());
  }
  auto info = platform::entry_info_at(out.parent, below.back());
  if (!info)
    return make_error(sent + ": " +
                      std::make_error_code(std::errc::no_such_file_or_directory).message());
  if (info->kind == platform::EntryKind::symlink) return make_error("Rejected symlink: " + sent);
  if (info->kind != platform::EntryKind::file)
    return make_error("Rejected non-file path: " + out.text);
  out.info = *info;
  out.rel = join_names(below);
  out.below = std::move(below);
  return out;
}

// What a path sent as text names below the root, compared name by name (no link resolved).
Result<std::vector<std::string>> names_of_sent_path(const CanonicalRoot& root,
                                                    const std::string& sent) {
  // A NUL would end the path early and name another file.
  if (sent.find('\0') != std::string::npos)
    return make_error(sent + ": " + std::make_error_code(std::errc::invalid_argument).message());
  auto below = platform::names_below(root.path, fs::path(sent));
  if (!below) return make_error("Rejected path outside duplicate scan root: " + sent);
  for (const auto& name : *below)
    if (name == ".")
      return make_error(sent + ": " + std::make_error_code(std::errc::invalid_argument).message());
  return std::move(*below);
}

// A target sent back by a page: found by its key, the path only names it in messages.
Result<Located> locate_target(const CanonicalRoot& root, const DuplicateTarget& target) {
  auto rel = base64_decode(target.key);
  auto below = rel ? split_rel(*rel) : std::nullopt;
  if (!below) return make_error(target.path + ": the item does not name a file of this folder");
  return locate(root, std::move(*below), target.path);
}

// A path sent as text; a text showing U+FFFD may stand for a name that is not valid UTF-8, so it
// names nothing for sure and is never acted on.
Result<Located> locate_path(const CanonicalRoot& root, const std::string& sent) {
  auto below = names_of_sent_path(root, sent);
  if (!below.ok()) return make_error(below.error());
  auto located = locate(root, std::move(*below), sent);
  if (located.ok() && sent.find(kReplacement) != std::string::npos)
    return make_error("Not changed: the name of " + sent +
                      " may not be shown exactly; scan again and choose it from the new list.");
  return located;
}

std::string changed_text(const std::string& text) {
  return text + ": the file changed since the scan; left as it is";
}

// Whether a member of `group` other than `self` still stands beneath the root as the very file
// the scan saw, and is another file than `self` (a second name of one file is no copy).
bool another_copy_remains(const CanonicalRoot& root, const ScanGroupOf& group,
                          const EntryIdentity& self) {
  for (std::size_t i = 0; i < group.members.size(); ++i) {
    if (i == group.self) continue;
    const ScanMember& other = group.members[i];
    if (other.identity.device == self.device && other.identity.inode == self.inode) continue;
    auto below = split_rel(other.rel);
    if (!below) continue;
    auto found = locate(root, std::move(*below), other.rel);
    if (found.ok() && platform::entry_identity(found->info) == other.identity) return true;
  }
  return false;
}

// Temporary links a killed linking run left beside `name`: only an entry under one of our
// temporary names that is a second name of a file of the group goes, never a user's own file.
void remove_leftover_links(const Located& at, const std::vector<EntryIdentity>& group_files) {
  for (std::uint32_t attempt = 0; attempt < 64; ++attempt) {
    const std::string temporary = duplicate_temporary_name(at.below.back(), attempt);
    auto info = platform::entry_info_at(at.parent, temporary);
    if (!info) {
      if (attempt > 0) return;
      continue;
    }
    if (info->kind != platform::EntryKind::file) continue;
    for (const auto& file : group_files) {
      if (file.device == info->device && file.inode == info->inode) {
        (void)platform::remove_file_at(at.parent, temporary);
        break;
      }
    }
  }
}

std::vector<EntryIdentity> identities_of(const ScanGroupOf& group) {
  std::vector<EntryIdentity> out;
  for (const auto& member : group.members) out.push_back(member.identity);
  return out;
}

// One removal or linking on a root at a time, across windows and processes: the root folder
// itself is locked, so even a second path to it (a bind mount) meets the same lock.
Result<std::unique_ptr<platform::FileLock>> lock_root(const CanonicalRoot& root) {
  std::string error;
  auto lock = platform::FileLock::lock_folder(root.path, true, error);
  if (!lock) return make_error(root.text + ": " + error);
  return lock;
}

// Step by step the console lines of one delete. `sent` is the identity the page showed, when
// it sent one.
void delete_one(const CanonicalRoot& root, const std::string& sent_text,
                const Result<Located>& located, const std::optional<EntryIdentity>& sent,
                DuplicateDeleteResponse& reply) {
  emit_console_log("[DELETE DEBUG] validating path=" + sent_text);
  if (!located.ok()) {
    ++reply.skipped;
    reply.errors.push_back(located.error());
    emit_console_log("[DELETE DEBUG] validation failed path=" + sent_text +
                     " error=" + located.error());
    return;
  }
  const Located& target = *located;
  emit_console_log("[DELETE DEBUG] validated path=" + target.text + " exists=true");
  const auto refuse = [&](const std::string& error, const std::string& why) {
    ++reply.skipped;
    reply.errors.push_back(error);
    emit_console_log("[DELETE DEBUG] trash delete failed path=" + target.text + " error=" + why);
  };
  const std::string no_copy = "Not deleted: no other copy of " + target.text + " would remain.";
  auto group = last_scan_group_of(root.text, target.rel);
  if (!group) return refuse(no_copy, "no other copy would remain");
  const EntryIdentity& scanned = group->members[group->self].identity;
  const EntryIdentity now = platform::entry_identity(target.info);
  if ((sent && *sent != scanned) || now != scanned)
    return refuse(changed_text(target.text), "the file changed since the scan");
  if (!another_copy_remains(root, *group, now))
    return refuse(no_copy, "no other copy would remain");
  remove_leftover_links(target, identities_of(*group));
  if (auto message =
          platform::move_to_trash_at(target.parent, target.below.back(), target.full, scanned)) {
    return refuse(target.text + ": " + *message, *message);
  }
  ++reply.deleted;
  emit_console_log("[DELETE DEBUG] trash delete success path=" + target.text);
}

std::string link_failure_text(const platform::LinkReplaceResult& result, const Located& keeper,
                              const Located& target) {
  using platform::LinkReplaceOutcome;
  switch (result.outcome) {
    case LinkReplaceOutcome::not_regular_file:
      return (result.keeper_side ? keeper.text : target.text) + ": no longer a regular file";
    case LinkReplaceOutcome::other_device:
      return target.text + ": lies on another device than the kept file " + keeper.text +
             "; a hard link cannot join them";
    case LinkReplaceOutcome::content_differs:
      return target.text + ": no longer identical to the kept file " + keeper.text;
    case LinkReplaceOutcome::changed_meanwhile:
      return (result.keeper_side ? keeper.text : target.text) +
             ": changed while it was being compared; left as it is";
    default:
      return (result.keeper_side ? keeper.text : target.text) + ": " + result.error.message();
  }
}

// The identity an item must have: what the page sent, checked against what the last scan saw
// where it saw the file; nothing known when neither did (the bytes are compared anyway).
Result<std::optional<EntryIdentity>> expected_identity(const CanonicalRoot& root, const Located& at,
                                                       const std::optional<EntryIdentity>& sent) {
  std::optional<EntryIdentity> expected = sent;
  if (auto group = last_scan_group_of(root.text, at.rel)) {
    const EntryIdentity& scanned = group->members[group->self].identity;
    if (sent && *sent != scanned) return make_error(changed_text(at.text));
    expected = scanned;
  }
  if (expected && platform::entry_identity(at.info) != *expected)
    return make_error(changed_text(at.text));
  return expected;
}

struct SentItem {
  std::string text;
  std::optional<DuplicateTarget> target;
};

Result<Located> locate_item(const CanonicalRoot& root, const SentItem& item) {
  return item.target ? locate_target(root, *item.target) : locate_path(root, item.text);
}

// What a page sent as the item's identity; an unreadable one matches no file.
std::optional<EntryIdentity> identity_sent(const SentItem& item) {
  if (!item.target) return std::nullopt;
  return platform::parse_identity_text(item.target->identity)
      .value_or(EntryIdentity{~0ull, ~0ull, 0, 0});
}

void link_group(const CanonicalRoot& root, const SentItem& keeper_item,
                const std::vector<SentItem>& targets, const HardlinkSettings& settings,
                DuplicateHardlinkResponse& reply) {
  auto keeper = locate_item(root, keeper_item);
  Result<std::optional<EntryIdentity>> keeper_identity =
      keeper.ok() ? expected_identity(root, *keeper, identity_sent(keeper_item))
                  : Result<std::optional<EntryIdentity>>(make_error(keeper.error()));
  if (!keeper_identity.ok()) {
    reply.skipped += targets.size();
    reply.errors.push_back(keeper_identity.error());
    return;
  }
  std::vector<EntryIdentity> group_files{platform::entry_identity(keeper->info)};
  if (auto group = last_scan_group_of(root.text, keeper->rel)) group_files = identities_of(*group);
  for (const auto& item : targets) {
    auto target = locate_item(root, item);
    if (!target.ok()) {
      ++reply.skipped;
      reply.errors.push_back(target.error());
      continue;
    }
    if (target->below == keeper->below) {
      ++reply.skipped;
      continue;
    }
    auto target_identity = expected_identity(root, *target, identity_sent(item));
    if (!target_identity.ok()) {
      ++reply.skipped;
      reply.errors.push_back(target_identity.error());
      continue;
    }
    remove_leftover_links(*target, group_files);
    const std::string& name = target->below.back();
    platform::LinkReplaceOptions options;
    options.temporary_name = [&name](std::uint32_t n) { return duplicate_temporary_name(name, n); };
    options.before_last_check = settings.before_last_check;
    options.before_rename = settings.before_rename;
    options.keeper_identity = *keeper_identity;
    options.target_identity = *target_identity;
    const auto result = platform::replace_with_hard_link(keeper->parent, keeper->below.back(),
                                                         target->parent, name, options);
    if (result.outcome == platform::LinkReplaceOutcome::replaced) {
      ++reply.created;
    } else {
      ++reply.skipped;
      if (result.outcome != platform::LinkReplaceOutcome::already_same_file)
        reply.errors.push_back(link_failure_text(result, *keeper, *target));
    }
  }
}

Result<DuplicateDeleteResponse> delete_items(std::string_view side_root,
                                             const std::vector<SentItem>& items) {
  auto root = resolve_duplicate_scan_root(side_root);
  if (!root.ok()) {
    emit_console_log("[DELETE DEBUG] canonical_source_root error=" + root.error());
    return make_error(root.error());
  }
  emit_console_log("[DELETE DEBUG] root=" + root->text);
  auto lock = lock_root(*root);
  if (!lock.ok()) return make_error(lock.error());
  DuplicateDeleteResponse reply;
  for (const auto& item : items)
    delete_one(*root, item.text, locate_item(*root, item), identity_sent(item), reply);
  emit_console_log("Clean Duplicate: deleted " + std::to_string(reply.deleted) +
                   " duplicate files, skipped " + std::to_string(reply.skipped) + ".");
  return reply;
}

}  // namespace

Result<ValidTarget> validate_duplicate_target(const CanonicalRoot& root, std::string_view sent) {
  const std::string sent_text(sent);
  // A NUL would end the path early and name another file.
  if (sent_text.find('\0') != std::string::npos)
    return make_error(sent_text + ": " +
                      std::make_error_code(std::errc::invalid_argument).message());
  std::error_code ec;
  fs::path canonical = fs::canonical(fs::path(sent_text), ec);
  if (ec) return make_error(sent_text + ": " + ec.message());
  auto below = platform::names_below(root.path, canonical);
  if (!below) return make_error("Rejected path outside duplicate scan root: " + sent_text);
  const std::string text = shown(canonical);
  // The canonical path is never a link, so the path as sent is what tells a link: one put where
  // a duplicate stood must not lead to the file it points to (often the keeper).
  auto as_sent = platform::entry_info(fs::path(sent_text));
  if (!as_sent)
    return make_error(std::make_error_code(std::errc::no_such_file_or_directory).message());
  if (as_sent->kind == platform::EntryKind::symlink)
    return make_error("Rejected symlink: " + sent_text);
  auto info = platform::entry_info(canonical);
  if (!info)
    return make_error(std::make_error_code(std::errc::no_such_file_or_directory).message());
  if (below->empty() || info->kind != platform::EntryKind::file)
    return make_error("Rejected non-file path: " + text);
  return ValidTarget{std::move(canonical), text, std::move(*below)};
}

std::string duplicate_temporary_name(std::string_view name, std::uint32_t attempt) {
  const auto dot = name.rfind('.');
  const bool has_extension = dot != std::string_view::npos && dot != 0;
  if (attempt == 0) return std::string(name) + "." + std::string(kTemporaryExtension);
  const std::string_view stem = has_extension ? name.substr(0, dot) : name;
  return std::string(stem) + "." + std::string(kTemporaryExtension) + "-" + std::to_string(attempt);
}

Result<DuplicateDeleteResponse> delete_duplicates_to_recycle_bin(
    std::string_view side_root, std::span<const std::string> paths) {
  std::vector<SentItem> items;
  for (const auto& path : paths) items.push_back({path, std::nullopt});
  return delete_items(side_root, items);
}

Result<DuplicateDeleteResponse> delete_duplicate_targets_to_recycle_bin(
    std::string_view side_root, std::span<const DuplicateTarget> targets) {
  std::vector<SentItem> items;
  for (const auto& target : targets) items.push_back({target.path, target});
  return delete_items(side_root, items);
}

Result<DuplicateHardlinkResponse> replace_duplicates_with_hardlinks(
    std::string_view side_root, std::span<const DuplicateHardlinkGroup> groups,
    const HardlinkSettings& settings) {
  auto root = resolve_duplicate_scan_root(side_root);
  if (!root.ok()) return make_error(root.error());
  auto lock = lock_root(*root);
  if (!lock.ok()) return make_error(lock.error());
  DuplicateHardlinkResponse reply;
  for (const auto& group : groups) {
    SentItem keeper{group.keeper ? group.keeper->path : group.keeper_path, group.keeper};
    std::vector<SentItem> targets;
    if (group.keeper && !group.targets.empty()) {
      for (const auto& target : group.targets) targets.push_back({target.path, target});
    } else {
      for (const auto& path : group.target_paths) targets.push_back({path, std::nullopt});
    }
    link_group(*root, keeper, targets, settings, reply);
  }
  emit_console_log("Clean Duplicate: created " + std::to_string(reply.created) +
                   " hardlinks, skipped " + std::to_string(reply.skipped) + ".");
  return reply;
}

commands::ArgDecl<DuplicateDeleteRequest> duplicate_delete_request_arg() {
  return commands::record_arg(
      "request", "DuplicateDeleteRequest",
      commands::ArgReader<DuplicateDeleteRequest>([](const commands::Json& value) {
        return read_duplicate_delete_request_value(nlohmann::json(value));
      }));
}

commands::ArgDecl<DuplicateHardlinkRequest> duplicate_hardlink_request_arg() {
  return commands::record_arg(
      "request", "DuplicateHardlinkRequest",
      commands::ArgReader<DuplicateHardlinkRequest>([](const commands::Json& value) {
        return read_duplicate_hardlink_request_value(nlohmann::json(value));
      }));
}

namespace {

// The backup engine's rule for a folder about to be written: a Destination whose recorded
// volume is not mounted, or any root standing where an unmounted disk belongs, is not connected.
Status check_side_connected(const BackupConfig& config, std::uint64_t task_index,
                            const SideRoot& side) {
  const bool destination = side.label == "destination";
  if (destination && task_index < config.backup_paths.size()) {
    auto connected = backup::check_destination_connected(
        side.root, config.backup_paths[task_index].destination_identity,
        backup::current_mount_surroundings());
    if (!connected.ok()) return connected;
  }
  if (platform::disk_missing_at(side.root))
    return make_error(
        (destination ? "Destination is not connected: " : "Folder is not connected: ") + side.root);
  return ok_status();
}

}  // namespace

Result<commands::Json> delete_duplicate_files_command(const DuplicateDeleteRequest& request) {
  auto side =
      resolve_side_root(request.config.backup_paths, request.task_index.value_or(0), request.side);
  if (!side.ok()) return make_error(side.error());
  if (Status st = check_side_connected(request.config, request.task_index.value_or(0), *side);
      !st.ok())
    return make_error(st.error());
  auto reply = request.targets.empty()
                   ? delete_duplicates_to_recycle_bin(side->root, request.paths)
                   : delete_duplicate_targets_to_recycle_bin(side->root, request.targets);
  if (!reply.ok()) return make_error(reply.error());
  return as_reply(write_delete_response(*reply));
}

Result<commands::Json> create_duplicate_hardlinks_command(const DuplicateHardlinkRequest& request) {
  auto side =
      resolve_side_root(request.config.backup_paths, request.task_index.value_or(0), request.side);
  if (!side.ok()) return make_error(side.error());
  if (Status st = check_side_connected(request.config, request.task_index.value_or(0), *side);
      !st.ok())
    return make_error(st.error());
  auto reply = replace_duplicates_with_hardlinks(side->root, request.groups);
  if (!reply.ok()) return make_error(reply.error());
  return as_reply(write_hardlink_response(*reply));
}

}  // namespace kel::duplicates
