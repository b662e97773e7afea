/*
 * Drives the two settings commands and looks at their three effects: the config file, the
 * autostart entry and the console lines. update_server_config_command() takes read-only, locked,
 * auto-start and password in that order, and std::nullopt leaves a setting as it is.
 * get_server_config_command() reports the saved state as JSON. Console lines arrive as console_log
 * events in a recording sink that the fixture installs.
 */
#include "server_core/server_settings_commands.h"

#include <gtest/gtest.h>

#include "server_core/server_config.h"
#include "shared/event_sink.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace kel::server {
namespace {

using testing::read_file;

class SettingsCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("APPDATA", (dir_ / "appdata").string());
    // The autostart entry is written below this folder. Without the redirect the tests would
    // change the autostart entries of the user who runs them.
    env_.set("XDG_CONFIG_HOME", (dir_ / "config").string());
    dir_.mkdir("appdata/kelVORANT");
    set_event_sink(sink_);
  }
  // The sink is set for the whole process, so it is taken out again before the next test.
  void TearDown() override { set_event_sink(nullptr); }
  std::vector<std::string> console() const {
    std::vector<std::string> out;
    for (auto& p : sink_->payloads_of("console_log")) out.push_back(p.get<std::string>());
    return out;
  }
  std::filesystem::path file() const { return dir_ / "appdata/kelVORANT/server_config.json"; }

  testing::TempDir dir_;
  testing::EnvGuard env_;
  std::shared_ptr<RecordingEventSink> sink_ = std::make_shared<RecordingEventSink>();
};

TEST_F(SettingsCommandsTest, ReportsTheFourSettingsAndNeverThePassword) {
  ASSERT_TRUE(update_server_config_command(false, true, std::nullopt, "hunter2-pass").ok());
  auto reply = get_server_config_command();
  ASSERT_TRUE(reply.ok());
  // Comparing the whole dump means that an extra key, such as the password or its hash, would fail
  // the test.
  EXPECT_EQ(reply->dump(),
            R"({"auto_start":false,"has_password":true,"locked":true,"read_only":false})");
  EXPECT_EQ(read_file(file()).find("hunter2-pass"), std::string::npos);
  EXPECT_TRUE(verify_server_password(*load_server_config(), "hunter2-pass"));
  for (const auto& line : console()) EXPECT_EQ(line.find("hunter2"), std::string::npos);

  // An empty password clears the stored one, whereas std::nullopt would have kept it.
  ASSERT_TRUE(update_server_config_command(std::nullopt, std::nullopt, std::nullopt, "").ok());
  EXPECT_FALSE((*get_server_config_command())["has_password"].get<bool>());
}

TEST_F(SettingsCommandsTest, AChangeIsSavedOnAFreshInstallWithoutADataFolder) {
  // Removes what SetUp made. Saving has to create the missing folders itself, whereas a mere load
  // leaves a missing data folder alone.
  std::filesystem::remove_all(dir_ / "appdata");
  ASSERT_TRUE(update_server_config_command(false, std::nullopt, std::nullopt, std::nullopt).ok());
  EXPECT_FALSE((*get_server_config_command())["read_only"].get<bool>());
}

TEST_F(SettingsCommandsTest, AccessModeLineOnlyWhenReadOnlyChanges) {
  ASSERT_TRUE(update_server_config_command(true, std::nullopt, std::nullopt, std::nullopt).ok());
  // read_only is true by default, so setting it to true changes nothing and gives no line.
  EXPECT_TRUE(console().empty());
  ASSERT_TRUE(update_server_config_command(false, std::nullopt, std::nullopt, std::nullopt).ok());
  EXPECT_EQ(console(), std::vector<std::string>{
                           "SERVER: Access Mode saved to disk: read_only true -> false (LAN "
                           "browser picks this up on its next request, no server restart needed)"});
}

TEST_F(SettingsCommandsTest, NoArgumentsRewritesUnchangedAndLeavesAutostartAlone) {
  // The first load writes the default file, which gives the comparison below a text to start from.
  ASSERT_TRUE(load_server_config().ok());
  std::string before = read_file(file());
  auto reply = update_server_config_command(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(reply.ok());
  EXPECT_TRUE(reply->is_null());
  EXPECT_EQ(read_file(file()), before);
  EXPECT_TRUE(console().empty());
  // The autostart folder does not exist beforehand, so its absence shows that an omitted
  // auto-start argument never reached the entry, not even to remove it.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "config/autostart"));
}

TEST_F(SettingsCommandsTest, AutostartFollowsTheSetting) {
  // The entry exists exactly while the setting is on: true creates it and false deletes it.
  const auto entry = dir_ / "config/autostart/kelVORANT.desktop";
  ASSERT_TRUE(update_server_config_command(std::nullopt, std::nullopt, true, std::nullopt).ok());
  EXPECT_TRUE(std::filesystem::exists(entry));
  EXPECT_TRUE((*get_server_config_command())["auto_start"].get<bool>());
  ASSERT_TRUE(update_server_config_command(std::nullopt, std::nullopt, false, std::nullopt).ok());
  EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST_F(SettingsCommandsTest, AutostartFailureIsOnlyAConsoleLine) {
  // A plain file blocks the creation of the autostart folder, so the entry cannot be written. The
  // command still succeeds and reports the failure in a single console line.
  dir_.write("config/autostart", "a file where the folder should be");
  auto reply = update_server_config_command(std::nullopt, std::nullopt, true, std::nullopt);
  ASSERT_TRUE(reply.ok());
  ASSERT_EQ(console().size(), 1u);
  EXPECT_EQ(console()[0].rfind("SERVER: Failed to update auto-start: ", 0), 0u);
}

TEST_F(SettingsCommandsTest, UnparsableFileShowsDefaultsAndASaveFailureIsTheReply) {
  dir_.write("appdata/kelVORANT/server_config.json", "{not json");
  // A broken file is shown as the defaults, hence read_only is true, instead of as an error.
  EXPECT_EQ((*get_server_config_command()).dump(),
            R"({"auto_start":false,"has_password":false,"locked":false,"read_only":true})");

  std::filesystem::remove(file());
  // A folder under the file's name makes the save fail. The error then becomes the reply.
  std::filesystem::create_directory(file());
  auto reply = update_server_config_command(false, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().rfind("Failed to write config: ", 0), 0u);
  // read_only was to go from true to false, but the line that says it was saved must not appear
  // when the save failed.
  EXPECT_TRUE(console().empty());
}

}  // namespace
}  // namespace kel::server
