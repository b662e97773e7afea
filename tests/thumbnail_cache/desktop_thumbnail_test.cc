/*
 * Tests how thumbnails are taken from the desktop: first the parsing of thumbnailer command lines,
 * then whole runs against a fake desktop. The fixture points the XDG variables into temporary
 * folders, where tests plant ready-made thumbnails or register small shell scripts as
 * thumbnailers. A source file then goes through extraction or the full generator, and the tests
 * look at the answer, at the files left in the cache folder and at processes still running. Tests
 * that need a real desktop tool skip themselves when it is not installed.
 */
#include <gtest/gtest.h>
#include <glib.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "platform/desktop_thumbnails.h"
#include "platform/process.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"
#include "thumbnail_cache/cache_store.h"
#include "thumbnail_cache/codecs.h"
#include "thumbnail_cache/generator.h"
#include "thumbnail_cache/image_fixtures.h"
#include "thumbnail_cache/shell_thumbnail.h"

namespace kel::thumbs {
namespace {

namespace fs = std::filesystem;
using kel::testing::EnvGuard;
using kel::testing::TempDir;
using namespace kel::thumbs::testing;
using namespace std::chrono_literals;

// Splitting removes the quotes and undoes backslash escapes inside them, but leaves field codes
// such as %s for expand_exec. An unclosed quote or a blank line gives no value.
TEST(SplitExec, DesktopEntryQuoting) {
  auto a = platform::split_exec(R"(/usr/bin/t -s %s  "a b" "q\"x\\y\$" %u %o)");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (std::vector<std::string>{"/usr/bin/t", "-s", "%s", "a b", "q\"x\\y$", "%u", "%o"}));
  EXPECT_FALSE(platform::split_exec(R"(t "open)"));
  EXPECT_FALSE(platform::split_exec("   "));
}

// Codes are replaced inside arguments that are already split, so a path with a space and a
// semicolon stays one argument. %% becomes a single percent sign, and %f makes the whole expansion
// fail.
TEST(ExpandExec, FieldCodesPerArgumentNeverSplit) {
  auto a = platform::expand_exec({"t", "--size=%s", "%u", "%i", "%o", "100%%"}, 256,
                                 "file:///a%20b", "/a b;rm -rf", "/o.png");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (std::vector<std::string>{"t", "--size=256", "file:///a%20b", "/a b;rm -rf",
                                          "/o.png", "100%"}));
  EXPECT_FALSE(platform::expand_exec({"t", "%f"}, 1, "", "", ""));
}

