/*
 * Drives the profile commands through the dispatcher, the way the pages do, and compares three
 * things: the reply, the console_log events and the file on disk. The profile path is derived from
 * APPDATA, so the fixture redirects that variable and installs a recording sink before the first
 * command runs. A profile goes in as camelCase JSON, lands in config.json and comes back with
 * snake_case keys. The last tests bypass the dispatcher for part of their work and call
 * read_profile and write_profile directly, to check that parallel saves and a killed process leave
 * a whole file.
 */
#include "commands/profile_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "dispatcher/dispatcher.h"
#include "platform/process.h"
#include "shared/event_sink.h"
#include "support/dispatch_call.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace kel {
namespace {

namespace fs = std::filesystem;
using commands::Json;
using commands::RecordingReply;
using kel::testing::call_command;
using namespace std::chrono_literals;

// What the pages send: camelCase keys, two tasks, one with an identity.
Json page_profile() {
  // The value 5 for maxVer differs from the default 3 that an empty object loads with, so a key
  // lost on the way shows up as a wrong number.
  return Json::parse(R"({
    "backupPaths": [
      {"source": "/home/u/Photos", "destination": "/media/u/Backup/Photos", "enabled": true,
       "destinationIdentity": {"root": "/media/u/Backup", "volumeId": "1A2B",
                               "volumeLabel": "Backup", "networkShare": ""}},
      {"source": "/home/u/Docs", "destination": "//nas/docs", "enabled": false,
       "destinationIdentity": null}
    ],
    "maxVer": 5, "excludePatterns": ["*.tmp"], "excludeDefaultCleared": false,
    "scheduler": "Daily", "time": "17:00", "theme": "light", "language": "en",
    "uiState": {"font_scale_percent": 110}
  })");
}

// Gives each test its own data folder and its own event record, so that no test sees a profile or
// a console line from another.
class ProfileCommandsTest : public ::testing::Test {
 protected:
  // Only the variable is set; the appdata folder is not created here. The first load therefore
  // meets a missing folder, and tests that plant a file must create the parent folder themselves.
  void SetUp() override {
    env_.set("APPDATA", (dir_ / "appdata").string());
    sink_ = std::make_shared<RecordingEventSink>();
    set_event_sink(sink_);
  }
  // The sink is registered for the whole process, so it is taken out again before the next test
  // installs its own.
  void TearDown() override { set_event_sink(nullptr); }
  // The location is spelled out by hand instead of being asked from the commands, so a change of
  // folder or file name fails the tests.
  fs::path config_file() const { return dir_ / "appdata" / "kelVORANT" / "config.json"; }

  // Declared before env_ and so destroyed after it: the folder outlives the guard of the variable
  // that points into it.
  testing::TempDir dir_;
  testing::EnvGuard env_;
  std::shared_ptr<RecordingEventSink> sink_;
};

TEST_F(ProfileCommandsTest, SaveThenLoadRoundTripsTwoTasks) {
  RecordingReply::Answer none = call_command("load_profile", Json::object());
  ASSERT_TRUE(none.ok) << none.error;
  EXPECT_TRUE(none.value.is_null()) << "no data folder yet: no profile";

  RecordingReply::Answer saved = call_command("save_profile", Json{{"config", page_profile()}});
  ASSERT_TRUE(saved.ok) << saved.error;
  EXPECT_EQ(saved.value, Json(config_file().string()));
  // Comparing the whole list also proves that the earlier load, which found nothing, wrote no
  // console line.
  EXPECT_EQ(sink_->payloads_of("console_log"),
            std::vector<nlohmann::json>{"Profile saved: " + config_file().string()});

  RecordingReply::Answer loaded = call_command("load_profile", Json::object());
  ASSERT_TRUE(loaded.ok) << loaded.error;
  const Json& p = loaded.value;
  ASSERT_EQ(p["backup_paths"].size(), 2u);
  // The keys inside the identity keep their camelCase spelling, while the keys around them change
  // to snake_case.
  EXPECT_EQ(p["backup_paths"][0]["destination_identity"]["volumeId"], "1A2B");
  EXPECT_TRUE(p["backup_paths"][1]["destination_identity"].is_null());
  EXPECT_EQ(p["backup_paths"][1]["enabled"], false);
  EXPECT_EQ(p["max_ver"], 5);
  EXPECT_EQ(p["scheduler"], "Daily");
  EXPECT_EQ(p.begin().key(), "backup_paths") << "snake_case keys in file order";
  // Searching for a blank shows compact output only as long as no string in the sample holds one;
  // keep that in mind when changing page_profile.
  EXPECT_EQ(loaded.value.dump().find(' '), std::string::npos) << "compact";
  EXPECT_EQ(loaded.value.dump().find('\n'), std::string::npos);

  // The file is the indented layout: two blanks, line feeds only, no final line break.
  std::string text = testing::read_file(config_file());
  EXPECT_TRUE(text.starts_with("{\n  \"backup_paths\": [\n    {\n")) << text;
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(text.find('\r'), std::string::npos);

  // Saving quietly the loaded reply gives the same file and no console line.
  sink_->clear();
  // The loaded reply has snake_case keys and the pages send camelCase, so this save also shows
  // that both spellings are read.
  RecordingReply::Answer quiet = call_command("save_profile_quiet", Json{{"config", loaded.value}});
  ASSERT_TRUE(quiet.ok) << quiet.error;
  EXPECT_EQ(quiet.value, Json(config_file().string()));
  EXPECT_TRUE(sink_->payloads_of("console_log").empty());
  EXPECT_EQ(testing::read_file(config_file()), text);
}

