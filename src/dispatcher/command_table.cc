// The product's API: every command the pages may call, in its fixed order, with its kind, its
// arguments (key and type, in reading order) and its handler. Lookup scans this order.
//
// A command appears here once its handler exists. A line "// (n) name" marks the place of a
// command that is still to come: replace that line with the entry, keeping the order.
//
// quick(...) answers on the main thread before dispatch returns; task(...) reads its arguments on
// a worker and runs the handler on the blocking pool; task_with_reply(...) hands the reply to a
// handler that answers it itself (see commands/command_entry.h).

#include "dispatcher/command_table.h"

#include <vector>

#include "analyzer/background_index.h"
#include "analyzer/compare_commands.h"
#include "analyzer/index_clear.h"
#include "analyzer/index_health.h"
#include "analyzer/operation_commands.h"
#include "analyzer/search_commands.h"
#include "backup/backup_session.h"
#include "backup/failed_files_list.h"
#include "backup/log_commands.h"
#include "backup/upkeep_commands.h"
#include "commands/config_arg.h"
#include "commands/external_ui_assets.h"
#include "commands/profile_commands.h"
#include "commands/quick_commands.h"
#include "duplicates/duplicate_removal.h"
#include "duplicates/scan_commands.h"
#include "native_blur/window_effects.h"
#include "tools/desktop_links.h"
#include "tools/process_figures.h"
#include "tools/seek_read_benchmark.h"
#include "tools/self_update.h"
#include "tools/system_monitor.h"
#include "tools/update_check.h"
#include "thumbnail_cache/manifest.h"
#include "thumbnail_cache/thumbnail_commands.h"
#include "rest_api/rest_server_commands.h"
#include "server_core/server_settings_commands.h"
#include "smb/share_control.h"
#include "webdav/webdav_control.h"
#include "widget_mode/shell_commands.h"
#include "widget_mode/widget_window.h"

