// The File Browser and Photos commands over their process-wide slots, in the private network
// namespace, with a fake ufw that records its calls.

#include "rest_api/rest_server_commands.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "commands/profile_commands.h"
#include "rest_api/loopback_client.h"
#include "server_core/private_network.h"
#include "server_core/server_config.h"
#include "server_core/server_settings_commands.h"
#include "server_core/shared_root_choice.h"
#include "shared/event_sink.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace kel::rest {
namespace {

using testing::read_file;

class ServerCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests use the fixed ports 8080 and 9999, so this check comes before anything else in the
    // setup.
    KEL_REQUIRE_PRIVATE_NETWORK();
    env_.set("APPDATA", (dir_ / "appdata").string());
    env_.set("XDG_CONFIG_HOME", (dir_ / "config").string());
    // The fake's folder comes first, so a ufw installed on the machine is not the one found.
    env_.set("PATH", (dir_ / "bin").string() + ":/usr/bin:/bin");
    dir_.mkdir("appdata/kelVORANT");
    dir_.mkdir("work");
    // "$*" joins the arguments with spaces, so one call becomes one line in ufw-calls. Appending
    // keeps earlier calls, which lets a test count them.
    auto ufw = dir_.write("bin/ufw", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" +
                                         (dir_ / "ufw-calls").string() + "'\n");
    ::chmod(ufw.c_str(), 0755);
    set_event_sink(sink_);
    server::ServerConfig c = server::default_server_config();
    // This folder is what a server shares when no task supplies a destination.
    c.working_folder = dir_ / "work";
    ASSERT_TRUE(server::save_server_config(c).ok());
  }
  // The servers and the sink belong to the process, not to the fixture, so what one test leaves
  // running would meet the next. Stopping a server that is off is harmless, so both are stopped
  // whichever the test used.
  void TearDown() override {
    stop_http_server_command();
    stop_photos_server_command();
    set_event_sink(nullptr);
  }

  // Counts on the configuration that SetUp saved, since the result is dereferenced without a
  // check.
  server::ServerConfig stored() const { return *server::load_server_config(); }
  // Tells whether the configuration was saved again: a save that puts a new file in place changes
  // the inode. A rewrite inside the same file would not show. A missing file gives 0.
  ino_t config_inode() const {
    struct stat st{};
    ::stat((dir_ / "appdata/kelVORANT/server_config.json").c_str(), &st);
    return st.st_ino;
  }
  // Polls every 100 ms, up to 100 times, so about ten seconds at most, then returns whatever is
  // there. The count is a minimum: with enough lines present it returns at once and says nothing
  // about calls still to come.
  std::string ufw_calls(std::size_t wait_for_lines) const {
    for (int i = 0; i < 100; ++i) {
      std::string text = read_file(dir_ / "ufw-calls");
      if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= wait_for_lines)
        return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return read_file(dir_ / "ufw-calls");
  }

  testing::TempDir dir_;
  testing::EnvGuard env_;
  std::shared_ptr<RecordingEventSink> sink_ = std::make_shared<RecordingEventSink>();
};

TEST_F(ServerCommandsTest, ASecondStartChangesNothing) {
  // The server slot is shared by the process, so this first makes sure that no earlier test left
  // it filled.
  ASSERT_EQ(get_http_server_status_command()->dump(), "false");
  ASSERT_EQ(start_http_server_command(std::nullopt)->dump(), "true");
  EXPECT_EQ(get_http_server_status_command()->dump(), "true");
  EXPECT_EQ(ufw_calls(1), "allow 8080/tcp comment kelVORANT_HTTP_8080\n");
  EXPECT_TRUE(stored().http_enabled);
  const ino_t saved = config_inode();

  // Asks for another task while the server runs. The answer is still true, but the index 3 must be
  // neither stored nor used.
  ASSERT_EQ(start_http_server_command(3)->dump(), "true");
  // One line is already there, so ufw_calls(1) would return at once. The pause gives an unwanted
  // second call time to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ufw_calls(1), "allow 8080/tcp comment kelVORANT_HTTP_8080\n");
  EXPECT_EQ(config_inode(), saved);
  EXPECT_EQ(stored().http_shared_task_index, std::nullopt);
  EXPECT_EQ(testing::http(8080, "GET", "/api/ping").status, 200);
  EXPECT_EQ(http_server_instance()->root_path(), dir_ / "work");
}

TEST_F(ServerCommandsTest, StopWhileOffAnswersTrueAndClearsTheFlag) {
  server::ServerConfig c = stored();
  // Sets the flag on disk with no server running, so the stop has nothing to close and still has
  // to clear it.
  c.http_enabled = true;
  ASSERT_TRUE(server::save_server_config(c).ok());
  EXPECT_EQ(stop_http_server_command()->dump(), "true");
  EXPECT_FALSE(stored().http_enabled);
  EXPECT_EQ(stop_photos_server_command()->dump(), "true");
}

