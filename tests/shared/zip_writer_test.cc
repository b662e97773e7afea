#include "shared/zip_writer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace kel {
namespace {

// Both ways the program writes archives: every write straight to the sink (Save As), and whole
// blocks without padding at the end (the LAN folder archive). unzip must read each, names and
// contents as written.
TEST(ZipWriter, ArchivesPassUnzipWithTheirEntries) {
  for (const ZipOptions& options : {ZipOptions{}, ZipOptions{6, 64 * 1024, false}}) {
    SCOPED_TRACE(options.block_bytes == 0 ? "straight to the sink" : "whole blocks, no padding");
    std::string zip;
    ZipWriter writer(
        [&](std::string_view d) {
          zip.append(d);
          return true;
        },
        options);
    ASSERT_TRUE(writer.open());
    const std::string body(300000, 'z');
    EXPECT_EQ(writer.begin_entry("top/", true, 0, 1700000000, 0), ZipStep::ok);
    EXPECT_EQ(writer.finish_entry(), ZipStep::ok);
    EXPECT_EQ(writer.begin_entry("top/a.txt", false, body.size(), 1700000000, 0), ZipStep::ok);
    EXPECT_EQ(writer.write(body.data(), body.size()), ZipStep::ok);
    EXPECT_EQ(writer.finish_entry(), ZipStep::ok);
    ASSERT_TRUE(writer.close());

    testing::TempDir dir;
    const auto file = dir / "t.zip";
    std::ofstream(file, std::ios::binary) << zip;
    EXPECT_EQ(std::system(("unzip -tq " + file.string() + " >/dev/null").c_str()), 0);
    EXPECT_EQ(std::system(("cd " + dir.path().string() + " && unzip -q t.zip").c_str()), 0);
    EXPECT_EQ(testing::read_file(dir / "top/a.txt"), body);
  }
}

// A reader that goes away breaks the archive: nothing more is written, and it does not end well.
TEST(ZipWriter, ASinkThatRefusesBreaksTheArchive) {
  std::size_t taken = 0;
  ZipWriter writer([&](std::string_view d) {
    if (taken > 0) return false;
    taken += d.size();
    return true;
  });
  ASSERT_TRUE(writer.open());
  std::string noise(1 << 20, '\0');
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919) >> 3);
  ZipStep step = writer.begin_entry("a.bin", false, noise.size(), 1700000000, 0);
  if (step == ZipStep::ok) step = writer.write(noise.data(), noise.size());
  if (step == ZipStep::ok) step = writer.finish_entry();
  EXPECT_EQ(step, ZipStep::broken);
  EXPECT_TRUE(writer.broken());
  EXPECT_FALSE(writer.close());
  EXPECT_EQ(writer.begin_entry("b.txt", false, 1, 1700000000, 0), ZipStep::broken);
}

}  // namespace
}  // namespace kel
