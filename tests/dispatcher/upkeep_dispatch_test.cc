// The preflight, scheduler, purge and retry commands as the pages reach them.
#include <gtest/gtest.h>

#include "dispatcher/dispatcher.h"
#include "shared/event_sink.h"
#include "support/dispatch_call.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace kel {
namespace {

using commands::Json;
using kel::testing::call_command;

TEST(UpkeepDispatch, ArgumentErrorsNameTheCommand) {
  struct Case {
    const char* name;
    Json args;
    const char* error;
  };
  // This config reads without error, so in the second case the refusal can come only from
  // taskIndex.
  const Json config = Json{{"backupPaths", Json::array()}};
  const Case cases[] = {
      {"retry_failed_backup_items", Json::object(),
       "invalid args `items` for command `retry_failed_backup_items`: command "
       "retry_failed_backup_items missing required key items"},
      {"cleanup_one_oldest_version", Json{{"config", config}, {"taskIndex", -1}},
       "invalid args `taskIndex` for command `cleanup_one_oldest_version`: invalid value: "
       "integer `-1`, expected u64"},
      {"backup_preflight", Json::object(),
       "invalid args `config` for command `backup_preflight`: command backup_preflight missing "
       "required key config"},
  };
  // The texts are compared whole: they name the argument in the spelling the pages send and repeat
  // the command name.
  for (const auto& c : cases) {
    auto answer = call_command(c.name, c.args);
    EXPECT_FALSE(answer.ok) << c.name;
    EXPECT_EQ(answer.error, c.error) << c.name;
  }
}

TEST(UpkeepDispatch, EachCommandAnswersFromItsTask) {
  kel::testing::TempDir dir;
  kel::testing::EnvGuard env;
  env.set("APPDATA", (dir / "appdata").string());
  set_event_sink(std::make_shared<RecordingEventSink>());
  // With no tasks in the list, preflight has nothing to report and the purge has nothing to
  // delete, so both succeed with an empty array and null.
  const Json config = Json{{"backupPaths", Json::array()}, {"maxVer", 2}};

  auto preflight = call_command("backup_preflight", Json{{"config", config}});
  ASSERT_TRUE(preflight.ok) << preflight.error;
  EXPECT_EQ(preflight.value, Json::array());

  auto purge = call_command("delete_oldest", Json{{"config", config}});
  ASSERT_TRUE(purge.ok) << purge.error;
  EXPECT_TRUE(purge.value.is_null());

  auto cleanup =
      call_command("cleanup_one_oldest_version", Json{{"config", config}, {"taskIndex", 0}});
  // Index 0 is a valid number but lies past the end of the empty list. Unlike the -1 above, it
  // passes the argument reader and is refused by the command itself.
  EXPECT_FALSE(cleanup.ok);
  EXPECT_EQ(cleanup.error, "Backup task not found.");

  auto retry = call_command("retry_failed_backup_items", Json{{"items", Json::array()}});
  ASSERT_TRUE(retry.ok) << retry.error;
  EXPECT_EQ(retry.value["total_processed"], 0);

  // The folder is never created, so no crontab program can be found through PATH and the user's
  // own table stays untouched. Turning the schedule off still has to succeed. This comes last
  // because the changed PATH holds for whatever is called afterwards.
  env.set("PATH", (dir / "no-bin").string());
  auto scheduler =
      call_command("configure_scheduler", Json{{"config", Json{{"scheduler", "Not Set"}}}});
  ASSERT_TRUE(scheduler.ok) << scheduler.error;
  EXPECT_EQ(scheduler.value, "Scheduler disabled (crontab).");
  set_event_sink(nullptr);
}

}  // namespace
}  // namespace kel