TEST_F(ServerCommandsTest, StopClosesThePort) {
  ASSERT_TRUE(start_photos_server_command(std::nullopt).ok());
  EXPECT_EQ(testing::http(9999, "GET", "/api/ping").status, 200);
  EXPECT_TRUE(stored().photos_enabled);
  EXPECT_EQ(stop_photos_server_command()->dump(), "true");
  // Checked with no wait, so the listener must be closed by the time the stop command returns.
  EXPECT_TRUE(testing::connection_refused(9999));
  EXPECT_FALSE(stored().photos_enabled);
  EXPECT_EQ(get_photos_server_status_command()->dump(), "false");
}

TEST_F(ServerCommandsTest, APortHeldByAnotherListenerIsReportedAndChangesNothing) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // past tests' TIME_WAIT
  // The zeroed address means every interface, so the port is taken wherever the server tries to
  // bind.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(8080);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  const ino_t before = config_inode();
  auto started = start_http_server_command(std::nullopt);
  ::close(fd);
  // The socket is already closed here, so a failed assertion that ends the test cannot leave 8080
  // occupied for the next one.
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "Address already in use");
  EXPECT_FALSE(stored().http_enabled);
  EXPECT_EQ(config_inode(), before);
  EXPECT_EQ(get_http_server_status_command()->dump(), "false");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Reads the file directly because ufw_calls(1) would wait its full ten seconds for a line that
  // must not come.
  EXPECT_EQ(read_file(dir_ / "ufw-calls"), "");
}

TEST_F(ServerCommandsTest, ConnectionDetailsReportThePorts) {
  auto info = get_server_info_command();
  ASSERT_TRUE(info.ok());
  EXPECT_EQ((*info)["port"], 6868);
  const std::string ip = (*info)["ip"];
  // Comparing the whole text also shows that no "folder" key is present while the server is off.
  EXPECT_EQ(info->dump(), R"({"ip":")" + ip + R"(","port":6868,"url":"http://)" + ip + R"(:6868"})");
  EXPECT_EQ((*get_photos_server_info_command())["port"], 9999);

  // The Photos start saves its port, which the File Browser's details then show while it is off.
  ASSERT_TRUE(start_photos_server_command(std::nullopt).ok());
  EXPECT_EQ((*get_server_info_command())["port"], 9999);
  // Starting the File Browser brings its own port back in place of the 9999 left by Photos.
  ASSERT_TRUE(start_http_server_command(std::nullopt).ok());
  EXPECT_EQ((*get_server_info_command())["port"], 8080);
  // A running server's details name the folder it shares.
  ASSERT_TRUE(http_server_instance());
  EXPECT_EQ((*get_server_info_command())["folder"], http_server_instance()->root_path().string());
  EXPECT_EQ((*get_photos_server_info_command())["folder"],
            photos_server_instance()->root_path().string());
}

TEST_F(ServerCommandsTest, ReadOnlyChangeAppliesFromTheNextRequest) {
  ASSERT_TRUE(start_http_server_command(std::nullopt).ok());
  // No route has this path, so the status tells which check answered: 403 means the read-only rule
  // came first, 404 means the request got past it. Nothing in the share is touched either way.
  auto post = [] {
    return testing::http(8080, "POST", "/api/nowhere", {"Content-Type: application/json"}, "{}");
  };
  EXPECT_EQ(post().status, 403);  // the defaults are read-only
  // The first argument turns read-only off. The server is not restarted, so it has to pick up the
  // new value while running.
  ASSERT_TRUE(server::update_server_config_command(false, std::nullopt, std::nullopt, std::nullopt)
                  .ok());
  EXPECT_EQ(post().status, 404);
}

TEST_F(ServerCommandsTest, TheSharedTaskChoosesTheFolder) {
  BackupConfig profile;
  // The first destination is blank and the second contains a space. Task numbers start at 0, so
  // the start with 1 below selects "dest b".
  profile.backup_paths = {{"/src/a", "  "}, {"/src/b", (dir_ / "dest b").string()}};
  ASSERT_TRUE(commands::write_profile(profile).ok());
  ASSERT_TRUE(start_http_server_command(1).ok());
  EXPECT_EQ(http_server_instance()->root_path(), dir_ / "dest b");
  EXPECT_EQ(stored().http_shared_task_index, 1u);
  ASSERT_TRUE(stop_http_server_command().ok());
  // A stop keeps the shared task for the next start without one.
  ASSERT_TRUE(start_http_server_command(std::nullopt).ok());
  EXPECT_EQ(http_server_instance()->root_path(), dir_ / "dest b");

  // A task beyond the profile, or one with a blank destination, shares the first task's
  // destination, and the working folder when that is blank too.
  EXPECT_EQ(server::select_shared_root(7, stored()), dir_ / "work");
  // Task 0 is itself the first task, so its blank destination leads straight to the working
  // folder.
  EXPECT_EQ(server::select_shared_root(0, stored()), dir_ / "work");
  // The spaces matter: a destination made of spaces counts as blank, but one with other text is
  // returned exactly as stored, untrimmed.
  profile.backup_paths[0].destination = " /first ";
  ASSERT_TRUE(commands::write_profile(profile).ok());
  EXPECT_EQ(server::select_shared_root(7, stored()), " /first ");
  EXPECT_EQ(*server::first_task_destination().value(), " /first ");
}

}  // namespace
}  // namespace kel::rest
