// Listings and search over a running instance, from the disk and from the share's index.

#include <sys/stat.h>
#include <fcntl.h>

#include <cstring>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "index_store/folder_scan.h"
#include "index_store/snapshot_persist.h"
#include "rest_api/listing_routes.h"
#include "rest_api/mime_types.h"
#include "rest_api/rest_fixture.h"

namespace kel::rest {
namespace {

using nlohmann::json;

// A fixed modification time, so a reply can be written out byte for byte.
constexpr std::int64_t kMtime = 1'600'000'123;

// Stamps access and modification time alike. AT_SYMLINK_NOFOLLOW makes a link receive the time
// itself instead of passing it to its target. The function returns void because ASSERT_EQ needs
// that, and a failure leaves this helper without ending the caller.
void set_mtime(const std::filesystem::path& p, std::int64_t t) {
  timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

class ListingTest : public RestServerTest {
 protected:
  void SetUp() override {
    RestServerTest::SetUp();
    // A skip in the base SetUp returns from that function alone, so it has to be checked again
    // here before the share is touched.
    if (IsSkipped()) return;
    dir_.write("share/a.jpg", "abc");
    dir_.write("share/b.JPG", "bb");
    dir_.write("share/notes.txt", "n");
    dir_.write("share/sub/c.jpg", "cccc");
    dir_.write("share/sub/deeper/d.txt", "d");
    dir_.write("share/.hidden/e.jpg", "e");
    dir_.write("share/only/one.png", "12345");
    // The stamping follows the writes because creating an entry changes its parent folder's time.
    // The share root is not among the entries visited, so it keeps its own time.
    for (auto& e : std::filesystem::recursive_directory_iterator(share()))
      set_mtime(e.path(), kMtime);
    // Added after the loop, so the link keeps its creation time. It points at the file system
    // root, so a server that followed it would answer for out/etc.
    std::filesystem::create_directory_symlink("/", share() / "out");
  }

  // Scans the share and stores the snapshot under the same path string. Tests call it before
  // start() or between two requests, depending on whether the index should be there from the
  // beginning.
  void index_share() {
    auto snapshot = index_store::scan_tree_snapshot(share().string());
    ASSERT_TRUE(snapshot.ok()) << snapshot.error();
    ASSERT_TRUE(index_store::persist_volume_snapshot(share().string(), *snapshot).ok());
  }

  // A wrong status is recorded without stopping the test. Parsing runs with exceptions off, so a
  // malformed body comes back as a discarded value.
  json get_json(std::string_view target) {
    auto r = get(target);
    EXPECT_EQ(r.status, 200) << target << " " << r.body;
    return json::parse(r.body, nullptr, false);
  }

  // Sorts by bytes, so expected lists must be in that order too (".hidden" before "a.jpg"), and no
  // test depends on the order of the reply.
  std::vector<std::string> paths(const json& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f["path"].get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(ListingTest, LiveListingKeepsItsKeyOrder) {
  start();
  auto r = get("/api/files?path=%2Fonly");
  ASSERT_EQ(r.status, 200);
  const std::string folder = (share() / "only").string();
  // Compared as text because parsing would lose the key order. The size 5 is the length of
  // "12345".
  EXPECT_EQ(r.body, R"({"files":[{"attributes":[],"hash":null,"is_dir":false,"mime":"image/png",)"
                    R"("mtime":1600000123,"path":")" +
                        folder + R"(/one.png","size":5}],"folder":{"id":"root","is_hidden":false,)"
                                 R"("parent":null,"path":")" +
                        folder + R"(","read_only":false,"share":"default"},"status":"ok"})");
}