TEST_F(ProfileCommandsTest, BadConfigFailsFromItsTaskAndWritesNothing) {
  Json profile = page_profile();
  // One missing field in the first task is enough to refuse the whole profile, although the second
  // task is complete.
  profile["backupPaths"][0].erase("destination");
  for (const char* name : {"save_profile", "save_profile_quiet"}) {
    RecordingReply::Answer answer = call_command(name, Json{{"config", profile}});
    EXPECT_FALSE(answer.ok);
    // Only the start is compared here, because the reader's own detail follows the colon. The
    // missing key below has a fixed text and is compared whole.
    EXPECT_TRUE(
        answer.error.starts_with(std::string("invalid args `config` for command `") + name + "`: "))
        << answer.error;
    answer = call_command(name, Json::object());
    EXPECT_EQ(answer.error, std::string("invalid args `config` for command `") + name +
                                "`: command " + name + " missing required key config");
  }
  // Nothing is cleaned up between the calls, so this one check covers all four refused saves.
  EXPECT_FALSE(fs::exists(config_file()));
  EXPECT_TRUE(sink_->payloads_of("console_log").empty());
}

TEST_F(ProfileCommandsTest, UnreadableProfilesFailTheLoad) {
  struct Case {
    std::string content;
    std::string error_start;
  };
  // Each content fails at a different stage: nothing to parse, a byte that is not UTF-8, a byte
  // order mark that is valid UTF-8 but starts no JSON value, and a second value after a complete
  // first one.
  for (const Case& c : std::vector<Case>{
           {"", "EOF while parsing a value at line 1 column 0"},
           {std::string("{\"theme\": \"\xff\"}"), "stream did not contain valid UTF-8"},
           {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
           {"{} {}", "trailing characters"},
       }) {
    fs::create_directories(config_file().parent_path());
    testing::TempDir scratch;
    fs::copy_file(scratch.write("c", c.content), config_file(),
                  fs::copy_options::overwrite_existing);
    RecordingReply::Answer answer = call_command("load_profile", Json::object());
    EXPECT_FALSE(answer.ok) << c.content;
    // A prefix is enough, so a position or the note about a kept copy may follow the text.
    EXPECT_TRUE(answer.error.starts_with(c.error_start)) << answer.error;
  }
  // A hand-written empty object loads as the defaults.
  testing::TempDir scratch;
  // Line feeds after the object are plain white space and pass, unlike the second object in the
  // cases above.
  fs::copy_file(scratch.write("c", "{}\n\n"), config_file(), fs::copy_options::overwrite_existing);
  RecordingReply::Answer defaults = call_command("load_profile", Json::object());
  ASSERT_TRUE(defaults.ok) << defaults.error;
  EXPECT_EQ(defaults.value["max_ver"], 3);
  EXPECT_EQ(defaults.value["theme"], "dark");

  // A folder where the file should be is an error, not "no profile".
  fs::remove(config_file());
  fs::create_directories(config_file());
  RecordingReply::Answer folder = call_command("load_profile", Json::object());
  EXPECT_FALSE(folder.ok);
  EXPECT_EQ(folder.error, "Is a directory");
}

// The files named "config.json.damaged-*" beside the profile, with their content.
std::vector<std::pair<std::string, std::string>> damaged_copies(const fs::path& folder) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    std::string name = e.path().filename().string();
    if (!name.starts_with("config.json.damaged-")) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out.emplace_back(name, std::string(std::istreambuf_iterator<char>(in), {}));
  }
  // Directory order is unspecified; sorting by name gives the callers a stable order to index
  // into.
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(ProfileCommandsTest, ADamagedProfileIsKeptAsideBeforeAnySave) {
  const std::string damaged = "{\"max_ver\": 5,, \"theme\": \"light\"}";
  fs::create_directories(config_file().parent_path());
  // The stream is a temporary, so it is closed and flushed at the end of this statement, before
  // the command reads the file.
  std::ofstream(config_file(), std::ios::binary) << damaged;

  // Loading reports the reader's error and where the file went.
  RecordingReply::Answer load = call_command("load_profile", Json::object());
  ASSERT_FALSE(load.ok);
  // Column 15 is the second comma: the brace is column 1, the quoted key takes 2 to 10, the colon
  // 11, the blank 12, the 5 column 13 and the first comma 14.
  EXPECT_TRUE(load.error.starts_with(
      "key must be a string at line 1 column 15. The damaged profile was kept aside as "))
      << load.error;
  auto kept = damaged_copies(config_file().parent_path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_NE(load.error.find(kept[0].first), std::string::npos);
  EXPECT_EQ(kept[0].second, damaged);
  // The file was moved and not copied, which is why the next load answers null instead of failing
  // again.
  EXPECT_FALSE(fs::exists(config_file()));
  EXPECT_TRUE(call_command("load_profile", Json::object()).value.is_null())
      << "afterwards: no profile";

  // A save that meets a damaged file (nobody loaded it first) keeps it aside too, under a
  // second name when the first is taken within the same second.
  std::ofstream(config_file(), std::ios::binary) << damaged;
  RecordingReply::Answer save =
      call_command("save_profile_quiet", Json{{"config", page_profile()}});
  ASSERT_TRUE(save.ok) << save.error;
  kept = damaged_copies(config_file().parent_path());
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1].second, damaged);
  EXPECT_TRUE(call_command("load_profile", Json::object()).ok);

  // A good profile is replaced as before, and a file that cannot be read is not called damaged.
  ASSERT_TRUE(call_command("save_profile_quiet", Json{{"config", page_profile()}}).ok);
  fs::remove(config_file());
  fs::create_directories(config_file());
  EXPECT_EQ(call_command("load_profile", Json::object()).error, "Is a directory");
  // Still two: neither replacing a good profile nor meeting a folder in its place adds a copy.
  EXPECT_EQ(damaged_copies(config_file().parent_path()).size(), 2u);
}

