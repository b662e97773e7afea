// The four LAN servers on a hostile network, each the real listener in the private network
// namespace: a page that re-points its own name at this machine (DNS rebinding) is refused on
// every port while the machine's own names still work, one address's idle connections do not
// keep another address out, and a burst of wrong passwords neither runs more than a few checks
// nor holds up the right password from elsewhere.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "platform/net_interfaces.h"
#include "rest_api/rest_fixture.h"
#include "server_core/http_listener.h"
#include "server_core/sign_in.h"
#include "smb/share_server.h"
#include "webdav/served_folder.h"
#include "webdav/webdav_server.h"

namespace kel::rest {
namespace {

using Clock = std::chrono::steady_clock;

// A connection from `source` that has sent `bytes` and then stays open; -1 when refused.
int open_idle(std::uint16_t port, const char* source, std::string_view bytes) {
  // The caller owns the returned descriptor and must close it. The result of the send is ignored
  // because the server may already have dropped the connection; MSG_NOSIGNAL keeps that from
  // ending the test program with SIGPIPE.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The port stays zero, so the kernel picks a free one for each connection.
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding before connecting sets the address the server sees as its peer. Linux treats the whole
  // 127 block as loopback, so a single machine can play many clients.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  return fd;
}

// Adds three servers to the one the base fixture runs: a second REST instance for photos, and a
// WebDAV and a share listener that both serve the same folder object.
class HostileNetworkTest : public RestServerTest {
 protected:
  static constexpr std::uint16_t kPhotosPort = 19999;

  void start_all() {
    start();
    // Photos gets the fixture's settings with its own port, so a test that needs other settings
    // must change them before start_all().
    RestInstanceOptions o;
    o.config = settings_;
    o.config.port = kPhotosPort;
    o.root = share();
    o.photos = true;
    photos_ = std::make_shared<RestInstance>(std::move(o));
    ASSERT_TRUE(photos_->start().ok());
    folder_ = std::make_shared<webdav::ServedFolder>(share(), settings_);
    std::string error;
    // A lambda cannot capture a member by itself, so a local shared pointer is made. The handler
    // then keeps the folder alive on its own account, whatever happens to the fixture's pointer.
    auto folder = folder_;
    // Port 0 lets the system choose a free port, which is why ports() asks the listeners for
    // theirs.
    webdav_ = server::start_http_listener(
        0,
        [folder](http::Transport& t, const std::string& peer) {
          webdav::serve_webdav_connection(*folder, t, peer);
        },
        error, "127.0.0.1");
    ASSERT_TRUE(webdav_) << error;
    share_ = server::start_http_listener(
        0,
        [folder](http::Transport& t, const std::string& peer) {
          smb::serve_share_connection(*folder, t, peer);
        },
        error, "127.0.0.1");
    ASSERT_TRUE(share_) << error;
  }

  void TearDown() override {
    // TearDown also runs after a start that failed halfway, so each pointer may still be null. The
    // added servers stop before the base fixture takes down its own.
    if (photos_) photos_->stop();
    if (webdav_) webdav_->stop(std::chrono::milliseconds(500));
    if (share_) share_->stop(std::chrono::milliseconds(500));
    RestServerTest::TearDown();
  }

  // Call this only after start_all() has succeeded, since both listeners are dereferenced here.
  std::vector<std::pair<const char*, std::uint16_t>> ports() const {
    return {{"File Browser", kPort},
            {"Photos", kPhotosPort},
            {"WebDAV", webdav_->port()},
            {"share", share_->port()}};
  }

