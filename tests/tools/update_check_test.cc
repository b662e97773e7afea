/*
 * Checks the update check end to end against a local HTTPS server, and its version, settings and
 * status text helpers on their own. UpdateServer creates its certificates, starts a Python script
 * and learns the port from a file; a mode file, rewritten between requests, selects the answer.
 * The fixture points TMPDIR at its own folder and records events, so the log of the last update
 * can be planted there and its report read back. The refusal cases compare only the start of the
 * error where the rest depends on the TLS library.
 */
#include "tools/update_check.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/process.h"
#include "shared/event_sink.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

extern char** environ;

namespace kel::tools {
namespace {

namespace fs = std::filesystem;

// A failed ASSERT leaves only this function, not its caller, so later steps still run and may
// report further failures. argv must hold at least the program name.
void run(const std::vector<std::string>& argv) {
  platform::ProcessRequest request;
  request.program = argv[0];
  request.args.assign(argv.begin() + 1, argv.end());
  auto result = platform::run_process(request);
  ASSERT_TRUE(result.succeeded()) << argv[0] << ": " << result.error << result.stderr_text;
}

// Makes a CA and a server certificate for 127.0.0.1 signed by it, plus an unrelated CA.
void make_certificates(const testing::TempDir& tmp) {
  auto p = [&](const char* name) { return (tmp / name).string(); };
  // The keys are written without a passphrase (-nodes), as nobody could type one during a test.
  for (const char* ca : {"ca", "other-ca"}) {
    run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
         std::string("/CN=kelVORANT test ") + ca, "-keyout", p(ca) + ".key", "-out",
         p(ca) + ".pem"});
  }
  // A client that connects to an IP address checks it against the alternative names of the
  // certificate, so the common name alone would not do.
  tmp.write("san.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout",
       p("server.key"), "-out", p("server.csr")});
  run({"openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
       "-CAcreateserial", "-days", "2", "-extfile", p("san.cnf"), "-out", p("server.pem")});
}

// The certificates and the first mode are written before the process starts, since their paths are
// its arguments. The temporary folder is held by reference and must outlive the server.
class UpdateServer {
 public:
  explicit UpdateServer(const testing::TempDir& tmp) : tmp_(tmp) {
    make_certificates(tmp);
    set_mode("newer");
    std::vector<std::string> args = {"python3",
                                     KEL_UPDATE_SERVER_SCRIPT,
                                     (tmp / "server.pem").string(),
                                     (tmp / "server.key").string(),
                                     (tmp / "port").string(),
                                     (tmp / "mode").string()};
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which must not change or go away before the spawn
    // call returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    // Waits at most 200 * 50 ms, 10 s. If the port file does not appear, port_ stays 0 and
    // running() reports false.
    for (int i = 0; i < 200 && !fs::exists(tmp / "port"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::ifstream(tmp / "port") >> port_;
  }
  ~UpdateServer() {
    // The guard matters: kill() with -1 would signal every process the user may signal. Waiting
    // afterwards reaps the child so that no zombie is left.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void set_mode(const std::string& mode) const { tmp_.write("mode", mode); }
  UpdateSettings settings(const char* ca = "ca.pem") const {
    return {"127.0.0.1:" + std::to_string(port_), (tmp_ / ca).string()};
  }
  bool running() const { return pid_ > 0 && port_ > 0; }

 private:
  const testing::TempDir& tmp_;
  pid_t pid_ = -1;
  int port_ = 0;
};

class UpdateCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log of the last update is looked for in the temporary directory, so this keeps a real
    // one on the machine out of the tests.
    env_.set("TMPDIR", tmp_.path().string());
    sink_ = std::make_shared<RecordingEventSink>();
    set_event_sink(sink_);
  }
  void TearDown() override { set_event_sink(nullptr); }

  testing::TempDir tmp_;
  testing::EnvGuard env_;
  std::shared_ptr<RecordingEventSink> sink_;
};

TEST_F(UpdateCheckTest, AgainstALocalHttpsServer) {
  UpdateServer server(tmp_);
  ASSERT_TRUE(server.running());

  auto newer = check_for_update_with(server.settings());
  ASSERT_TRUE(newer.ok()) << newer.error();
  EXPECT_EQ(newer->dump(), R"({"has_update":true,"version":"7.10","file_name":"kel-7.10.exe"})");
  auto statuses = sink_->payloads_of("update_status");
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0]["version"], "7.10");

  server.set_mode("newer-default-name");
  EXPECT_EQ(check_for_update_with(server.settings())->at("file_name"), "kelvorant.exe");

  sink_->clear();
  server.set_mode("equal");
  auto equal = check_for_update_with(server.settings());
  ASSERT_TRUE(equal.ok()) << equal.error();
  // An equal version is a success holding JSON null, not an error, and sends no event.
  EXPECT_TRUE(equal->is_null());
  EXPECT_TRUE(sink_->payloads_of("update_status").empty());

  server.set_mode("https-redirect");
  auto moved = check_for_update_with(server.settings());
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_EQ(moved->at("version"), "9.0.0");

  struct Refused {
    const char* mode;
    const char* ca;
    std::string error;  // the start of the error text
  };
  // The third case uses the mode that succeeded at the start, so the only difference is a CA that
  // did not sign the server's certificate.
  const Refused refused[] = {
      {"error", "ca.pem", "Update check failed: HTTP 500 Internal Server Error"},
      {"http-redirect", "ca.pem", "Update check failed: "},
      {"newer", "other-ca.pem", "Update check failed: "},
      {"big", "ca.pem", "Update check failed: the manifest is larger than 64 KiB"},
      {"no-version", "ca.pem", "error decoding response body: missing field `version`"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.mode);
    server.set_mode(r.mode);
    auto reply = check_for_update_with(server.settings(r.ca));
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().substr(0, r.error.size()), r.error) << reply.error();
  }
}