// Gives a test its own desktop: the cache and data variables lead into home_, while src_ holds the
// source files and cache_ receives the output. Thumbnailers added under home_/data are found
// because that folder comes first in XDG_DATA_DIRS.
class DesktopTest : public ::testing::Test {
 protected:
  DesktopTest() {
    env_.set("XDG_CACHE_HOME", (home_.path() / "cache").string());
    env_.set("XDG_DATA_HOME", (home_.path() / "data-home").string());
    // The system folders stay listed: GIO finds its content types there (once per process).
    env_.set("XDG_DATA_DIRS", (home_.path() / "data").string() + ":/usr/local/share:/usr/share");
  }
  // GLib allocates the returned text, so it is copied and then released with g_free.
  static std::string md5_hex(const std::string& s) {
    gchar* hex = g_compute_checksum_for_string(G_CHECKSUM_MD5, s.c_str(), -1);
    std::string out = hex;
    g_free(hex);
    return out;
  }
  // Thumbnails record the time as whole seconds since the Unix epoch, so the file clock is
  // converted to the system clock and the fraction dropped.
  static std::int64_t mtime_of(const fs::path& p) {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::file_clock::to_sys(fs::last_write_time(p)).time_since_epoch())
        .count();
  }
  // Plants a thumbnail as the desktop would store it: the file name is the MD5 of the source's
  // URI, and the PNG carries the URI and `mtime` as text. The caller passes the time, so a
  // thumbnail can be made to match the file or not.
  fs::path put_desktop_thumbnail(const fs::path& file, const std::string& folder,
                                 std::int64_t mtime) {
    std::string uri = platform::file_uri(file).value();
    fs::path png = home_.path() / "cache/thumbnails" / folder / (md5_hex(uri) + ".png");
    fs::create_directories(png.parent_path());
    std::ofstream(png, std::ios::binary)
        << make_png_with_text(128, 96, {{"Thumb::URI", uri}, {"Thumb::MTime", std::to_string(mtime)}});
    return png;
  }
  // Registers a shell script as thumbnailer for one content type. `exec_args` goes into the Exec
  // line as it is, so callers write it with desktop entry quoting and field codes.
  void add_thumbnailer(const std::string& name, const std::string& script, const std::string& exec_args,
                       const std::string& mime) {
    fs::path bin = home_.path() / (name + ".sh");
    std::ofstream(bin) << "#!/bin/sh\n" << script;
    fs::permissions(bin, fs::perms::owner_all);
    fs::path entry = home_.path() / "data/thumbnailers" / (name + ".thumbnailer");
    fs::create_directories(entry.parent_path());
    std::ofstream(entry) << "[Thumbnailer Entry]\nTryExec=" << bin.string() << "\nExec=" << bin.string()
                         << " " << exec_args << "\nMimeType=" << mime << ";\n";
  }
  // Members are destroyed in reverse order, so env_ goes before the folders its values point into.
  TempDir home_;
  TempDir src_;
  TempDir cache_;
  EnvGuard env_;
};

TEST_F(DesktopTest, ValidityAgreesWithGio) {
  if (::access("/usr/bin/gio", X_OK) != 0) GTEST_SKIP() << "gio is not installed";
  // The names hold a space, a hash, a percent sign and a byte that is not UTF-8. They exercise URI
  // escaping: a single character escaped differently changes the MD5, and the thumbnail would not
  // be found.
  for (std::string name : {"plain.txt", "with space.txt", "hash#.txt", "per%cent.txt", "bad\xff.txt"}) {
    fs::path file = src_.write(name, "content");
    fs::path png = put_desktop_thumbnail(file, "large", mtime_of(file));
    for (int round = 0; round < 2; ++round) {
      auto r = platform::run_process({"gio", {"info", "-a", "thumbnail::is-valid", file.string()},
                                      std::nullopt, 10s});
      ASSERT_TRUE(r.succeeded()) << r.stderr_text;
      const bool gio_valid = r.stdout_text.find("thumbnail::is-valid: TRUE") != std::string::npos;
      const bool gio_invalid = r.stdout_text.find("thumbnail::is-valid: FALSE") != std::string::npos;
      // An answer with neither value means that gio did not report the attribute. Failing here
      // keeps that from passing as an invalid thumbnail.
      ASSERT_TRUE(gio_valid || gio_invalid) << r.stdout_text;
      const bool ours = platform::find_desktop_thumbnail(file, mtime_of(file), fs::file_size(file)).png.has_value();
      EXPECT_EQ(ours, gio_valid) << name << " round " << round;
      // In round 0 the recorded time equals the file's; in round 1 the file is five seconds newer.
      // Checking this as well as gio rules out both sides being wrong in the same way.
      EXPECT_EQ(ours, round == 0) << name;
      // A write changes the second: the thumbnail no longer describes the file.
      fs::last_write_time(file, fs::last_write_time(file) + 5s);
    }
    fs::remove(png);
  }
}