TEST_F(ListingTest, NamesThatAreNotUtf8StillGiveValidJson) {
  // The byte 0xff cannot occur in UTF-8, while the backslash and the quote need escaping in JSON,
  // so one name tests both kinds of trouble.
  dir_.write("share/odd/bad\xff\\:\"name.txt", "x");
  start();
  auto r = get("/api/files?path=odd");
  ASSERT_EQ(r.status, 200);
  json parsed = json::parse(r.body, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << r.body;
  // EF BF BD is U+FFFD, the replacement character, standing for the single bad byte. The rest of
  // the name comes through unchanged.
  EXPECT_EQ(parsed["files"][0]["path"], (share() / "odd").string() + "/bad\xEF\xBF\xBD\\:\"name.txt");
}

TEST_F(ListingTest, PathsOutsideTheShareAreNotFound) {
  start();
  // The second target enters sub, returns to the root and then climbs above it. a.jpg exists but
  // is no folder, and %00 puts a NUL inside the name.
  for (const char* target :
       {"/api/files?path=..%2Fx", "/api/files?path=sub/../../etc", "/api/files?path=out",
        "/api/files?path=out%2Fetc", "/api/files?path=missing", "/api/files?path=a.jpg",
        "/api/files?path=a%00b"}) {
    auto r = get(target);
    EXPECT_EQ(r.status, 404) << target;
    // One body for every case, so a reply doesn't tell a path outside the share from one that is
    // missing.
    EXPECT_EQ(r.body, R"({"status":"error","message":"Not found"})") << target;
  }
  // A link inside the share is listed as what it is, never as a folder.
  auto root = get_json("/api/files");
  // Without this flag the loop would pass just as well if the link were left out of the listing.
  bool saw_link = false;
  for (const auto& f : root["files"]) {
    if (f["path"].get<std::string>() == (share() / "out").string()) {
      saw_link = true;
      EXPECT_FALSE(f["is_dir"].get<bool>());
    }
  }
  EXPECT_TRUE(saw_link);
}

TEST_F(ListingTest, IndexedAndLiveListingsAgreeToTheMinute) {
  start();
  json live = get_json("/api/files?path=sub");
  // The index appears while the server is running, so the second request has to notice it without
  // a restart.
  index_share();
  json indexed = get_json("/api/files?path=sub");
  ASSERT_EQ(live["files"].size(), 2u);
  ASSERT_EQ(indexed["files"].size(), 2u);
  // Returns a null value when the path is absent. Reading a number from its "mtime" then throws,
  // so a missing entry fails the test.
  auto find = [](const json& files, const std::string& path) {
    for (const auto& f : files)
      if (f["path"] == path) return f;
    return json();
  };
  const std::string file = (share() / "sub/c.jpg").string();
  EXPECT_EQ(live["folder"], indexed["folder"]);
  // 1600000123 / 60 gives 26666668, so a time from 1600000080 to 1600000139 counts as equal and
  // the two sources may differ in their seconds.
  EXPECT_EQ(find(live["files"], file)["mtime"].get<std::int64_t>() / 60,
            find(indexed["files"], file)["mtime"].get<std::int64_t>() / 60);
  // The index gives folders their aggregate size.
  EXPECT_EQ(find(indexed["files"], (share() / "sub/deeper").string())["size"], 1);
  // Places are the indexed top-level folders.
  auto places = json::parse(get("/api/places").body);
  std::vector<std::string> names;
  for (const auto& p : places) names.push_back(p["name"]);
  std::sort(names.begin(), names.end());
  // sub/deeper is missing because it lies one level down, and out because it is a link.
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "only", "sub"}));
}