TEST_F(ProfileCommandsTest, ConcurrentSavesLeaveOneWholeProfile) {
  std::vector<std::shared_ptr<RecordingReply>> replies;
  for (int i = 0; i < 20; ++i) {
    Json profile = page_profile();
    // The saves differ only in this number, 1 to 20. Which one lands last is not fixed, so the
    // checks below never ask for a particular value.
    profile["maxVer"] = i + 1;
    auto reply = std::make_shared<RecordingReply>();
    replies.push_back(reply);
    ASSERT_TRUE(dispatch_command("save_profile_quiet", Json{{"config", profile}}, reply));
  }
  // All replies must be in before the folder is listed, or the temporary file of a running save
  // could be mistaken for a leftover.
  for (auto& r : replies) ASSERT_TRUE(r->wait_for(20s).has_value());
  auto loaded = commands::read_profile();
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  ASSERT_TRUE(loaded.value().has_value());
  EXPECT_EQ(loaded.value()->backup_paths.size(), 2u);
  for (const auto& entry : fs::directory_iterator(config_file().parent_path())) {
    EXPECT_EQ(entry.path().filename(), "config.json") << "no temporary file is left behind";
  }
}

// Runs in a child process only (see the test below): saves large profiles until it is killed.
TEST(ProfileSaveChild, DISABLED_SavesUntilKilled) {
  // No fixture runs here, so the profile path depends on the APPDATA the process was started with.
  // The 5000 tasks make each write long enough for the kill to have a fair chance of landing
  // inside one.
  BackupConfig config;
  for (int i = 0; i < 5000; ++i) {
    config.backup_paths.push_back(
        BackupPath{"/source/" + std::to_string(i), "/destination/" + std::to_string(i)});
  }
  for (std::uint32_t round = 1;; ++round) {
    config.max_ver = round;
    // A failed write leaves the endless loop, so the child ends by itself and the parent notices
    // that the timeout was not reached.
    ASSERT_TRUE(commands::write_profile(config).ok());
  }
}

TEST_F(ProfileCommandsTest, KillingTheProcessDuringASaveLeavesAWholeProfile) {
  // On Linux this link names the running test binary, which is started again as the child.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  for (int round = 0; round < 3; ++round) {
    platform::ProcessRequest request;
    request.program = self.string();
    // The DISABLED_ prefix keeps the endless test out of normal runs; this flag admits it and the
    // filter leaves it as the only one.
    request.args = {"--gtest_also_run_disabled_tests",
                    "--gtest_filter=ProfileSaveChild.DISABLED_SavesUntilKilled"};
    // The limits are 300, 370 and 440 ms, so the kill falls at a different point of the save loop
    // each round.
    request.timeout = std::chrono::milliseconds(300 + 70 * round);
    platform::ProcessResult result = platform::run_process(request);
    ASSERT_TRUE(result.started) << result.error;
    ASSERT_TRUE(result.timed_out) << result.stdout_text << result.stderr_text;
    auto loaded = commands::read_profile();
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    // No profile is an allowed outcome, since the kill may come before the first save is complete.
    // A profile that exists must hold all 5000 tasks.
    if (loaded.value().has_value()) {
      EXPECT_EQ(loaded.value()->backup_paths.size(), 5000u);
    }
  }
}

}  // namespace
}  // namespace kel
