/*
 * Copies one item to a place picked in the host's dialog. The item's kind chooses the dialog; then
 * the parent folders of both sides are opened, and the copy is made by name relative to those two
 * handles. Each step stops the run with its error text.
 */
#include "analyzer/save_as.h"

#include "analyzer/file_operations.h"
#include "analyzer/tree_copy.h"
#include "commands/app_shell.h"
#include "platform/folder_beneath.h"

namespace kel::analyzer {
namespace {

namespace fs = std::filesystem;
using platform::OpenFolder;

constexpr std::string_view kCancelled = "Analyzer Save As cancelled.";

Status open_folder(const fs::path& path, OpenFolder& out) {
  if (auto ec = platform::open_folder_beneath(path, {}, false, out))
    return make_error(os_error_text(path, ec));
  return ok_status();
}

}  // namespace

Result<std::string> save_item_as(const fs::path& item, const AnalyzerItemRequest&) {
  const std::string name = item.filename().string();
  const fs::path parent = item.parent_path();
  // Looked up before any dialog opens, so a missing item never makes the user pick a place.
  auto info = platform::entry_info(item);
  if (!info) return make_error("Selected item does not exist on that side: " + item.string());
  fs::path target;
  if (info->kind == platform::EntryKind::folder) {
    auto chosen = app_shell().pick_folder("Select Save As Destination Folder");
    if (!chosen.ok()) return make_error(chosen.error());
    if (!*chosen) return std::string(kCancelled);
    std::error_code ec1, ec2;
    // Both paths are resolved first, so a link cannot hide that the chosen folder lies inside the
    // item.
    const fs::path real_item = fs::canonical(item, ec1);
    const fs::path real_chosen = fs::canonical(**chosen, ec2);
    if (!ec1 && !ec2 && platform::names_below(real_item, real_chosen))
      return make_error("A folder cannot be saved into itself: " + real_chosen.string());
    target = fs::path(**chosen) / unique_target_name(**chosen, name);
  } else {
    auto chosen = app_shell().pick_save_path("Save As", name);
    if (!chosen.ok()) return make_error(chosen.error());
    if (!*chosen) return std::string(kCancelled);
    target = **chosen;
  }
  OpenFolder from, to;
  if (Status st = open_folder(parent, from); !st.ok()) return make_error(st.error());
  if (Status st = open_folder(target.parent_path(), to); !st.ok()) return make_error(st.error());
  PlaceOptions place;
  // This matters for a picked file path that exists already; a folder was given a free name above.
  place.existing = ExistingTarget::remove;
  auto placed = place_copy({&from, parent, ""}, name, {&to, target.parent_path(), ""},
                           target.filename().string(), place);
  if (!placed.ok()) return make_error(placed.error());
  // A placed value of false is no failure of the copy but an item of a kind that is not copied.
  if (!*placed) return make_error("Not a file, folder or link: " + item.string());
  return "Analyzer Save As success: " + target.string();
}

}  // namespace kel::analyzer