TEST_F(DesktopTest, ACachedDesktopThumbnailIsCopiedNotTouched) {
  fs::path file = src_.write("doc.pdf", "%PDF-1.4");
  fs::path desktop_png = put_desktop_thumbnail(file, "normal", mtime_of(file));
  const std::string before = kel::testing::read_file(desktop_png);
  fs::path out = cache_.path() / "0123456789abcdef-shell.png";
  auto r = extract_desktop_thumbnail(file, out, 256, true, 2s);
  ASSERT_EQ(r.kind, ShellThumbnailOutcome::Kind::png) << r.error;
  // Equal bytes show that the PNG was copied without being encoded again.
  EXPECT_EQ(kel::testing::read_file(out), before);
  EXPECT_EQ(kel::testing::read_file(desktop_png), before);
  // Cache-only mode with nothing cached answers none and runs nothing.
  fs::remove(desktop_png);
  fs::remove(out);
  EXPECT_EQ(extract_desktop_thumbnail(file, out, 256, true, 2s).kind, ShellThumbnailOutcome::Kind::none);
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(DesktopTest, AThumbnailerGetsItsArgumentsExactly) {
  fs::path png_source = src_.write("valid.png", make_png(100, 50));
  fs::path args_file = home_.path() / "args.txt";
  // The script writes its arguments to a file, one to a line, and then copies a valid PNG to the
  // last one, which is the output path because %o ends the Exec line.
  add_thumbnailer("fake",
                  "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + args_file.string() +
                      "'\nfor a; do last=$a; done\ncp '" + png_source.string() + "' \"$last\"\n",
                  R"(-s %s "two words" --uri=%u %i %% %o)", "image/tiff");
  fs::path file = src_.write("scan 1.tiff", make_tiff(8, 8));
  fs::path out = cache_.path() / "0123456789abcdef-shell.png";
  auto r = extract_desktop_thumbnail(file, out, 10, false, 5s);
  ASSERT_EQ(r.kind, ShellThumbnailOutcome::Kind::png) << r.error;
  std::string args = kel::testing::read_file(args_file);
  std::string uri = platform::file_uri(file).value();
  // The test asks for size 10 but expects the thumbnailer to be given 64, so small requests are
  // raised. The quoted words arrive as one argument, and the file name keeps its space.
  const std::string head = "-s\n64\ntwo words\n--uri=" + uri + "\n" + file.string() + "\n%\n";
  ASSERT_EQ(args.substr(0, head.size()), head) << args;
  // The output is a private temporary beside the final name, moved there once it proved valid.
  const std::string output = args.substr(head.size());
  EXPECT_EQ(output.rfind(out.string() + ".", 0), 0u) << output;
  EXPECT_TRUE(output.ends_with(".tmp\n")) << output;
  EXPECT_EQ(kel::testing::read_file(out), kel::testing::read_file(png_source));
}

TEST_F(DesktopTest, AHangingThumbnailerLeavesNoProcessAndGarbageLeavesNoFile) {
  // The process id in the sleep time makes the command line unique to this run, so pgrep -f does
  // not match sleepers of another one. One sleep runs in the background and one in the foreground;
  // killing just the shell would leave them behind.
  const std::string marker = "1000.4711" + std::to_string(::getpid());
  add_thumbnailer("hang", "sleep " + marker + " &\nsleep " + marker + "\n", "%i %o", "image/tiff");
  fs::path file = src_.write("x.tiff", make_tiff(8, 8));
  fs::path out = cache_.path() / "0123456789abcdef-shell.png";
  auto r = extract_desktop_thumbnail(file, out, 128, false, 500ms);
  EXPECT_EQ(r.kind, ShellThumbnailOutcome::Kind::none);
  // The group is killed when the time is up; a busy machine may show a sleeper a moment longer.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::string left;
  // Polls until no sleeper is listed and gives up after 30 seconds; the last listing then appears
  // in the failure message.
  do {
    left = platform::run_process({"pgrep", {"-f", "sleep " + marker}, std::nullopt, 5s}).stdout_text;
    if (left.empty()) break;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(left, "") << "processes left behind";
  EXPECT_TRUE(fs::is_empty(cache_.path()));

  // The hanging thumbnailer must go first, because both are registered for image/tiff and it could
  // be chosen again.
  fs::remove_all(home_.path() / "data/thumbnailers");
  // This script finishes in time but writes random bytes. The answer must be none, and neither the
  // temporary nor the final file may stay in the cache folder.
  add_thumbnailer("garbage", "for a; do last=$a; done\nhead -c 5000 /dev/urandom > \"$last\"\n",
                  "%i %o", "image/tiff");
  r = extract_desktop_thumbnail(file, out, 128, false, 5s);
  EXPECT_EQ(r.kind, ShellThumbnailOutcome::Kind::none);
  EXPECT_TRUE(fs::is_empty(cache_.path()));
}

TEST_F(DesktopTest, ATiffIsGeneratedThroughTheDesktopsThumbnailer) {
  if (::access("/usr/bin/gdk-pixbuf-thumbnailer", X_OK) != 0) GTEST_SKIP() << "no gdk-pixbuf-thumbnailer";
  fs::path file = src_.write("photo.tiff", make_tiff(640, 480));
  ThumbnailCacheParams params;
  params.jpeg_quality = 86;
  Result<ThumbnailOutcome> r = make_error("not run");
  // A busy machine may keep the thumbnailer past the caller's wait; its result is then dropped.
  for (int attempt = 0; attempt < 3; ++attempt) {
    r = get_or_create_thumbnail(file, params, cache_.path());
    ASSERT_TRUE(r.ok()) << r.error();
    if (r->cache_source == "generated") break;
    // The late worker is waited for before the next attempt, so that two thumbnailers do not
    // compete on a machine that is already slow.
    wait_for_shell_thumbnail_workers(15s);
  }
  EXPECT_EQ(r->cache_source, "generated");
  ASSERT_TRUE(r->path);
  auto image = decode_image(kel::testing::read_file(*r->path), 4096);
  ASSERT_TRUE(image.ok());
  // 640x480 is scaled by 0.625 to fit a longest side of 400, which gives 400x300. The wide decode
  // limit of 4096 makes sure the size seen is the stored one.
  EXPECT_EQ(image->width, 400u);
  EXPECT_EQ(image->height, 300u);
  // A file of another kind, such as a temporary, would mean that an intermediate step was not
  // cleaned up.
  for (const auto& e : fs::directory_iterator(cache_.path())) {
    EXPECT_EQ(classify_cache_file(e.path().filename().string()), CacheFileKind::jpeg) << e.path();
  }
}

}  // namespace
}  // namespace kel::thumbs