TEST_F(UpdateCheckTest, TheLastUpdateIsReportedOnceAndItsLogDeleted) {
  // The first line is only progress. The second is the first one with a result and is reported, so
  // the later ERROR line is not.
  tmp_.write("kelvorant-update.log",
             "[Mon 12:00] Waiting for application to exit... \r\n"
             "[Mon 12:01] Update installed successfully. \r\n"
             "[Mon 12:02] ERROR: later\r\n");
  auto reply = check_for_update_with(std::nullopt);
  ASSERT_FALSE(reply.ok());
  // The log is handled even though no server is configured and the check itself fails.
  EXPECT_EQ(reply.error(), "Update server is not configured.");
  auto lines = sink_->payloads_of("console_log");
  ASSERT_EQ(lines.size(), 1u);
  // The CR LF is cut off but the space before it is kept.
  EXPECT_EQ(lines[0], "UPDATE: [Mon 12:01] Update installed successfully. ");
  EXPECT_FALSE(fs::exists(tmp_ / "kelvorant-update.log"));

  (void)check_for_update_with(std::nullopt);
  // The count is still 1: the log was deleted by the first call, so there is nothing to report
  // again.
  EXPECT_EQ(sink_->payloads_of("console_log").size(), 1u);

  // No result line: nothing reported, the log stays. A link is never followed.
  tmp_.write("kelvorant-update.log",
             "Normal replacement failed. Requesting administrator permission...\n");
  (void)check_for_update_with(std::nullopt);
  EXPECT_TRUE(fs::exists(tmp_ / "kelvorant-update.log"));
  fs::remove(tmp_ / "kelvorant-update.log");
  // This text would count as a result line in a regular file, so only the link can be the reason
  // that nothing is reported.
  tmp_.write("elsewhere.log", "ERROR: from a link\n");
  fs::create_symlink(tmp_ / "elsewhere.log", tmp_ / "kelvorant-update.log");
  (void)check_for_update_with(std::nullopt);
  EXPECT_EQ(sink_->payloads_of("console_log").size(), 1u);
  EXPECT_TRUE(fs::is_symlink(tmp_ / "kelvorant-update.log"));
}

TEST(UpdateCheck, VersionsCompareByTheirNumbers) {
  struct Case {
    const char* offered;
    bool newer;
  };
  const Case cases[] = {
      {"7.2.59", false}, {"7.2.59.0", false}, {"7.2.60", true},        {"7.10", true},
      {"8", true},       {"7.2.59.1", true},  {"7.2.59-beta", false},  {"v8.0", false},
      {"7..3", true},    {"", false},         {"4294967296.0", false}, {"+8", true}};
  for (const auto& c : cases) EXPECT_EQ(is_newer_version(c.offered), c.newer) << c.offered;
  EXPECT_EQ(version_numbers("7..3"), (std::vector<std::uint32_t>{7, 3}));
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
}

TEST(UpdateCheck, SettingsAndHostsThatCannotBeUsed) {
  // A missing update section and an empty host both mean that no server is configured.
  EXPECT_FALSE(parse_update_settings(R"({"backup": {}})"));
  EXPECT_FALSE(parse_update_settings(R"({"update": {"host": ""}})"));
  auto settings = parse_update_settings(R"({"update": {"host": "h:8443", "caFile": "/c.pem"}})");
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->host, "h:8443");
  EXPECT_EQ(settings->ca_file, "/c.pem");
  // Only a host with an optional numeric port is accepted. User names, paths, a port that is not a
  // number, an empty port and one of six digits are refused with the value quoted in the error.
  for (const char* host : {"user@evil", "h/path", "h:port", "h:", "h:123456"}) {
    auto reply = fetch_update_info({host, ""});
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), std::string("Update server setting is not valid: ") + host);
  }
}

}  // namespace
}  // namespace kel::tools
