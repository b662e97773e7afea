/*
 * Makes ZIP archives of folders in a temporary share, straight from the writer and through the
 * HTTP route, and checks them with unzip, zipinfo and a small reader of the raw central directory.
 * The fixture's tree mixes plain files, an empty folder, names outside ASCII, and links that stay
 * inside, leave the share or lead nowhere. zip_of() gathers the writer's output in a file for the
 * external tools, while the raw reader gives the flag bits and exact name bytes that the flag and
 * name checks need.
 */
#include "rest_api/folder_archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "rest_api/route_harness.h"
#include "support/temp_dir.h"

namespace kel::rest {
namespace {

namespace fs = std::filesystem;
using testing::run_capture;


// The name is kept as the stored bytes, undecoded, so that a test can compare its encoding.
struct CentralEntry {
  std::uint16_t flags = 0;
  std::string name;
};

// The central directory's records (signature PK\1\2): general purpose flags and names.
std::vector<CentralEntry> central_entries(const std::string& zip) {
  std::vector<CentralEntry> out;
  const std::string sig("PK\x01\x02", 4);
  // Goes from one signature to the next instead of following the record lengths, so it relies on
  // file data not containing the same four bytes.
  for (std::size_t at = zip.find(sig); at != std::string::npos; at = zip.find(sig, at + 4)) {
    // The fixed part of a record is 46 bytes long and the name starts right after it; a hit too
    // near the end cannot be a whole record.
    if (at + 46 > zip.size()) break;
    // ZIP numbers are little-endian: bytes 00 08 give 0x0800. The casts to unsigned char keep a
    // byte of 0x80 or more from turning negative where char is signed.
    auto u16 = [&](std::size_t off) {
      return static_cast<std::uint16_t>(static_cast<unsigned char>(zip[at + off]) |
                                        (static_cast<unsigned char>(zip[at + off + 1]) << 8));
    };
    out.push_back({u16(8), zip.substr(at + 46, u16(28))});
  }
  return out;
}

class FolderArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("share/Photos/a.txt", "alpha alpha alpha");
    dir_.write("share/Photos/sub/b.txt", "beta");
    dir_.mkdir("share/Photos/empty");
    dir_.write("share/Photos/caf\xC3\xA9.txt", "utf8 name");
    // The byte FF cannot occur in valid UTF-8, so this name has to be altered before it can carry
    // the UTF-8 flag.
    dir_.write("share/Photos/bad\xFFname.txt", "latin1 name");
    dir_.write("share/other/inside.txt", "inside");
    dir_.write("secret.txt", "do not serve");
    // Of the four links, the two that resolve inside the share are archived, and the one leading
    // out and the dangling one are left out.
    fs::create_symlink(dir_ / "secret.txt", dir_ / "share/Photos/to-secret");
    fs::create_symlink("../other/inside.txt", dir_ / "share/Photos/to-inside");
    fs::create_symlink("../other", dir_ / "share/Photos/to-folder");
    fs::create_symlink("nowhere", dir_ / "share/Photos/dangling");
    std::string error;
    root_ = platform::ConfinedRoot::open(dir_ / "share", error);
    ASSERT_TRUE(root_) << error;
  }
  fs::path zip_of(const std::string& rel) {
    // Lies beside the share, so an archive of the root does not take itself in. Each call
    // overwrites the same file; use one archive before making the next.
    fs::path out = dir_ / "out.zip";
    std::ofstream file(out, std::ios::binary);
    // Returning true asks the writer to go on. The stream closes when this function returns, so
    // the archive is complete on disk before a caller opens it.
    EXPECT_TRUE(write_folder_zip(*root_, rel, [&](std::string_view bytes) {
      file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      return true;
    }));
    return out;
  }
  kel::testing::TempDir dir_;
  std::unique_ptr<platform::ConfinedRoot> root_;
};

