/*
 * Runs the desktop start with a context builder that fails, then checks the exit code and that
 * setup never ran.
 */
#include "main/desktop_start.h"

#include <gtest/gtest.h>

#include <thread>

namespace kel::shell {
namespace {

TEST(DesktopStart, FailedContextEndsWithCode101BeforeAnyWindow) {
  std::thread::id builder;
  DesktopOptions options;
  bool setup_ran = false;
  options.setup = [&](bool) { setup_ran = true; };
  options.build_context = [&]() -> Result<AppContext> {
    builder = std::this_thread::get_id();
    return make_error("manifest: broken");
  };
  EXPECT_EQ(run_desktop(options), 101);
  // A default id means no thread, so this shows the builder was called.
  EXPECT_NE(builder, std::thread::id());
  EXPECT_NE(builder, std::this_thread::get_id());
  EXPECT_FALSE(setup_ran);
}

}  // namespace
}  // namespace kel::shell