namespace kel::thumbs {
namespace {

TEST_F(DesktopTest, BuiltInDecodersOnlyNeverRunAThumbnailer) {
  // The script creates this file as soon as it runs, so its absence at the end shows that the
  // thumbnailer was not started.
  const fs::path marker = home_.path() / "thumbnailer-ran";
  add_thumbnailer("spy", "touch '" + marker.string() + "'\nexit 1\n", "%i %o", "image/tiff");
  fs::path file = src_.write("photo.tiff", make_tiff(64, 48));
  auto r = get_or_create_thumbnail(file, ThumbnailCacheParams{}, cache_.path(),
                                   ThumbnailDecoders::kBuiltIn);
  ASSERT_TRUE(r.ok()) << r.error();
  // A TIFF that the built-in decoders cannot turn into a thumbnail is still answered without an
  // error: the source file itself is returned.
  EXPECT_EQ(r->cache_source, "source");
  EXPECT_EQ(r->path, file);
  // Without this wait a worker still running in the background could create the marker after the
  // check below.
  wait_for_shell_thumbnail_workers(5s);
  EXPECT_FALSE(fs::exists(marker));

  // The built-in decoders still make thumbnails of the kinds they know.
  fs::path png = src_.write("small.png", make_png(64, 48));
  r = get_or_create_thumbnail(png, ThumbnailCacheParams{}, cache_.path(), ThumbnailDecoders::kBuiltIn);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->cache_source, "generated");
}

}  // namespace
}  // namespace kel::thumbs
