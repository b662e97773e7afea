/*
 * Checks restart_lan_servers_at_startup(), which loads the saved config, starts each server whose
 * flag is set and brings the autostart entry in line with auto_start. Failed starts go to the
 * central log. Callables that only note their name stand in place of the servers, so the tests can
 * check which were started and in what order. APPDATA, XDG_CONFIG_HOME and the log folder all lie
 * in a temporary folder.
 */
#include "server_core/startup_restart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server_core/server_config.h"
#include "shared/central_log.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace kel::server {
namespace {

using testing::read_file;

class StartupRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("APPDATA", (dir_ / "appdata").string());
    env_.set("XDG_CONFIG_HOME", (dir_ / "config").string());
    dir_.mkdir("appdata/kelVORANT");
    dir_.mkdir("logs");
    set_central_log_folder(dir_ / "logs");
  }
  // The log folder is set for the whole process, so it is reset before the temporary folder
  // disappears.
  void TearDown() override { set_central_log_folder({}); }

  // Starts that record their call; `failing` ones answer with the text "port in use".
  LanServerStarts recording(std::vector<std::string> failing = {}) {
    auto make = [this, failing](std::string name) {
      // Both lists and names are copied into the callable, because it runs after recording() has
      // returned. It also holds this, so it must not outlive the fixture.
      return [this, failing, name]() -> Status {
        started_.push_back(name);
        for (const auto& f : failing)
          if (f == name) return make_error("Address already in use");
        return ok_status();
      };
    };
    return {make("http"), make("smb"), make("webdav"), make("photos")};
  }
  std::string log() const { return read_file(central_log_path()); }

  testing::TempDir dir_;
  testing::EnvGuard env_;
  std::vector<std::string> started_;
};

TEST_F(StartupRestartTest, StartsEveryEnabledServerInOrderWhateverTheOthersDo) {
  ServerConfig config = default_server_config();
  config.http_enabled = config.smb_enabled = config.webdav_enabled = config.photos_enabled = true;
  ASSERT_TRUE(save_server_config(config).ok());
  // HTTP comes first and fails, which shows that a failure does not stop the three servers after
  // it.
  restart_lan_servers_at_startup(recording({"http"}));
  EXPECT_EQ(started_, (std::vector<std::string>{"http", "smb", "webdav", "photos"}));
  EXPECT_NE(log().find("STARTUP: failed to auto-restart HTTP server: Address already in use"),
            std::string::npos);
  // A start that succeeds leaves no line about its server.
  EXPECT_EQ(log().find("Photos server"), std::string::npos);
}

TEST_F(StartupRestartTest, WithEveryFlagClearOnlyTheAutostartEntryIsBroughtInLine) {
  ServerConfig config = default_server_config();
  // The server flags are all off by default, so this setting alone is left to act on.
  config.auto_start = true;
  ASSERT_TRUE(save_server_config(config).ok());
  restart_lan_servers_at_startup(recording());
  EXPECT_TRUE(started_.empty());
  EXPECT_TRUE(std::filesystem::exists(dir_ / "config/autostart/kelVORANT.desktop"));
}

TEST_F(StartupRestartTest, AnUnreadableFileStartsNothingAndLeavesTheAutostartEntry) {
  // An entry from before must survive: a config that cannot be read does not say whether autostart
  // is wanted, so nothing may be removed on its account.
  dir_.write("config/autostart/kelVORANT.desktop", "[Desktop Entry]\n");
  dir_.write("appdata/kelVORANT/server_config.json", "{ not json");
  restart_lan_servers_at_startup(recording());
  EXPECT_TRUE(started_.empty());
  EXPECT_TRUE(std::filesystem::exists(dir_ / "config/autostart/kelVORANT.desktop"));
}

TEST_F(StartupRestartTest, AStartThatIsMissingIsReportedAsAFailedStart) {
  ServerConfig config = default_server_config();
  config.photos_enabled = true;
  ASSERT_TRUE(save_server_config(config).ok());
  LanServerStarts starts = recording();
  // The flag is set but there is nothing to call. This has to end as a logged failure and not as a
  // call through an empty function.
  starts.photos = nullptr;
  restart_lan_servers_at_startup(starts);
  EXPECT_NE(log().find("STARTUP: failed to auto-restart Photos server: "), std::string::npos);
}

}  // namespace
}  // namespace kel::server
