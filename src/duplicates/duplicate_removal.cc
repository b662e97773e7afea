#include "duplicates/duplicate_removal.h"

#include <system_error>

#include "duplicates/last_scan_groups.h"
#include "duplicates/scan_commands.h"
#include "platform/folder_beneath.h"
#include "platform/link_replace.h"
#include "platform/trash.h"
#include "shared/console_log.h"
#include "shared/utf8.h"

namespace kel::duplicates {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTemporaryExtension = "kelvorant-dedup-tmp";

std::string shown(const fs::path& path) { return to_valid_utf8(path.string()); }

// The folder holding `target`, opened from the root without following any link.
std::error_code open_parent(const CanonicalRoot& root, const ValidTarget& target,
                            platform::OpenFolder& out) {
  std::span<const std::string> below(target.below);
  return platform::open_folder_beneath(root.path, below.first(below.size() - 1), false, out);
}

Result<commands::Json> as_reply(const std::string& text) { return commands::Json::parse(text); }

// Step by step the console lines of one delete; every path handled is a canonical path inside
// the root, the file itself, and has another copy left.
void delete_one(const CanonicalRoot& root, const std::string& sent,
                DuplicateDeleteResponse& reply) {
  emit_console_log("[DELETE DEBUG] validating path=" + sent);
  auto target = validate_duplicate_target(root, sent);
  if (!target.ok()) {
    ++reply.skipped;
    reply.errors.push_back(target.error());
    emit_console_log("[DELETE DEBUG] validation failed path=" + sent + " error=" + target.error());
    return;
  }
  const auto info = platform::entry_info(target->path);
  emit_console_log("[DELETE DEBUG] validated path=" + target->text +
                   " exists=" + (info ? "true" : "false"));
  const auto fail = [&](const std::string& why) {
    ++reply.skipped;
    reply.errors.push_back(target->text + ": " + why);
    emit_console_log("[DELETE DEBUG] trash delete failed path=" + target->text + " error=" + why);
  };
  if (!another_copy_remains(root.text, target->text)) {
    ++reply.skipped;
    reply.errors.push_back("Not deleted: no other copy of " + target->text + " would remain.");
    emit_console_log("[DELETE DEBUG] trash delete failed path=" + target->text +
                     " error=no other copy would remain");
    return;
  }
  // The entry reached from the root without links must be the very file the path names now.
  platform::OpenFolder folder;
  if (auto ec = open_parent(root, *target, folder)) return fail(ec.message());
  const auto beneath = platform::entry_info_at(folder, target->below.back());
  if (!info || !beneath || beneath->kind != platform::EntryKind::file ||
      beneath->device != info->device || beneath->inode != info->inode) {
    return fail("the file changed while it was checked; left as it is");
  }
  if (auto message = platform::move_to_trash(target->path)) return fail(*message);
  ++reply.deleted;
  emit_console_log("[DELETE DEBUG] trash delete success path=" + target->text);
}

std::string link_failure_text(const platform::LinkReplaceResult& result, const ValidTarget& keeper,
                              const ValidTarget& target) {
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
      return target.text + ": changed while it was being compared; left as it is";
    default:
      return (result.keeper_side ? keeper.text : target.text) + ": " + result.error.message();
  }
}

void link_group(const CanonicalRoot& root, const DuplicateHardlinkGroup& group,
                const HardlinkSettings& settings, DuplicateHardlinkResponse& reply) {
  auto keeper = validate_duplicate_target(root, group.keeper_path);
  if (!keeper.ok()) {
    reply.skipped += group.target_paths.size();
    reply.errors.push_back(keeper.error());
    return;
  }
  platform::OpenFolder keeper_folder;
  const auto keeper_folder_error = open_parent(root, *keeper, keeper_folder);
  for (const auto& sent : group.target_paths) {
    auto target = validate_duplicate_target(root, sent);
    if (!target.ok()) {
      ++reply.skipped;
      reply.errors.push_back(target.error());
      continue;
    }
    if (target->below == keeper->below) {
      ++reply.skipped;
      continue;
    }
    if (keeper_folder_error) {
      ++reply.skipped;
      reply.errors.push_back(keeper->text + ": " + keeper_folder_error.message());
      continue;
    }
    platform::OpenFolder target_folder;
    if (auto ec = open_parent(root, *target, target_folder)) {
      ++reply.skipped;
      reply.errors.push_back(target->text + ": " + ec.message());
      continue;
    }
    const std::string& name = target->below.back();
    platform::LinkReplaceOptions options;
    options.temporary_name = [&name](std::uint32_t n) { return duplicate_temporary_name(name, n); };
    options.before_rename = settings.before_rename;
    const auto result = platform::replace_with_hard_link(keeper_folder, keeper->below.back(),
                                                         target_folder, name, options);
    if (result.outcome == platform::LinkReplaceOutcome::replaced) {
      ++reply.created;
    } else {
      ++reply.skipped;
      if (result.outcome != platform::LinkReplaceOutcome::already_same_file)
        reply.errors.push_back(link_failure_text(result, *keeper, *target));
    }
  }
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
  auto root = resolve_duplicate_scan_root(side_root);
  if (!root.ok()) {
    emit_console_log("[DELETE DEBUG] canonical_source_root error=" + root.error());
    return make_error(root.error());
  }
  emit_console_log("[DELETE DEBUG] root=" + root->text);
  DuplicateDeleteResponse reply;
  for (const auto& sent : paths) delete_one(*root, sent, reply);
  emit_console_log("Clean Duplicate: deleted " + std::to_string(reply.deleted) +
                   " duplicate files, skipped " + std::to_string(reply.skipped) + ".");
  return reply;
}

Result<DuplicateHardlinkResponse> replace_duplicates_with_hardlinks(
    std::string_view side_root, std::span<const DuplicateHardlinkGroup> groups,
    const HardlinkSettings& settings) {
  auto root = resolve_duplicate_scan_root(side_root);
  if (!root.ok()) return make_error(root.error());
  DuplicateHardlinkResponse reply;
  for (const auto& group : groups) link_group(*root, group, settings, reply);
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

Result<commands::Json> delete_duplicate_files_command(const DuplicateDeleteRequest& request) {
  auto side =
      resolve_side_root(request.config.backup_paths, request.task_index.value_or(0), request.side);
  if (!side.ok()) return make_error(side.error());
  auto reply = delete_duplicates_to_recycle_bin(side->root, request.paths);
  if (!reply.ok()) return make_error(reply.error());
  return as_reply(write_delete_response(*reply));
}

Result<commands::Json> create_duplicate_hardlinks_command(const DuplicateHardlinkRequest& request) {
  auto side =
      resolve_side_root(request.config.backup_paths, request.task_index.value_or(0), request.side);
  if (!side.ok()) return make_error(side.error());
  auto reply = replace_duplicates_with_hardlinks(side->root, request.groups);
  if (!reply.ok()) return make_error(reply.error());
  return as_reply(write_hardlink_response(*reply));
}

}  // namespace kel::duplicates