TEST_F(FolderArchiveTest, EntriesCarryNamesModesAndTheZipEpoch) {
  fs::path zip = zip_of("Photos");
  int code = -1;
  std::string test = run_capture("unzip -t '" + zip.string() + "' 2>&1", &code);
  EXPECT_EQ(code, 0) << test;
  std::string listing = run_capture("zipinfo '" + zip.string() + "' 2>&1");
  const std::pair<std::string, std::string> expected[] = {
      {"drwxr-xr-x", "sub/"},          {"-rw-r--r--", "sub/b.txt"},
      {"drwxr-xr-x", "empty/"},        {"-rw-r--r--", "a.txt"},
      {"-rw-r--r--", "to-inside"},     {"drwxr-xr-x", "to-folder/"},
  };
  for (const auto& [mode, name] : expected) {
    bool found = false;
    std::size_t pos = 0;
    // Several entries share a mode, so each line with that mode is tried until the name fits too.
    while ((pos = listing.find(mode, pos)) != std::string::npos) {
      std::size_t end = listing.find('\n', pos);
      std::string line = listing.substr(pos, end - pos);
      // The name must end the line and follow a space; otherwise "b.txt" would be accepted for
      // "sub/b.txt".
      if (line.size() >= name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0 &&
          line[line.size() - name.size() - 1] == ' ') {
        found = true;
        // ZIP's date field starts in 1980, and the entries carry that first moment instead of the
        // files' own times.
        EXPECT_NE(line.find("80-Jan-01 00:00"), std::string::npos) << line;
      }
      pos = end;
    }
    EXPECT_TRUE(found) << name << "\n" << listing;
  }
  EXPECT_EQ(listing.find("to-secret"), std::string::npos) << "a link out of the share is left out";
  EXPECT_EQ(listing.find("dangling"), std::string::npos);
  EXPECT_EQ(listing.find("inside.txt"), std::string::npos) << "a linked folder is not walked";
  EXPECT_EQ(listing.find("Photos"), std::string::npos) << "the folder itself has no entry";

  std::string bytes = kel::testing::read_file(zip);
  EXPECT_EQ(bytes.find("do not serve"), std::string::npos);
  auto entries = central_entries(bytes);
  // The six entries listed above plus the two names outside ASCII.
  EXPECT_EQ(entries.size(), 8u);
  bool saw_utf8 = false, saw_replaced = false;
  for (const auto& e : entries) {
    // Names in plain ASCII read the same in every charset; the writer flags the others.
    bool ascii = std::all_of(e.name.begin(), e.name.end(), [](char c) { return c > 0 && c < 0x7f; });
    if (!ascii) EXPECT_TRUE(e.flags & 0x800) << e.name << " lacks the UTF-8 flag";
    if (e.name == "caf\xC3\xA9.txt") saw_utf8 = true;
    // These three bytes are the UTF-8 form of U+FFFD, the replacement character, put in place of
    // the single bad byte.
    if (e.name == "bad\xEF\xBF\xBDname.txt") saw_replaced = true;
    // Bit 3 says that checksum and sizes follow the data. A streamed archive needs this, since it
    // cannot go back to fill in the header.
    if (e.name.back() != '/') EXPECT_TRUE(e.flags & 0x8) << e.name << " lacks a data descriptor";
  }
  EXPECT_TRUE(saw_utf8);
  EXPECT_TRUE(saw_replaced);
}

