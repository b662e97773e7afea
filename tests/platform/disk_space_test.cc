/*
 * Checks that an existing folder reports free space, while a missing path gives no value instead
 * of zero.
 */
#include "platform/disk_space.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kel::platform {
namespace {

TEST(AvailableBytes, KnownForAFolderUnknownForAMissingPath) {
  kel::testing::TempDir dir;
  auto free = available_bytes(dir.path());
  ASSERT_TRUE(free.has_value());
  EXPECT_GT(*free, 0u);
  EXPECT_FALSE(available_bytes(dir / "missing/deeper").has_value());
}

}  // namespace
}  // namespace kel::platform
