/*
 * Checks the parts of the self-update that can run without Windows or a download: the refusal
 * texts, the file name rule, the progress arithmetic, the checks on a downloaded file and the text
 * of the batch script. Each test passes plain values and compares the result, so nothing is
 * installed and no state is shared between tests.
 */
#include "tools/self_update.h"

#include <gtest/gtest.h>

namespace kel::tools {
namespace {

TEST(SelfUpdate, WindowsOnlyCommandsRefuseOnLinux) {
  EXPECT_EQ(perform_update_command().error(),
            "Self-update is not available on Linux. Install the new version from your package "
            "source.");
  EXPECT_EQ(auto_config_windows_command().error(),
            "Auto Config Windows is not available on Linux.");
  // The full stop after "Windows" belongs to the command's title, which is put into the sentence
  // unchanged.
  EXPECT_EQ(delete_temp_files_command().error(),
            "Delete TEMP File in Windows. is not available on Linux.");
}

TEST(SelfUpdate, PlainFileNames) {
  for (const char* ok : {"kelvorant.exe", "a", "kel_7.2-60.exe", "A1"})
    EXPECT_TRUE(is_plain_file_name(ok)) << ok;
  // Path separators, a drive colon, spaces, a leading dot and non-ASCII letters are refused. So is
  // a percent sign, which starts a variable reference in a batch file.
  for (const char* bad :
       {"", ".hidden", "a/b.exe", "..\\x", "C:x.exe", "a b.exe", "a%b", "..", "ä.exe"})
    EXPECT_FALSE(is_plain_file_name(bad)) << bad;
}

TEST(SelfUpdate, ProgressPercentages) {
  struct Case {
    std::uint64_t received, length;
    std::uint32_t percent, shown;
  };
  // Both figures round to the nearest whole number and differ only in their cap, 99 for percent
  // and 100 for shown. 1 of 200 is 0.5 and gives 1 and 1; 995 of 1000 is 99.5 and gives 99 and
  // 100. Receiving more than the announced length stays at the caps.
  const Case cases[] = {{0, 100, 0, 0},       {42, 100, 42, 42},   {1, 200, 1, 1},
                        {995, 1000, 99, 100}, {100, 100, 99, 100}, {300, 100, 99, 100}};
  for (const auto& c : cases) {
    auto p = download_progress(c.received, c.length);
    EXPECT_EQ(p.percent, c.percent) << c.received;
    EXPECT_EQ(p.shown, c.shown) << c.received;
  }
}

TEST(SelfUpdate, DownloadChecks) {
  EXPECT_EQ(check_downloaded_update(65535, "MZ").error(),
            "Downloaded update is unexpectedly small (65535 bytes)");
  // 65536 bytes is the smallest size accepted, and only the first two bytes, "MZ", are compared.
  EXPECT_TRUE(check_downloaded_update(65536, "MZ\x90").ok());
  EXPECT_EQ(check_downloaded_update(65536, "ZM").error(),
            "Downloaded update is not a valid executable");
  EXPECT_FALSE(check_downloaded_update(70000, "M").ok());
}

TEST(SelfUpdate, ScriptRendering) {
  std::string script = render_update_script("C:\\T\\kel.exe", "C:\\P\\kel\xff.exe", "C:\\T\\l.log");
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = script.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(script.substr(start, end - start));
  // The loop leaves start just behind the last CR LF, so text after it would make the two differ.
  EXPECT_EQ(start, script.size()) << "every line ends with CR LF";
  ASSERT_EQ(lines.size(), 24u);
  EXPECT_EQ(lines[2], "set \"SOURCE=C:\\T\\kel.exe\"");
  EXPECT_EQ(lines[3], "set \"TARGET=C:\\P\\kel\xEF\xBF\xBD.exe\"");
  EXPECT_EQ(lines[4], "set \"LOG=C:\\T\\l.log\"");
  // The script starts itself again with administrator rights: %~f0 is its own full path, and
  // "elevated" is the argument handed to the second run.
  EXPECT_EQ(lines[12],
            "powershell.exe -NoProfile -WindowStyle Hidden -Command \"Start-Process cmd.exe -Verb "
            "RunAs -ArgumentList '/c \"\"%~f0\" elevated\"'\"");
  // The start command takes its first quoted argument as a window title, hence the empty pair
  // before the path.
  EXPECT_EQ(lines[23], "start \"\" \"%TARGET%\"");
}

}  // namespace
}  // namespace kel::tools