namespace kel::dispatcher {
namespace {

using namespace kel::commands;  // NOLINT: the table reads as a list of declarations

// The order and the names are part of the behaviour: find_command returns the first entry whose
// name equals the one asked for. A second entry with the same name would compile and never be
// reached, so a name may appear only once. Names are compared byte for byte, so changing one
// letter here cuts off callers that still send the old spelling.
std::vector<CommandEntry> build_table() {
  // Entries are handed out by address once the table is finished. While it grows, push_back may
  // move them to new storage, so nothing in this function may keep a pointer or reference to an
  // entry.
  std::vector<CommandEntry> t;
  // The kind chosen for an entry decides its thread: dispatch_command calls run directly for a
  // quick entry and passes a task entry to spawn_task. Time spent in a quick handler is therefore
  // time the caller of dispatch_command waits.
  t.push_back(
      task("select_folder", args(text("fieldType")), widget_mode::select_folder_command));
  t.push_back(quick("load_external_ui_assets", no_args(), load_external_ui_assets_command));
  t.push_back(quick("export_external_ui_assets", no_args(), export_external_ui_assets_command));
  t.push_back(task("start_backup", args(config_arg()), backup::start_backup_command));
  t.push_back(task("retry_failed_backup_items", args(backup::failed_items_arg()),
                   backup::retry_failed_backup_items_command));
  t.push_back(task("view_failed_backup_file", no_args(), backup::view_failed_backup_file_command));
  // Quick, unlike the backup entries around it: the decision is handled inside dispatch_command
  // instead of waiting for a worker to pick it up.
  t.push_back(quick("resolve_backup_capacity", args(text("decision")),
                    resolve_backup_capacity_command));
  t.push_back(task("backup_preflight", args(config_arg()), backup::backup_preflight_command));
  // Two arguments reach the handler here, config first and taskIndex second. The handler's
  // parameters have to follow the same order with matching types, so adding or swapping an
  // argument means changing both sides.
  t.push_back(task("cleanup_one_oldest_version", args(config_arg(), integer("taskIndex")),
                   backup::cleanup_one_oldest_version_command));
  t.push_back(task("pause_backup", no_args(), backup::pause_backup_command));
  t.push_back(task("resume_backup", no_args(), backup::resume_backup_command));
  // As a quick command this runs in the order of the calls: a page that sends true and then false
  // ends on false. As two tasks, the calls could overtake each other.
  t.push_back(quick("set_backup_user_active", args(boolean("active")),
                    set_backup_user_active_command));
  t.push_back(task("load_profile", no_args(), load_profile_command));
  t.push_back(task("save_profile", args(config_arg()), save_profile_command));
  t.push_back(task("save_profile_quiet", args(config_arg()), save_profile_quiet_command));
  t.push_back(task("clear_index", args(config_arg()), analyzer::clear_index_command));
  // The handler needs a second argument that does not come from the page. The lambda takes the
  // config alone, as args declares, and adds the function that clears the thumbnail cache, so the
  // analyzer side receives that step as a parameter.
  t.push_back(task("clear_index_and_thumbnail", args(config_arg()), [](const BackupConfig& c) {
    return analyzer::clear_index_and_thumbnail_command(c, thumbs::clear_thumbnail_cache);
  }));
  t.push_back(task("analyzer_index_health", args(config_arg(), integer("taskIndex")),
                   analyzer::analyzer_index_health_command));
  t.push_back(task("delete_oldest", args(config_arg()), backup::delete_oldest_command));
  t.push_back(task("view_log_file", no_args(), backup::view_log_file_command));
  t.push_back(task("configure_scheduler", args(config_arg()), backup::configure_scheduler_command));
  t.push_back(task("open_external_url", args(text("url")), tools::open_external_url_command));
  // The lambda has no parameters, which fits no_args(), and calls quit_app_command without passing
  // any.
  t.push_back(task("quit_app", no_args(), [] { return widget_mode::quit_app_command(); }));
  t.push_back(
      task("restore_main_window", no_args(), widget_mode::restore_main_window_command));
  // The plain and the indexed analysis read the same request through analyzer_request_arg, so a
  // change to that record reaches both commands together.
  t.push_back(task("analyze_space", args(analyzer::analyzer_request_arg()),
                   analyzer::analyze_space_command));
  t.push_back(task("analyze_space_indexed", args(analyzer::analyzer_request_arg()),
                   analyzer::analyze_space_indexed_command));
  // A first search and the loading of further results share one request reader; only the handler
  // tells them apart.
  t.push_back(task("analyzer_search", args(analyzer::analyzer_search_request_arg()),
                   analyzer::analyzer_search_command));
  t.push_back(task("load_more_search_results", args(analyzer::analyzer_search_request_arg()),
                   analyzer::load_more_search_results_command));
  // The reader reduces the whole request record to one std::uint64_t, and that number is all the
  // handler gets. The cancel is quick while analyzer_search is a task, so it runs on the calling
  // thread and does not queue for a worker behind the searches.
  t.push_back(quick("cancel_analyzer_search",
                    args(record_arg("request", "AnalyzerSearchCancelRequest",
                                ArgReader<std::uint64_t>(read_search_cancel_request))),
                    cancel_analyzer_search_command));
  // Shaped like the search cancel above, but with its own record name and reader, so that either
  // request can change without touching the other.
  t.push_back(quick("cancel_analyzer_background_index",
                    args(record_arg("request", "AnalyzerBackgroundCancelRequest",
                                ArgReader<std::uint64_t>(read_background_cancel_request))),
                    cancel_analyzer_background_index_command));
  // Both copy directions and the delete below read the same operation request. The command name
  // alone selects the handler, so a wrong pairing here would compile and carry out a different
  // operation on the files.
  t.push_back(task("analyzer_copy_to_source", args(analyzer::analyzer_operation_request_arg()),
                   analyzer::analyzer_copy_to_source_command));
  t.push_back(task("analyzer_copy_to_destination",
                   args(analyzer::analyzer_operation_request_arg()),
                   analyzer::analyzer_copy_to_destination_command));
  t.push_back(task("analyzer_delete", args(analyzer::analyzer_operation_request_arg()),
                   analyzer::analyzer_delete_command));
  // This entry and the three after it take the same item request, so a field added to that record
  // is seen by all four handlers.
  t.push_back(task("analyzer_open_location", args(analyzer::analyzer_item_request_arg()),
                   analyzer::analyzer_open_location_command));
  t.push_back(task("analyzer_open_item", args(analyzer::analyzer_item_request_arg()),
                   analyzer::analyzer_open_item_command));
  t.push_back(task("analyzer_save_as", args(analyzer::analyzer_item_request_arg()),
                   analyzer::analyzer_save_as_command));
  t.push_back(task("analyzer_native_quicklook", args(analyzer::analyzer_item_request_arg()),
                   analyzer::analyzer_native_quicklook_command));
  t.push_back(task("close_native_quicklook", no_args(), analyzer::close_native_quicklook_command));
  // ArgReader names the value type outright: the handler receives a finished
  // AnalyzerThumbnailRequest and does not deal with the JSON itself.
  t.push_back(task("analyzer_thumbnail",
                   args(record_arg("request", "AnalyzerThumbnailRequest",
                                   ArgReader<thumbs::AnalyzerThumbnailRequest>(
                                       thumbs::read_thumbnail_request))),
                   thumbs::analyzer_thumbnail_command));
  // The request record is reduced to a list of strings. The cached command below uses the same
  // record name and the same reader, so a page can send one request to either; keep the two
  // entries alike when the record changes.
  t.push_back(task("analyzer_thumbnail_manifest",
                   args(record_arg("request", "AnalyzerThumbnailManifestRequest",
                                   ArgReader<std::vector<std::string>>(
                                       thumbs::read_thumbnail_manifest_request))),
                   thumbs::analyzer_thumbnail_manifest_command));
  t.push_back(task("analyzer_thumbnail_manifest_cached",
                   args(record_arg("request", "AnalyzerThumbnailManifestRequest",
                                   ArgReader<std::vector<std::string>>(
                                       thumbs::read_thumbnail_manifest_request))),
                   thumbs::analyzer_thumbnail_manifest_cached_command));
  t.push_back(task("warm_thumbnail_manifest", no_args(), thumbs::warm_thumbnail_manifest_command));
  t.push_back(task("analyzer_mirror_folder", args(analyzer::analyzer_mirror_sync_request_arg()),
                   analyzer::analyzer_mirror_folder_command));
  t.push_back(task("analyzer_sync_folder", args(analyzer::analyzer_mirror_sync_request_arg()),
                   analyzer::analyzer_sync_folder_command));
  // Takes the same request as scan_duplicates, so a page can ask about a checkpoint with the very
  // request it would then start the scan with.
  t.push_back(task("check_duplicate_checkpoint", args(duplicates::scan_duplicates_request_arg()),
                   duplicates::check_duplicate_checkpoint_command));
  t.push_back(task("scan_duplicates", args(duplicates::scan_duplicates_request_arg()),
                   duplicates::scan_duplicates_command));
  t.push_back(task("delete_duplicate_files", args(duplicates::duplicate_delete_request_arg()),
                   duplicates::delete_duplicate_files_command));
  t.push_back(task("create_duplicate_hardlinks",
                   args(duplicates::duplicate_hardlink_request_arg()),
                   duplicates::create_duplicate_hardlinks_command));
  t.push_back(task("get_launch_mode", no_args(), widget_mode::get_launch_mode_command));
  t.push_back(task("get_platform", no_args(), widget_mode::get_platform_command));
  t.push_back(task("get_system_memory_info", no_args(), tools::get_system_memory_info_command));
  t.push_back(task("get_process_cpu_usage", no_args(), tools::get_process_cpu_usage_command));
  t.push_back(task("get_system_monitor", args(config_arg()), tools::get_system_monitor_command));
  t.push_back(task("benchmark_seek_read_speed", args(config_arg(), integer("taskIndex")),
                   tools::benchmark_seek_read_speed_command));
  t.push_back(task("delete_temp_files", no_args(), tools::delete_temp_files_command));
  t.push_back(task("auto_config_windows", no_args(), tools::auto_config_windows_command));
  t.push_back(task("auto_config_user_backup_paths", no_args(),
                   tools::auto_config_user_backup_paths_command));
  // The one entry built with task_with_reply. Its handler is given the reply along with the
  // request, so each way out of that handler has to see to the answer; with the other forms a
  // handler does not receive the reply.
  t.push_back(task_with_reply("refresh_analyzer_background_index",
                              args(analyzer::background_index_request_arg()),
                              analyzer::refresh_analyzer_background_index_command));
  t.push_back(task("check_for_update", no_args(), tools::check_for_update_command));
  t.push_back(task("perform_update", no_args(), tools::perform_update_command));
  t.push_back(task("get_last_completed_timestamps", no_args(),
                   backup::get_last_completed_timestamps_command));
  t.push_back(quick("get_http_server_status", no_args(), rest::get_http_server_status_command));
  // The integer is wrapped in optional here, whereas benchmark_seek_read_speed takes it bare: the
  // server start commands can be called without a taskIndex, and their handlers have to cope with
  // there being none.
  t.push_back(quick("start_http_server", args(optional(integer("taskIndex"))),
                    rest::start_http_server_command));
  t.push_back(quick("stop_http_server", no_args(), rest::stop_http_server_command));
  t.push_back(quick("get_smb_server_status", no_args(), smb::get_smb_server_status_command));
  t.push_back(quick("start_smb_server", no_args(), smb::start_smb_server_command));
  t.push_back(quick("stop_smb_server", no_args(), smb::stop_smb_server_command));
  t.push_back(quick("get_smb_server_info", no_args(), smb::get_smb_server_info_command));
  t.push_back(
      quick("get_webdav_server_status", no_args(), webdav::get_webdav_server_status_command));
  t.push_back(quick("start_webdav_server", args(optional(integer("taskIndex"))),
                    webdav::start_webdav_server_command));
  t.push_back(quick("stop_webdav_server", no_args(), webdav::stop_webdav_server_command));
  t.push_back(quick("get_webdav_server_info", no_args(), webdav::get_webdav_server_info_command));
  t.push_back(
      quick("get_photos_server_status", no_args(), rest::get_photos_server_status_command));
  t.push_back(quick("start_photos_server", args(optional(integer("taskIndex"))),
                    rest::start_photos_server_command));
  t.push_back(quick("stop_photos_server", no_args(), rest::stop_photos_server_command));
  t.push_back(quick("get_photos_server_info", no_args(), rest::get_photos_server_info_command));
  t.push_back(quick("get_server_info", no_args(), rest::get_server_info_command));
  t.push_back(quick("get_server_config", no_args(), server::get_server_config_command));
  // All four settings are optional, so a page can send just the one it changes. Their order must
  // match the handler's parameters: readOnly, locked and autoStart are all booleans, and swapping
  // two of them would go unnoticed by the compiler.
  t.push_back(quick("update_server_config",
                    args(optional(boolean("readOnly")), optional(boolean("locked")),
                         optional(boolean("autoStart")), optional(text("password"))),
                    server::update_server_config_command));
  t.push_back(quick("open_file_with_native_app", args(text("path")),
                    open_file_with_native_app_command));
  t.push_back(task("enable_glass_blur", no_args(), native_blur::enable_glass_blur_command));
  t.push_back(task("disable_glass_blur", no_args(), native_blur::disable_glass_blur_command));
  t.push_back(task("reapply_rounded_corners", no_args(),
                   native_blur::reapply_rounded_corners_command));
  return t;
}

}  // namespace

// The table is built on the first call and is const from then on; C++ makes that first
// initialisation safe when several threads arrive together. The vector is static because the span,
// and the entry pointers that dispatch_command hands to its tasks, refer into it long after this
// call has returned.
std::span<const CommandEntry> table_entries() {
  static const std::vector<CommandEntry> table = build_table();
  return table;
}

}  // namespace kel::dispatcher
