// Opening the failed-files list where no program takes CSV files: the text editor's association,
// then the file's folder. Each case runs in a child process with its own desktop database (XDG
// folders in a temporary folder), since GIO reads that database once per process.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "commands/open_with_shell.h"
#include "support/temp_dir.h"

namespace kel::commands {
namespace {

namespace fs = std::filesystem;

// A desktop database whose only program is a script that writes its argument to `marker`,
// associated with `content_type`.
void install_opener(const testing::TempDir& dir, const std::string& content_type,
                    const fs::path& marker) {
  fs::path script = dir.write("opener.sh", "#!/bin/sh\nprintf '%s' \"$1\" > '" + marker.string() +
                                               ".part' && mv '" + marker.string() + ".part' '" +
                                               marker.string() + "'\n");
  fs::permissions(script, fs::perms::owner_all);
  dir.write("data/applications/kel-test-opener.desktop",
            "[Desktop Entry]\nType=Application\nName=Opener\nExec=" + script.string() +
                " %f\nMimeType=" + content_type + ";\n");
  dir.write("config/mimeapps.list",
            "[Default Applications]\n" + content_type + "=kel-test-opener.desktop\n");
  dir.mkdir("sys");
  // The shared MIME database only, so that no installed program takes part.
  std::error_code ec;
  fs::create_directory_symlink("/usr/share/mime", dir / "sys" / "mime", ec);
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  setenv("XDG_DATA_DIRS", (dir / "sys").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  setenv("XDG_CONFIG_DIRS", (dir / "sys").c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kel-test-bus", 1);
}

std::string wait_for_marker(const fs::path& marker) {
  for (int i = 0; i < 200 && !fs::exists(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  std::ifstream in(marker);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Opens a CSV list with only `content_type` associated; exits 0 when the opener received
// `expected(list)`.
void open_list_expecting(const std::string& content_type, bool expect_folder) {
  testing::TempDir dir;
  fs::path marker = dir / "opened";
  install_opener(dir, content_type, marker);
  fs::path list = dir.write("lists/kelVORANT_Failed_Backup_Files.csv", "Path,Reason\n/a,x\n");
  Status opened = open_text_file(list);
  if (!opened.ok()) {
    std::fprintf(stderr, "open failed: %s\n", opened.error().c_str());
    std::exit(2);
  }
  std::string got = wait_for_marker(marker);
  std::string want = expect_folder ? list.parent_path().string() : list.string();
  if (got != want) {
    std::fprintf(stderr, "opener got '%s', expected '%s'\n", got.c_str(), want.c_str());
    std::exit(3);
  }
  std::exit(0);
}

class OpenTextFileTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(OpenTextFileTest, ACsvListOpensInTheTextEditor) {
  EXPECT_EXIT(open_list_expecting("text/plain", false), ::testing::ExitedWithCode(0), "");
}

TEST_F(OpenTextFileTest, WithoutATextEditorTheListsFolderIsShown) {
  EXPECT_EXIT(open_list_expecting("inode/directory", true), ::testing::ExitedWithCode(0), "");
}

TEST_F(OpenTextFileTest, WithNothingToOpenItTheErrorSaysWhatWasTried) {
  EXPECT_EXIT(
      {
        testing::TempDir dir;
        install_opener(dir, "application/x-kel-nothing", dir / "opened");
        Status opened = open_text_file(dir.write("l.csv", "x\n"));
        std::fprintf(stderr, "%s\n", opened.ok() ? "opened" : opened.error().c_str());
        std::exit(opened.ok() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "Could not open .*; as text: .*; in the file manager: ");
}

}  // namespace
}  // namespace kel::commands