TEST_F(ListingTest, SearchCases) {
  start();
  struct Case {
    const char* target;
    std::uint64_t total;
    std::vector<std::string> paths;  // sorted; unchecked when total differs from their count
  };
  // These run on the live walk. An extension ignores case but takes no leading dot, and folders
  // are asked for as "dir", not "folder". Both date limits include their own second: 1600000123
  // passes as date_to, 1600000124 as date_from finds nothing. %2B decodes to "+", which is no
  // number, so that filter is dropped. q looks at the last name alone: "E" finds sub/deeper but
  // not sub/deeper/d.txt.
  const std::vector<Case> cases = {
      {"/api/search", 10, {}},
      {"/api/search?q=&limit=0", 10, {}},
      {"/api/search?offset=50", 10, {}},
      {"/api/search?ext=JPG", 3, {"a.jpg", "b.JPG", "sub/c.jpg"}},
      {"/api/search?ext=.jpg", 0, {}},
      {"/api/search?type=folder", 0, {}},
      {"/api/search?type=dir", 3, {"only", "sub", "sub/deeper"}},
      {"/api/search?date_from=-5&type=file&q=txt", 2, {"notes.txt", "sub/deeper/d.txt"}},
      {"/api/search?date_from=1600000124", 0, {}},
      {"/api/search?date_to=1600000123&q=one", 1, {"only/one.png"}},
      {"/api/search?date_from=%2B&q=one", 1, {"only/one.png"}},
      {"/api/search?mime=image&scope=sub", 1, {"sub/c.jpg"}},
      {"/api/search?q=E", 3, {"notes.txt", "only/one.png", "sub/deeper"}},
      {"/api/search?scope=missing", 0, {}},
      {"/api/search?scope=..", 0, {}},
  };
  for (const Case& c : cases) {
    json r = get_json(c.target);
    EXPECT_EQ(r["total"].get<std::uint64_t>(), c.total) << c.target;
    // A total of 0 with an empty list does compare, and demands an empty page. A total of 10 with
    // an empty list skips the comparison.
    if (c.paths.size() == c.total) EXPECT_EQ(paths(r["files"]), c.paths) << c.target;
  }
  // The table already saw a total of 10 for these two targets, so an empty page must not shrink
  // the count.
  json zero = get_json("/api/search?limit=0");
  EXPECT_TRUE(zero["files"].empty());
  json beyond = get_json("/api/search?offset=50");
  EXPECT_TRUE(beyond["files"].empty());
  json abc = get_json("/api/search?limit=abc");
  EXPECT_EQ(abc["limit"], 100);
  // The reply for a missing scope has its own key order and carries neither limit nor offset,
  // unlike the page checked next.
  EXPECT_EQ(get("/api/search?scope=missing").body,
            R"({"status":"ok","query":"","files":[],"total":0})");
  auto page = get("/api/search?q=one&offset=0&limit=5");
  EXPECT_EQ(page.body.substr(0, 10), R"({"files":[)");
  EXPECT_NE(page.body.find(R"(],"limit":5,"offset":0,"query":"one","status":"ok","total":1})"),
            std::string::npos)
      << page.body;
}

TEST_F(ListingTest, IndexedSearchFiltersTheIndexRows) {
  index_share();
  start();
  // The index's own rows: unlike the walk, they include dot-folders.
  json r = get_json("/api/search?q=jpg&ext=jpg");
  EXPECT_EQ(paths(r["files"]),
            (std::vector<std::string>{".hidden/e.jpg", "a.jpg", "b.JPG", "sub/c.jpg"}));
  json dirs = get_json("/api/search?q=e&type=dir");
  EXPECT_EQ(paths(dirs["files"]), (std::vector<std::string>{".hidden", "sub/deeper"}));
  // The fallback to a live scan logs this prefix, so its absence shows that the index answered.
  EXPECT_EQ(central_log().find("LAN SEARCH"), std::string::npos) << central_log();
}

TEST_F(ListingTest, UnindexedSearchSaysSoInTheCentralLog) {
  start();
  get_json("/api/search?q=jpg");
  // The log is read straight after the reply with no wait, so the line has to be written before
  // the reply is complete.
  EXPECT_NE(central_log().find(R"(LAN SEARCH: index not used for "jpg" (health=Ok(false)) -- using live scan)"),
            std::string::npos)
      << central_log();
}

TEST_F(ListingTest, LiveWalkStopsAtTheCap) {
  // 260 files exceed both caps reached below, 200 and 240, so each total shows the cap and not the
  // number of files.
  for (int i = 0; i < 260; ++i) dir_.write("share/many/f" + std::to_string(i) + ".dat", "x");
  start();
  json r = get_json("/api/search?scope=many&limit=10");
  EXPECT_EQ(r["total"], 200);
  EXPECT_EQ(r["files"].size(), 10u);
  // The cap is four times offset plus limit, with a floor of 200: 4 * (40 + 20) = 240, while the
  // request above gives 4 * 10 = 40 and gets the floor.
  json wider = get_json("/api/search?scope=many&offset=40&limit=20");
  EXPECT_EQ(wider["total"], 240);
  EXPECT_NE(central_log().find(R"(LAN SEARCH: live scan for "" (scope "many") hit the 200-match cap)"),
            std::string::npos)
      << central_log();
}

