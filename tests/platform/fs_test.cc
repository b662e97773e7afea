/*
 * Sets a file's modification time to instants on both sides of 1970 and checks the whole seconds
 * read back, then that a missing file gives no value instead of a number.
 */
#include "platform/fs.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/temp_dir.h"

namespace kel::platform {
namespace {

TEST(FileMtimeSeconds, RoundsDownIncludingBefore1970) {
  using namespace std::chrono;
  testing::TempDir dir;
  auto file = dir.write("f", "x");
  struct Case {
    milliseconds since_1970;
    std::int64_t seconds;
  };
  // -1500 ms is -1.5 s, which rounds down to -2; a division that truncates towards zero would give
  // -1.
  const Case cases[] = {{0ms, 0}, {1999ms, 1}, {-1500ms, -2}, {-1000ms, -1}};
  for (const auto& c : cases) {
    std::filesystem::last_write_time(
        file, std::chrono::file_clock::from_sys(sys_time<milliseconds>(c.since_1970)));
    EXPECT_EQ(file_mtime_seconds(file), std::optional<std::int64_t>(c.seconds))
        << c.since_1970.count();
  }
  EXPECT_EQ(file_mtime_seconds(dir / "missing"), std::nullopt);
}

}  // namespace
}  // namespace kel::platform
