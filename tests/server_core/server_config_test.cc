/*
 * Checks how server_config.json is created, parsed, saved and read again, and how its stored
 * password is checked. The fixture points APPDATA at a temporary folder, so load_server_config()
 * and save_server_config() work on a file inside it. Most tests seed that file with write(), load
 * it, and compare the record, the error text or the bytes on disk. The parsing table hands its
 * texts straight to parse_server_config() instead.
 */
#include "server_core/server_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace kel::server {
namespace {

using testing::read_file;

class ServerConfigTest : public ::testing::Test {
 protected:
  // Creates the data folder but not the file in it. A load writes the defaults only where that
  // folder exists, so the first-load test depends on the mkdir.
  void SetUp() override {
    env_.set("APPDATA", (dir_ / "appdata").string());
    dir_.mkdir("appdata/kelVORANT");
  }
  std::filesystem::path file() const { return dir_ / "appdata/kelVORANT/server_config.json"; }
  void write(std::string_view text) const { dir_.write("appdata/kelVORANT/server_config.json", text); }
  // A file put in place by a rename has another inode even when its bytes are the same, so this
  // catches rewrites that a comparison of the text would miss.
  ino_t inode() const {
    struct stat st{};
    ::stat(file().c_str(), &st);
    return st.st_ino;
  }

  // Declared before env_, so it is destroyed after it: the folder outlives the guard of the
  // variable that points into it.
  testing::TempDir dir_;
  testing::EnvGuard env_;
};

// The comparison is byte for byte, so this fixes the key order, the two-space indent, the nulls
// that are written out and the absence of a line feed after the closing brace. The '@' marks the
// working folder, which differs from run to run.
constexpr const char* kDefaultFileTemplate = R"({
  "port": 6868,
  "webdavPort": 8081,
  "serverName": "kelVORANT Server",
  "workingFolder": "@",
  "autoStart": false,
  "language": "en-US",
  "defaultProtocolPreference": "Auto",
  "firewallEnabled": true,
  "discoveryEnabled": true,
  "readOnly": true,
  "locked": false,
  "password": null,
  "httpSharedTaskIndex": null,
  "webdavSharedTaskIndex": null,
  "photosSharedTaskIndex": null,
  "httpEnabled": false,
  "smbEnabled": false,
  "webdavEnabled": false,
  "photosEnabled": false
})";

TEST_F(ServerConfigTest, FirstLoadWritesTheDefaultsInOrderWithPrivateMode) {
  auto loaded = load_server_config();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, default_server_config());
  std::string expected = kDefaultFileTemplate;
  // The path goes in without JSON escaping, so the expected text is right only while the temporary
  // path holds no quote or backslash.
  expected.replace(expected.find('@'), 1,
                   (dir_ / "appdata/kelVORANT/server_data").string());
  EXPECT_EQ(read_file(file()), expected);
  struct stat st{};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. 0600 leaves the file to its owner alone, which
  // matters because it can hold a password hash.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ServerConfigTest, MissingDataFolderGivesDefaultsAndWritesNothing) {
  env_.set("APPDATA", (dir_ / "nowhere").string());
  auto loaded = load_server_config();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, default_server_config());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "nowhere"));
}

