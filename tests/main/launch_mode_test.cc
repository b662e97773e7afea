/*
 * Checks which launch mode the command line words select, ignoring letter case.
 */
#include "main/launch_mode.h"

#include <gtest/gtest.h>

namespace kel::shell {
namespace {

TEST(LaunchMode, WordsChooseTheMode) {
  struct Case {
    std::vector<std::string> args;
    LaunchMode mode;
  };
  const Case cases[] = {
      {{"kelvorant"}, LaunchMode::kDesktop},
      {{"kelvorant", "--AUTO-WIDGET"}, LaunchMode::kAutoWidget},
      {{"kelvorant", "--auto-widget=1"}, LaunchMode::kDesktop},
      {{"kelvorant", "--auto", "--auto-widget"}, LaunchMode::kAutoWidget},
      {{"kelvorant", "-auto"}, LaunchMode::kHeadless},
      {{"kelvorant", "--AUTO"}, LaunchMode::kHeadless},
      {{"kelvorant", "-Auto", "-Source", "a", "-Dest", "b"}, LaunchMode::kHeadless},
      {{"kelvorant", "--autox"}, LaunchMode::kDesktop},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_launch_mode(c.args), c.mode) << c.args.back();
}

}  // namespace
}  // namespace kel::shell