  std::shared_ptr<RestInstance> photos_;
  std::shared_ptr<webdav::ServedFolder> folder_;
  std::shared_ptr<platform::TcpServer> webdav_;
  std::shared_ptr<platform::TcpServer> share_;
};

TEST_F(HostileNetworkTest, AForeignHostIsRefusedOnEveryPortAndTheOwnNamesAreServed) {
  dir_.write("share/victim.txt", "keep me");
  start_all();
  const std::string host = platform::machine_host_name();
  ASSERT_FALSE(host.empty());

  struct Case {
    std::string host;
    bool served;
  };
  // An address literal needs no DNS lookup and so cannot be re-pointed, which is why the literals
  // are expected to pass. Refused are foreign names, names that merely begin with a good one, and
  // malformed values: an unclosed bracket, a number with three parts, a port that is not a number.
  // "LocalHost" shows that case does not matter.
  std::vector<Case> cases = {
      {"evil.example", false},
      {"rebound.attacker.test.", false},
      {"127.0.0.1.attacker.test", false},
      {"localhost.attacker.test", false},
      {host + ".attacker.test", false},
      {"[::1", false},
      {"1.2.3", false},
      {"127.0.0.1:notaport", false},
      {"127.0.0.1", true},
      {"192.168.1.20", true},
      {"[::1]", true},
      {"LocalHost", true},
      {host, true},
      {host + ".local", true},
  };
  for (const auto& [name, port] : ports()) {
    const std::string with_port = ":" + std::to_string(port);
    std::vector<Case> all = cases;
    // Each host is tried bare and with the server's port: 14 cases become 28 requests on each of
    // the four ports.
    for (const auto& c : cases) all.push_back({c.host + with_port, c.served});
    for (const auto& c : all) {
      SCOPED_TRACE(std::string(name) + " Host: " + c.host);
      auto reply = testing::send_raw(port, "GET / HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n");
      if (c.served) {
        EXPECT_EQ(reply.status, 200);
        continue;
      }
      // 421 means that the request reached a server which does not answer for that name. The body
      // must be a single line and hold a URL with this server's port, so a user who typed an
      // unknown name learns where to go.
      ASSERT_EQ(reply.status, 421);
      EXPECT_EQ(reply.body.find('\n'), std::string::npos);
      EXPECT_NE(reply.body.find("http://"), std::string::npos);
      EXPECT_NE(reply.body.find(with_port + "/"), std::string::npos);
    }
  }

  // What a rebound page sends to change files: its own name in Host and Origin both.
  settings_.read_only = false;
  save();
  const std::string evil = "evil.example:" + std::to_string(kPort);
  // Host and Origin agree here, so a check that merely compares the two would let the request
  // through; the name itself has to be refused.
  auto del =
      testing::send_raw(kPort, "DELETE /api/files?path=victim.txt HTTP/1.1\r\nHost: " + evil +
                                   "\r\nOrigin: http://" + evil + "\r\n\r\n");
  EXPECT_EQ(del.status, 421);
  const std::string dav_evil = "evil.example:" + std::to_string(webdav_->port());
  auto put = testing::send_raw(webdav_->port(), "PUT /victim.txt HTTP/1.1\r\nHost: " + dav_evil +
                                                    "\r\nContent-Length: 4\r\n\r\nevil");
  EXPECT_EQ(put.status, 421);
  EXPECT_EQ(testing::read_file(share() / "victim.txt"), "keep me");
}

TEST_F(HostileNetworkTest, IdleConnectionsFromOneAddressDoNotKeepAnotherOut) {
  start_all();
  for (const auto& [name, port] : ports()) {
    SCOPED_TRACE(name);
    std::vector<int> idle;
    for (int i = 0; i < 130; ++i) {
      // The head lacks its closing blank line, so the server has to wait for the rest and the
      // connection stays busy without asking for anything. Connections that were refused are left
      // out of the count.
      int fd = open_idle(port, "127.0.0.2", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
      if (fd >= 0) idle.push_back(fd);
    }
    // Another address asks while all 130 are still open and silent.
    const auto asked = Clock::now();
    // The request runs on its own thread so that the wait below can give up after ten seconds,
    // even if the server never answers.
    auto answer = std::async(std::launch::async, [port] {
      return testing::send_raw(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "127.0.0.1");
    });
    const bool answered = answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
    EXPECT_TRUE(answered);
    // get() is called only when the answer is ready; otherwise it would block and undo the time
    // limit.
    if (answered) EXPECT_EQ(answer.get().status, 200);
    std::cout << "[ latency ] " << name << ": answered after " << waited << " ms beside "
              << idle.size() << " idle connections\n";
    // Closed before the future goes out of scope, because the destructor of a future from
    // std::async waits for its thread. A request still held up can then finish once the idle
    // connections are gone.
    for (int fd : idle) ::close(fd);
  }
}

TEST_F(HostileNetworkTest, IdleHeadsFromManyAddressesGiveWayToANewcomer) {
  start();
  // Eight addresses, sixteen idle connections each: more than every worker there is.
  std::vector<int> idle;
  // 8 addresses with 16 connections each make 128. That is far below the 64 that one address opens
  // in the next test, so a limit for each address would not be enough to let the newcomer in.
  for (int a = 10; a < 18; ++a) {
    const std::string source = "127.0.0." + std::to_string(a);
    for (int i = 0; i < 16; ++i) {
      int fd = open_idle(kPort, source.c_str(), "GET / HTTP/1.1\r\n");
      if (fd >= 0) idle.push_back(fd);
    }
  }
  const auto asked = Clock::now();
  auto answer = std::async(std::launch::async, [] {
    return testing::send_raw(kPort, "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  });
  const bool answered = answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(answered);
  if (answered) EXPECT_EQ(answer.get().status, 200);
  std::cout << "[ latency ] answered after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count()
            << " ms beside " << idle.size() << " idle connections from 8 addresses\n";
  for (int fd : idle) ::close(fd);
}

TEST_F(HostileNetworkTest, FiveAddressesWithAllTheirConnectionsDoNotKeepANewcomerOut) {
  start();
  // Five addresses with their most connections each: more than every worker and the whole queue.
  std::vector<int> idle;
  // 5 addresses with 64 connections each make 320, more than twice the load of the test before.
  for (int a = 20; a < 25; ++a) {
    const std::string source = "127.0.0." + std::to_string(a);
    for (int i = 0; i < 64; ++i) {
      int fd = open_idle(kPort, source.c_str(), "GET / HTTP/1.1\r\n");
      if (fd >= 0) idle.push_back(fd);
    }
  }
  auto answer = std::async(std::launch::async, [] {
    // A short request without a password or a file, so what is measured is whether a new
    // connection gets its turn.
    return testing::send_raw(kPort, "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  });
  const bool answered = answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(answered);
  if (answered) EXPECT_EQ(answer.get().status, 200);
  for (int fd : idle) ::close(fd);
}

TEST_F(HostileNetworkTest, AParallelBurstOfWrongPasswordsRunsAtMostFiveChecks) {
  settings_.locked = true;
  // The settings hold the hash and not the password, and they are saved before start() so that the
  // server comes up locked.
  settings_.password = server::hash_server_password("right");
  save();
  start();
  // The password is pasted into the JSON text as it is, so it must not hold quotes or backslashes.
  // The source decides which client the attempt counts against.
  auto attempt = [](const char* source, const char* password) {
    return testing::http(kPort, "POST", "/api/auth/server-password",
                         {"Content-Type: application/json"},
                         std::string(R"({"password":")") + password + "\"}", source)
        .status;
  };
  // The counter may already include earlier checks, so the test compares the difference and not
  // the value.
  const std::uint64_t checks_before = server::password_checks_started();
  std::atomic<int> refused_at_once{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> burst;
  // All 40 attempts come from one address and so draw on a single allowance.
  for (int i = 0; i < 40; ++i) {
    burst.emplace_back([&] {
      const int status = attempt("127.0.0.3", "wrong");
      if (status == 429) ++refused_at_once;
      if (status == 401) ++wrong;
    });
  }
  // While the burst is under way (its surplus already refused), the right password from
  // another address still signs in.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  // One refusal proves that the allowance is used up while other attempts may still be running.
  // The deadline ends the loop when no refusal ever comes, so a failure does not hang the test.
  while (refused_at_once.load() == 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(attempt("127.0.0.4", "right"), 200);
  // The threads hold references to the counters and to the lambda, so they must finish before the
  // totals are read and before those go out of scope.
  for (auto& t : burst) t.join();

  // With the limit of five, 5 attempts get 401 and the other 35 get 429. Together that is 40, so
  // no attempt ended in any other way.
  EXPECT_EQ(wrong.load(), server::SignInGuard::kMaxAttempts);
  EXPECT_EQ(refused_at_once.load(), 40 - server::SignInGuard::kMaxAttempts);
  // The five counted attempts and the right one: nothing else reached the hash.
  EXPECT_LE(server::password_checks_started() - checks_before,
            static_cast<std::uint64_t>(server::SignInGuard::kMaxAttempts) + 1);
}

TEST_F(HostileNetworkTest, TheFileBrowserNeitherListsNorServesTheProgramsWorkingFiles) {
  dir_.write("share/docs/a.txt", "alpha");
  // One working file sits at the top and one in a folder, so both listings below have something to
  // hide.
  dir_.write("share/.kelvorant.lock", "lock");
  dir_.write("share/docs/.a.txt.0badf00d-3.kelvorant.tmp", "half a copy");
  start();
  for (const char* folder : {"/", "/docs"}) {
    auto listing = get(std::string("/api/files?path=") + folder);
    EXPECT_EQ(listing.status, 200) << folder;
    // Both working names contain this word, so one search covers either of them.
    EXPECT_EQ(listing.body.find("kelvorant"), std::string::npos) << listing.body;
  }
  // Without this check an empty listing would pass the loop above.
  EXPECT_NE(get("/api/files?path=/docs").body.find("a.txt"), std::string::npos);
  // Leaving a name out of the listing is not enough: a client that knows it must get 404 too,
  // while the ordinary file beside it is still served.
  EXPECT_EQ(get("/api/download?path=.kelvorant.lock").status, 404);
  EXPECT_EQ(get("/api/download?path=docs/.a.txt.0badf00d-3.kelvorant.tmp").status, 404);
  EXPECT_EQ(get("/api/download?path=docs/a.txt").body, "alpha");
}

}  // namespace
}  // namespace kel::rest
