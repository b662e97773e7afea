/*
 * Checks with a table of inputs and outputs how paths are rewritten for the shell, and that
 * opening a missing file fails with its path and a system message.
 */
#include "commands/shell_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/open_with_shell.h"
#include "support/temp_dir.h"

namespace kel::commands {
namespace {

TEST(ShellPath, DropsLongPathPrefixesAndCompletesDriveRoots) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Only UNC and unc mark a network path, so Unc\srv just loses its prefix. A bare drive letter
  // gains a backslash before a name, not before a slash or the end. An invalid byte becomes
  // U+FFFD.
  const std::vector<Case> cases = {
      {R"(\\?\C:\Data)", R"(C:\Data)"},
      {R"(\\?\UNC\srv\share\x)", R"(\\srv\share\x)"},
      {R"(\\?\unc\srv\share)", R"(\\srv\share)"},
      {R"(\\?\Unc\srv)", R"(Unc\srv)"},
      {"D:folder", R"(D:\folder)"},
      {"C:", "C:"},
      {"C:/x", "C:/x"},
      {"/home/ana/file.txt", "/home/ana/file.txt"},
      {"", ""},
      {"bad\xFFname", "bad\xEF\xBF\xBDname"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_shell_path(c.in).native(), c.out) << c.in;
  }
}

TEST(OpenWithShell, AMissingFileFailsWithTheShellText) {
  testing::TempDir dir;
  auto missing = dir / "no such file.txt";
  Status s = open_with_shell(missing);
  ASSERT_FALSE(s.ok());
  const std::string prefix = "Could not open " + missing.string() + ": ";
  EXPECT_EQ(s.error().rfind(prefix, 0), 0u) << s.error();
  EXPECT_GT(s.error().size(), prefix.size()) << "the system's message follows";
}

}  // namespace
}  // namespace kel::commands
