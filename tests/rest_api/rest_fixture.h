/*
 * Runs a RestInstance on a fixed port over a temporary folder and gives tests short ways to send
 * requests and read its logs. SetUp redirects process-wide state (environment, log folder, event
 * sink, asset reader) and TearDown resets the last three after stopping the instance. A test
 * normally edits settings_, calls save() and then start(). Calling save() again while the instance
 * runs is how tests change its settings without a restart.
 */
#pragma once
// A REST server instance over a small shared folder, in the private network namespace, with its
// own data folder (settings file), a recording console and a clock the test moves.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "rest_api/lan_pages.h"
#include "rest_api/loopback_client.h"
#include "rest_api/rest_instance.h"
#include "server_core/private_network.h"
#include "server_core/server_config.h"
#include "shared/central_log.h"
#include "shared/event_sink.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace kel::rest {

class RestServerTest : public ::testing::Test {
 public:
  static constexpr std::uint16_t kPort = 18080;

 protected:
  void SetUp() override {
    KEL_REQUIRE_PRIVATE_NETWORK();
    env_.set("APPDATA", (dir_ / "appdata").string());
    env_.set("XDG_CONFIG_HOME", (dir_ / "config").string());
    env_.set("LOCALAPPDATA", (dir_ / "local").string());
    dir_.mkdir("appdata/kelVORANT");
    dir_.mkdir("share");
    set_central_log_folder(dir_ / "logs");
    dir_.mkdir("logs");
    set_event_sink(sink_);
    set_lan_asset_reader([](std::string_view name) -> std::optional<std::string> {
      if (name == kFileBrowserPage) return "<title>{{TITLE}}</title><h1>{{DOCK_TITLE}}</h1>{{READ_ONLY}}";
      if (name == kPhotosPage) return "<title>{{TITLE}} photos</title>";
      if (name == kBrowserStylesheet) return "/* browser */";
      return std::nullopt;
    });
    // Set explicitly, so that tests begin with a writable server whatever the default
    // configuration says.
    settings_.read_only = false;
    save();
  }

  void TearDown() override {
    // The instance stops before the sink and reader are cleared, as its requests may still use
    // them. It is null when a test never called start().
    if (instance_) instance_->stop();
    instance_.reset();
    set_event_sink(nullptr);
    set_lan_asset_reader({});
    set_central_log_folder({});
  }

  std::filesystem::path share() const { return dir_ / "share"; }

  // A failed ASSERT returns from this helper only; the calling test goes on.
  void save() { ASSERT_TRUE(server::save_server_config(settings_).ok()); }

  void start(bool photos = false) {
    RestInstanceOptions o;
    o.config = settings_;
    // Only the copy gets the test port; settings_ and the saved file keep theirs.
    o.config.port = kPort;
    o.root = share();
    o.photos = photos;
    // The clock reads now_ through this fixture, possibly on a server thread, hence the atomic.
    o.clock = [this] { return now_.load(); };
    instance_ = std::make_shared<RestInstance>(std::move(o));
    ASSERT_TRUE(instance_->start().ok());
  }

  testing::RawReply get(std::string_view target, std::vector<std::string> headers = {}) {
    return testing::http(kPort, "GET", target, headers);
  }
  testing::RawReply post_json(std::string_view target, std::string_view body,
                              std::vector<std::string> headers = {}) {
    headers.push_back("Content-Type: application/json");
    return testing::http(kPort, "POST", target, headers, body);
  }

  std::vector<std::string> console() const {
    std::vector<std::string> out;
    for (auto& p : sink_->payloads_of("console_log")) out.push_back(p.get<std::string>());
    return out;
  }

  std::string central_log() const { return testing::read_file(dir_ / "logs/kelVORANT_Central.log"); }

  // Declared first and so destroyed last: the folder outlives the members that work in it.
  testing::TempDir dir_;
  testing::EnvGuard env_;
  std::shared_ptr<RecordingEventSink> sink_ = std::make_shared<RecordingEventSink>();
  server::ServerConfig settings_ = server::default_server_config();
  std::atomic<std::uint64_t> now_{1'700'000'000};
  std::shared_ptr<RestInstance> instance_;
};

}  // namespace kel::rest
