/*
 * Sends commands by name through the dispatcher and checks the answers, the exact error texts and
 * the state they change. The helper call pairs a recording reply with the dispatcher's own result,
 * so a test can tell an unknown name from a command that failed. The user-active flag, the
 * capacity decision and the two request ids belong to the whole process and outlive a test, so a
 * case that expects no change first stores a value that would show one.
 */
#include "dispatcher/dispatcher.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "shared/event_sink.h"
#include "shared/run_state.h"

namespace kel {
namespace {

using commands::Json;
using commands::RecordingReply;
using namespace std::chrono_literals;

// An unknown name gives handled false and no answer. A known command that does not answer in time
// gives handled true and an empty answer, so tests check the answer before they read it.
struct Outcome {
  bool handled = false;
  std::optional<RecordingReply::Answer> answer;
};

Outcome call(std::string_view name, const Json& args) {
  auto reply = std::make_shared<RecordingReply>();
  Outcome out;
  out.handled = dispatch_command(name, args, reply);
  // A known command may answer later from another thread, so it gets up to ten seconds. An unknown
  // name is left unanswered, and waiting for it would only cost time.
  out.answer = reply->wait_for(out.handled ? 10s : 0ms);
  return out;
}

// No trimming, case folding or prefix match takes place: a capital, a trailing space or a lost
// underscore each makes the name unknown. The caller then has to report it, with the text checked
// at the end.
TEST(Dispatcher, NamesMatchByteForByte) {
  for (const char* name : {"Set_backup_user_active", "set_backup_user_active ",
                           "setbackup_user_active", "SET_BACKUP_USER_ACTIVE", "", "plugin:x"}) {
    auto reply = std::make_shared<RecordingReply>();
    EXPECT_FALSE(dispatch_command(name, Json{{"active", true}}, reply)) << name;
    EXPECT_FALSE(reply->current().has_value()) << "an unknown name is left unanswered";
  }
  // Two spaces stand before "not": one belongs to the name as sent, the other to the message.
  EXPECT_EQ(command_not_found_error("start_backup "), "Command start_backup  not found");
}

// The table must be a subsequence of this list. A name listed here may be absent from the table,
// but the table may not hold an unlisted, repeated or misplaced one. A new command therefore needs
// its name at the matching place here and a higher count below.
TEST(Dispatcher, TableNamesAreUniqueAndInTableOrder) {
  static const std::vector<std::string_view> kOrder = {"select_folder",
                                                       "load_external_ui_assets",
                                                       "export_external_ui_assets",
                                                       "start_backup",
                                                       "retry_failed_backup_items",
                                                       "view_failed_backup_file",
                                                       "resolve_backup_capacity",
                                                       "backup_preflight",
                                                       "cleanup_one_oldest_version",
                                                       "pause_backup",
                                                       "resume_backup",
                                                       "set_backup_user_active",
                                                       "load_profile",
                                                       "save_profile",
                                                       "save_profile_quiet",
                                                       "clear_index",
                                                       "clear_index_and_thumbnail",
                                                       "analyzer_index_health",
                                                       "delete_oldest",
                                                       "view_log_file",
                                                       "configure_scheduler",
                                                       "open_external_url",
                                                       "quit_app",
                                                       "restore_main_window",
                                                       "analyze_space",
                                                       "analyze_space_indexed",
                                                       "analyzer_search",
                                                       "load_more_search_results",
                                                       "cancel_analyzer_search",
                                                       "cancel_analyzer_background_index",
                                                       "analyzer_copy_to_source",
                                                       "analyzer_copy_to_destination",
                                                       "analyzer_delete",
                                                       "analyzer_open_location",
                                                       "analyzer_open_item",
                                                       "analyzer_save_as",
                                                       "analyzer_native_quicklook",
                                                       "close_native_quicklook",
                                                       "analyzer_thumbnail",
                                                       "analyzer_thumbnail_manifest",
                                                       "analyzer_thumbnail_manifest_cached",
                                                       "warm_thumbnail_manifest",
                                                       "analyzer_mirror_folder",
                                                       "analyzer_sync_folder",
                                                       "check_duplicate_checkpoint",
                                                       "scan_duplicates",
                                                       "delete_duplicate_files",
                                                       "create_duplicate_hardlinks",
                                                       "get_launch_mode",
                                                       "get_platform",
                                                       "get_system_memory_info",
                                                       "get_process_cpu_usage",
                                                       "get_system_monitor",
                                                       "benchmark_seek_read_speed",
                                                       "delete_temp_files",
                                                       "auto_config_windows",
                                                       "auto_config_user_backup_paths",
                                                       "refresh_analyzer_background_index",
                                                       "check_for_update",
                                                       "perform_update",
                                                       "get_last_completed_timestamps",
                                                       "get_http_server_status",
                                                       "start_http_server",
                                                       "stop_http_server",
                                                       "get_smb_server_status",
                                                       "start_smb_server",
                                                       "stop_smb_server",
                                                       "get_smb_server_info",
                                                       "get_webdav_server_status",
                                                       "start_webdav_server",
                                                       "stop_webdav_server",
                                                       "get_webdav_server_info",
                                                       "get_photos_server_status",
                                                       "start_photos_server",
                                                       "stop_photos_server",
                                                       "get_photos_server_info",
                                                       "get_server_info",
                                                       "get_server_config",
                                                       "update_server_config",
                                                       "open_file_with_native_app",
                                                       "enable_glass_blur",
                                                       "disable_glass_blur",
                                                       "reapply_rounded_corners"};
  ASSERT_EQ(kOrder.size(), 83u);
  // First position still allowed for the next match. When start_backup is found at index 3, the
  // search goes on from 4, so a second start_backup, or load_external_ui_assets from index 1, is
  // no longer found and fails.
  std::size_t next = 0;
  for (const auto& entry : command_table()) {
    auto it = std::find(kOrder.begin() + next, kOrder.end(), entry.name);
    // This has to stop the test: going on from the end of the list would put the next search start
    // past it, which is undefined.
    ASSERT_NE(it, kOrder.end()) << entry.name << " is unknown, repeated or out of order";
    next = static_cast<std::size_t>(it - kOrder.begin()) + 1;
    // An entry without a function would match by name and fail only when the command is called.
    EXPECT_TRUE(static_cast<bool>(entry.run)) << entry.name;
  }
}

TEST(Dispatcher, ArgumentErrorsOfAQuickCommand) {
  struct Case {
    Json args;
    std::string error;
  };
  const std::string frame = "invalid args `active` for command `set_backup_user_active`: ";
  // Starts from false because several of the bad calls carry a true value, which would show here
  // if it got through.
  USER_ACTIVE.store(false);
  // A null counts as present with the wrong type, so its text differs from that of a missing key.
  // The text "true" is not converted, the key is matched with its case, and a bare array is not
  // read by position.
  for (const Case& c : std::vector<Case>{
           {Json::object(), frame + "command set_backup_user_active missing required key active"},
           {Json{{"active", nullptr}}, frame + "invalid type: null, expected a boolean"},
           {Json{{"active", "true"}}, frame + "invalid type: string \"true\", expected a boolean"},
           {Json{{"Active", true}},
            frame + "command set_backup_user_active missing required key active"},
           {Json::array({true}),
            frame + "command set_backup_user_active missing required key active"},
       }) {
    Outcome out = call("set_backup_user_active", c.args);
    ASSERT_TRUE(out.handled);
    ASSERT_TRUE(out.answer.has_value());
    EXPECT_FALSE(out.answer->ok) << c.args.dump();
    EXPECT_EQ(out.answer->error, c.error) << c.args.dump();
    EXPECT_FALSE(USER_ACTIVE.load()) << "a failed call has no effect";
  }
}

TEST(Dispatcher, ExtraMembersAreIgnored) {
  // Starts from false so that the change to true can be seen. The second call then shows that the
  // argument's value is stored, not merely that the flag gets raised.
  USER_ACTIVE.store(false);
  Outcome out = call("set_backup_user_active", Json{{"active", true}, {"other", 1}});
  ASSERT_TRUE(out.answer && out.answer->ok);
  EXPECT_TRUE(out.answer->value.is_null());
  EXPECT_TRUE(USER_ACTIVE.load());
  out = call("set_backup_user_active", Json{{"active", false}});
  EXPECT_FALSE(USER_ACTIVE.load());
}

// When the call carries bytes in place of named values, the error says so and does not report the
// key as missing. The command's name and the key still appear, as in the other argument errors.
TEST(Dispatcher, RawBodyFailsEveryArgument) {
  auto reply = std::make_shared<RecordingReply>();
  commands::CommandInvocation inv;
  inv.name = "resolve_backup_capacity";
  inv.args.raw_body = true;
  // The invocation is moved into the dispatcher, so the test keeps its own pointer to the reply
  // for reading the answer.
  inv.reply = reply;
  ASSERT_TRUE(dispatch_command(std::move(inv)));
  // Read without waiting: this command has answered by the time the dispatch returns.
  auto answer = reply->current();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->error,
            "invalid args `decision` for command `resolve_backup_capacity`: command "
            "resolve_backup_capacity expected a value for key decision but the IPC call used a "
            "bytes payload");
}

// Only the three exact words are kept; other text becomes "cancel", so a garbled answer can never
// let a backup continue. The call still succeeds with null, and the caller is not told that its
// word was replaced.
TEST(Dispatcher, CapacityAnswerIsNormalised) {
  struct Case {
    Json decision;
    std::string stored;
  };
  for (const Case& c : std::vector<Case>{{"continue", "continue"},
                                         {"recheck", "recheck"},
                                         {"cancel", "cancel"},
                                         {"Continue", "cancel"},
                                         {" continue", "cancel"},
                                         {"RECHECK", "cancel"},
                                         {"", "cancel"},
                                         {"yes", "cancel"}}) {
    Outcome out = call("resolve_backup_capacity", Json{{"decision", c.decision}});
    ASSERT_TRUE(out.answer && out.answer->ok);
    EXPECT_TRUE(out.answer->value.is_null());
    EXPECT_EQ(peek_capacity_decision(), c.stored) << c.decision.dump();
  }
  // A decision that is not text stores nothing.
  store_capacity_decision("recheck");
  // The number fails while the argument is read, before any word is replaced. "recheck" is stored
  // beforehand because the loop left "cancel", which could not be told from a replaced answer.
  Outcome out = call("resolve_backup_capacity", Json{{"decision", 1}});
  ASSERT_TRUE(out.answer.has_value());
  EXPECT_FALSE(out.answer->ok);
  EXPECT_EQ(peek_capacity_decision(), "recheck");
}

TEST(Dispatcher, CapacityAnswerWakesTheWaitingBackup) {
  // The recording sink is how the test learns that the question has been put.
  auto sink = std::make_shared<RecordingEventSink>();
  set_event_sink(sink);
  // Asking blocks until an answer comes, so it runs on a thread of its own. The test answers only
  // once the warning event is recorded, which keeps the answer from arriving before the question.
  auto waiter = std::async(std::launch::async, [] { return ask_capacity_decision({}); });
  while (sink->payloads_of("backup_capacity_warning").empty()) std::this_thread::sleep_for(1ms);
  call("resolve_backup_capacity", Json{{"decision", "Continue"}});
  // The capital letter makes the answer "cancel" before the waiting side gets it, so replacement
  // and waking are checked together. Getting the result blocks until the question has returned.
  EXPECT_EQ(waiter.get(), "cancel");
  set_event_sink(nullptr);
}

// Both commands read the same kind of request and differ only in the slot they write, so one table
// serves for both.
TEST(Dispatcher, CancelCommandsStoreTheRequestId) {
  struct Case {
    Json request;
    std::optional<std::uint64_t> stored;  // none: the call fails and stores nothing
  };
  // The id may come under either spelling or as the single element of an array. A missing or null
  // id is accepted and stored as 0, but an empty array is an error, as are a negative number, a
  // second element and plain text. Both spellings at once fail too, even though each alone is
  // valid.
  const std::vector<Case> cases = {
      {Json{{"requestId", 7}}, 7},
      {Json{{"request_id", 7}}, 7},
      {Json::array({7}), 7},
      {Json::object(), 0},
      {Json{{"requestId", nullptr}}, 0},
      {Json::array({nullptr}), 0},
      {Json{{"requestId", 9}, {"other", "x"}}, 9},
      {Json{{"requestId", -1}}, std::nullopt},
      {Json::array(), std::nullopt},
      {Json::array({1, 2}), std::nullopt},
      {"7", std::nullopt},
      {Json{{"requestId", 1}, {"request_id", 2}}, std::nullopt},
  };
  for (auto [name, slot] :
       {std::pair{"cancel_analyzer_search", &ACTIVE_SEARCH_ID},
        std::pair{"cancel_analyzer_background_index", &ACTIVE_INDEX_REFRESH_ID}}) {
    for (const Case& c : cases) {
      // This number is in none of the cases, so a slot left alone can be told from one that was
      // set, even from one set to 0. It is stored again before each call because the case before
      // may have changed it.
      slot->store(12345);
      Outcome out = call(name, Json{{"request", c.request}});
      ASSERT_TRUE(out.answer.has_value());
      if (c.stored) {
        EXPECT_TRUE(out.answer->ok) << name << " " << c.request.dump() << out.answer->error;
        EXPECT_EQ(slot->load(), *c.stored) << name << " " << c.request.dump();
      } else {
        EXPECT_FALSE(out.answer->ok) << name << " " << c.request.dump();
        // Only the start is compared, since the rest depends on what was wrong with the request.
        EXPECT_TRUE(out.answer->error.starts_with(
            std::string("invalid args `request` for command `") + name + "`: "))
            << out.answer->error;
        EXPECT_EQ(slot->load(), 12345u) << name << " " << c.request.dump();
      }
    }
  }
}

// Once the end of the process has begun, a quick and a task command are both answered with the
// closing text and nothing runs; unknown names stay unknown. The end is never undone, so the case
// runs in a child process of its own.
TEST(Dispatcher, ClosingAnswersEveryCommandWithoutRunningIt) {
  // In this style the child starts the test program afresh and runs only this test, so it does not
  // inherit the state of threads that earlier tests started.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The quick call asks for the opposite of the current flag, so an unchanged flag proves that it
  // did not run. Everything is folded into one exit code because a failed expectation inside the
  // child would not reach the parent. The child leaves through _Exit, which skips exit handlers
  // and static destructors.
  EXPECT_EXIT(
      {
        commands::begin_closing();
        const bool before = USER_ACTIVE.load();
        Outcome quick = call("set_backup_user_active", Json{{"active", !before}});
        Outcome task = call("get_platform", Json::object());
        auto unknown = std::make_shared<RecordingReply>();
        const bool ok =
            quick.handled && quick.answer && !quick.answer->ok &&
            quick.answer->error == commands::kClosingText && USER_ACTIVE.load() == before &&
            task.handled && task.answer && !task.answer->ok &&
            task.answer->error == commands::kClosingText &&
            !dispatch_command("no_such_command", Json::object(), unknown);
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kel