TEST(MimeForDownload, ExactExtensionTable) {
  struct Case {
    const char* name;
    const char* mime;
  };
  // The extension must match in lower case, so Photo.PNG falls back to the general type. What
  // counts is the last extension of the last path part: x.tar.gz is judged by "gz", and the dot in
  // dir.png/file belongs to the folder.
  const Case cases[] = {
      {"a.png", "image/png"},         {"a.jpg", "image/jpeg"},        {"a.jpeg", "image/jpeg"},
      {"a.gif", "image/gif"},         {"clip.mp4", "video/mp4"},      {"a.mp3", "audio/mpeg"},
      {"a.pdf", "application/pdf"},   {"a.zip", "application/zip"},   {"Photo.PNG", "application/octet-stream"},
      {"x.tar.gz", "application/octet-stream"}, {"noext", "application/octet-stream"},
      {"dir.png/file", "application/octet-stream"}, {"/a/b/c.jpg", "image/jpeg"},
  };
  for (const Case& c : cases) EXPECT_EQ(mime_for_download(c.name), c.mime) << c.name;
}

TEST(SearchCap, GrowsWithThePageAndSaturates) {
  EXPECT_EQ(search_cap(0, 100), 400u);
  EXPECT_EQ(search_cap(0, 10), 200u);
  EXPECT_EQ(search_cap(0, 0), 200u);
  // Adding 5 to the largest value would wrap to 4, and below 2^62 * 4 is exactly 2^64, which would
  // wrap to 0. Both must give the maximum instead of a tiny cap.
  EXPECT_EQ(search_cap(~0ull, 5), ~0ull);
  EXPECT_EQ(search_cap(1ull << 62, 0), ~0ull);
}

}  // namespace
}  // namespace kel::rest

namespace kel::rest {
namespace {

// A connection whose client has already gone: it sent its request and closed.
class GoneClient final : public http::Transport {
 public:
  explicit GoneClient(std::string request) : request_(std::move(request)) {}
  // Hands out the request in pieces of at most size bytes, then returns 0, the usual sign of end
  // of stream. at_ never passes the end, so the subtraction cannot wrap.
  long read_some(char* buffer, std::size_t size, http::Clock::time_point) override {
    std::size_t n = std::min(size, request_.size() - at_);
    std::memcpy(buffer, request_.data() + at_, n);
    at_ += n;
    return static_cast<long>(n);
  }
  // Records the data before reporting failure, so a test can tell a write that was tried from one
  // that was not.
  bool write_all(std::string_view data, std::chrono::milliseconds) override {
    written += data;
    return false;
  }
  bool send_file(int, std::uint64_t, std::uint64_t, std::chrono::milliseconds) override {
    return false;
  }
  bool peer_gone() override { return true; }
  std::string written;

 private:
  std::string request_;
  std::size_t at_ = 0;
};

TEST_F(ListingTest, WalkStopsWhenTheClientHasGone) {
  // More files than the 200 cap, so a walk that ran on would log that it hit the cap.
  for (int i = 0; i < 300; ++i) dir_.write("share/many/f" + std::to_string(i) + ".dat", "x");
  RestInstanceOptions o;
  o.config = settings_;
  o.root = share();
  // The instance is built directly and routed by hand, without a listening server, so the
  // transport can be the fake one.
  auto instance = std::make_shared<RestInstance>(std::move(o));
  GoneClient client("GET /api/search?scope=many HTTP/1.1\r\nHost: x\r\n\r\n");
  http::HeadOutcome head = http::read_request_head(client);
  ASSERT_EQ(head.kind, http::HeadOutcome::kRequest);
  // Runs on this thread, so the checks below need no wait.
  route_rest_request(head, client, settings_, *instance, "10.0.0.7");
  // Not even a response head was attempted.
  EXPECT_EQ(client.written, "");
  EXPECT_EQ(central_log().find("hit the"), std::string::npos);
}

}  // namespace
}  // namespace kel::rest