// A null error_part means the text must load; otherwise the error must carry both the common
// prefix and that part.
TEST_F(ServerConfigTest, ReadingRules) {
  struct Case {
    const char* text;
    const char* error_part;  // nullptr: loads
  };
  // Port 0 fits a u16 and loads, while 70000 is above 65535 and fails. A repeated known key is an
  // error even if the last value would be usable, but an unknown key is skipped together with its
  // nested value. Null is accepted for the optional fields only, so readOnly rejects it.
  const Case cases[] = {
      {R"({"readOnly": false})", nullptr},
      {R"({"read_only": false})", nullptr},
      {R"({})", nullptr},
      {R"({"port": 0})", nullptr},
      {R"({"port": 70000})", "expected u16"},
      {R"({"port": -1})", "expected u16"},
      {R"({"httpSharedTaskIndex": 1.5})", "expected usize"},
      {R"({"httpSharedTaskIndex": -2})", "expected usize"},
      {R"({"readOnly": "no"})", "expected a boolean"},
      {R"({"readOnly": null})", "expected a boolean"},
      {R"({"defaultProtocolPreference": "Ftp"})",
       "unknown variant `Ftp`, expected one of `Smb`, `WebDav`, `HttpRest`, `Auto`"},
      {R"({"locked": true, "locked": false})", "duplicate field `locked`"},
      {R"({"unknown": {"a": 1, "b": [1, 2]}})", nullptr},
      {R"({"readOnly": true} x)", "line 1"},
      {"", "Failed to parse config: "},
      {"[]", "expected struct ServerConfig"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_server_config(c.text);
    if (c.error_part == nullptr) {
      EXPECT_TRUE(parsed.ok()) << c.text << ": " << (parsed.ok() ? "" : parsed.error());
    } else {
      ASSERT_FALSE(parsed.ok()) << c.text;
      // With a start position of 0, rfind can match only at the beginning, so this is a prefix
      // test.
      EXPECT_EQ(parsed.error().rfind("Failed to parse config: ", 0), 0u) << parsed.error();
      EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << parsed.error();
    }
  }
  EXPECT_FALSE(parse_server_config(R"({"readOnly": false})")->read_only);
  // The key in the file is camelCase. read_only is skipped as unknown, so the value stays at its
  // default of true although the text says false.
  EXPECT_TRUE(parse_server_config(R"({"read_only": false})")->read_only);
  // Zero is kept as given and not replaced by the default port 6868.
  EXPECT_EQ(parse_server_config(R"({"port": 0})")->port, 0);
}

TEST_F(ServerConfigTest, NullsStayNullAndARecordRoundTrips) {
  ServerConfig c = default_server_config();
  c.port = 9999;
  c.http_shared_task_index = 3;
  c.locked = true;
  c.default_protocol_preference = ProtocolPreference::WebDav;
  // The quotes make the round trip depend on escaping when saving and unescaping when loading.
  c.working_folder = "/srv/a \"b\"";
  ASSERT_TRUE(save_server_config(c).ok());
  auto loaded = load_server_config();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, c);
  std::string text = read_file(file());
  // An unset index is written as null, so the key stays in the file.
  EXPECT_NE(text.find("\"webdavSharedTaskIndex\": null"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
}

TEST_F(ServerConfigTest, UnreadableFilesGiveTheirErrors) {
  write("");
  auto empty = load_server_config();
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().rfind("Failed to parse config: ", 0), 0u);

  // The byte 0xFF cannot occur in UTF-8. It is reported as a failure to read, not to parse, unlike
  // the empty file above.
  write("{\"serverName\": \"\xff\"}");
  auto bad_utf8 = load_server_config();
  ASSERT_FALSE(bad_utf8.ok());
  EXPECT_EQ(bad_utf8.error().rfind("Failed to read config: ", 0), 0u);

  std::filesystem::remove(file());
  // A folder under the file's name exists but cannot be read as a file, so it must give an error
  // and not pass for a first start.
  std::filesystem::create_directory(file());
  auto folder = load_server_config();
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().rfind("Failed to read config: ", 0), 0u);
}

// Loading replaces a plain password in the file by its Argon2id hash. The next load must recognise
// the hash and keep it: hashing it a second time would make the real password fail.
TEST_F(ServerConfigTest, PlainPasswordIsHashedOnceAndVerifies) {
  write(R"({"password": "s3cret-Plain", "locked": true})");
  auto first = load_server_config();
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->password.has_value());
  EXPECT_EQ(first->password->rfind("$argon2id$", 0), 0u);
  std::string text = read_file(file());
  EXPECT_EQ(text.find("s3cret-Plain"), std::string::npos);
  EXPECT_NE(text.find("$argon2id$"), std::string::npos);

  const ino_t after_first = inode();
  auto second = load_server_config();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(inode(), after_first);  // nothing rewritten
  EXPECT_EQ(read_file(file()), text);
  EXPECT_TRUE(verify_server_password(*second, "s3cret-Plain"));
  // Differs from the password only in the case of one letter.
  EXPECT_FALSE(verify_server_password(*second, "s3cret-plain"));
  EXPECT_FALSE(verify_server_password(*second, ""));
}

// An empty string loads as no password at all, and without a password nothing typed verifies, not
// even an empty string.
TEST_F(ServerConfigTest, EmptyPasswordIsNoPassword) {
  write(R"({"password": ""})");
  auto loaded = load_server_config();
  ASSERT_TRUE(loaded.ok());
  EXPECT_FALSE(loaded->password.has_value());
  EXPECT_FALSE(verify_server_password(*loaded, ""));
  EXPECT_FALSE(verify_server_password(*loaded, "x"));
}

TEST_F(ServerConfigTest, AnEditedFileIsReadAgain) {
  write(R"({"readOnly": true})");
  ASSERT_TRUE(load_server_config()->read_only);
  // Same size, edited in place: the modification time tells.
  write(R"({"readOnly": fals})");
  // Both texts are 18 bytes long, so a cache keyed on size alone would return the earlier record.
  // The word fals is not JSON, so the failure proves that the file was read again.
  EXPECT_FALSE(load_server_config().ok());
  write(R"({"readOnly": false})");
  // The failed load must not stick either: the corrected file is picked up at once.
  EXPECT_FALSE(load_server_config()->read_only);
}

}  // namespace
}  // namespace kel::server