TEST_F(FolderArchiveTest, TheRootsArchiveHoldsEverythingBelowIt) {
  // An empty path means the share itself, and names keep their folders from there down. The -1
  // option prints names alone, one to a line.
  std::string listing = run_capture("zipinfo -1 '" + zip_of("").string() + "' 2>&1");
  EXPECT_NE(listing.find("Photos/sub/b.txt\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("other/inside.txt\n"), std::string::npos) << listing;
}

TEST_F(FolderArchiveTest, AClientThatLeavesStopsTheArchive) {
  std::string noise;
  // Fills 1 MiB with the top bytes of a simple generator. Such noise hardly compresses, so the
  // archive needs more than one output call, and the fixed start value makes each run the same.
  for (std::uint32_t x = 1; noise.size() < (1u << 20);) noise += static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  dir_.write("share/noise.bin", noise);
  std::size_t calls = 0;
  // The first call is accepted and the second refused. A count of exactly 2 afterwards proves that
  // the writer sends nothing more once it has been told to stop.
  EXPECT_FALSE(write_folder_zip(*root_, "", [&](std::string_view) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2u);
}

TEST_F(FolderArchiveTest, RouteStreamsWithAnEscapedNameAndHonoursReadOnly) {
  // Copied raw into a header, this folder name would close the quoted text early and start a
  // header line of its own, named X.
  dir_.write("share/we\"ird\r\nX: y/f.txt", "f");
  auto get = [&](const std::string& query, bool read_only) {
    testing::RouteOptions options;
    options.read_only = read_only;
    return testing::run_route(serve_download_folder,
                              "GET /api/download-folder?" + query + " HTTP/1.1\r\nHost: x", {},
                              *root_, options);
  };
  auto r = get("path=we%22ird%0D%0AX%3A%20y", false);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/zip");
  // The archive's size is not known when the head goes out, so no length may be promised.
  EXPECT_FALSE(r.has("content-length"));
  EXPECT_FALSE(r.has("x"));
  // The plain name has the quote, CR and LF each replaced by "_", while the second form keeps the
  // exact name percent-encoded.
  EXPECT_EQ(r.header("content-disposition"),
            "attachment; filename=\"we_ird__X: y.zip\"; filename*=UTF-8''we%22ird%0D%0AX%3A%20y.zip");
  EXPECT_EQ(r.body.substr(0, 4), std::string("PK\x03\x04", 4));

  // For the root the path gives no name, so the shared folder's own name is used.
  r = get("path=", false);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.header("content-disposition").find("filename=\"share.zip\""), std::string::npos);

  for (std::string q : {"path=Photos/a.txt", "path=missing", "path=../", "path=Photos/to-secret"})
    EXPECT_EQ(get(q, false).status, 404) << q;
  // Read-only mode refuses the archive with 403 although making it changes nothing in the share.
  r = get("path=Photos", true);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, R"({"message":"Server is read-only","status":"error"})");
}

// A file of 4 GiB or more is stored with ZIP64 records, not left out. The file is sparse; its
// zeros still pass through deflate, so this test takes most of a minute on a quiet core and more
// than ten on a busy one. It is registered apart in CMake with a time limit of its own, which
// is why it carries the DISABLED_ prefix here.
// The entry after the big one is what ZIP64 offsets must reach; it alone is unpacked and checked,
// since inflating the 4 GiB again would double the test's time and check libarchive, not us.
TEST_F(FolderArchiveTest, DISABLED_AFileOverFourGibIsInsideWithZip64) {
  // 4294971392 bytes, just above the 4294967295 that a 32-bit size field can hold.
  const std::uint64_t size = (4ULL << 30) + 4096;
  {
    fs::path big = dir_.mkdir("share/big") / "huge.bin";
    int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // Sets the length without writing data; the three bytes written next occupy the very end of
    // the file.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ASSERT_EQ(::pwrite(fd, "end", 3, static_cast<off_t>(size - 3)), 3);
    ::close(fd);
  }
  dir_.write("share/big/small.txt", "after the big one");
  fs::path zip = zip_of("big");
  int code = -1;
  std::string small = run_capture("unzip -p '" + zip.string() + "' small.txt 2>&1", &code);
  EXPECT_EQ(code, 0) << small;
  EXPECT_EQ(small, "after the big one");
  std::string listing = run_capture("zipinfo '" + zip.string() + "' 2>&1", &code);
  EXPECT_EQ(code, 0) << listing;
  // The full decimal size must appear; a size cut to 32 bits would read 4096.
  EXPECT_NE(listing.find(std::to_string(size)), std::string::npos) << listing;
  EXPECT_NE(listing.find("small.txt"), std::string::npos) << listing;
}

}  // namespace
}  // namespace kel::rest
