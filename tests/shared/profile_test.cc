/*
 * Checks how a profile is written, both as the indented file and in the compact form. A sample
 * profile is compared with its full expected text and then read back through both readers, so that
 * writing and reading stay in step. A change to the layout, the key names or the order of members
 * has to be made in the expected text as well.
 */
#include "shared/profile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kel {
namespace {

// Nearly every member differs from its default, so one that the writer or a reader loses shows up
// in the comparison. The quotes, the backslash and the Cyrillic letters test the escaping.
BackupConfig sample_profile() {
  BackupConfig config;
  BackupPath first;
  first.source = "/home/ana/Photos";
  first.destination = "/media/ana/Backup/Photos";
  first.destination_identity =
      DestinationIdentity{"/media/ana/Backup", "1A2B-3C4D", "Backup \"disk\"", ""};
  BackupPath second;
  second.source = "/home/ana/Документы\\x";
  second.destination = "//nas/share/docs";
  second.enabled = false;
  config.backup_paths = {first, second};
  config.max_ver = 7;
  config.exclude_patterns = {"*.tmp", "node_modules"};
  config.exclude_default_cleared = true;
  config.scheduler = "Monthly:15";
  config.time = "17:00";
  config.theme = "light";
  config.language = "vi";
  config.ui_state.font_scale_percent = 110;
  config.ui_state.window = WindowUiState{1280, 720, true, false, "normal"};
  config.ui_state.seek.view_mode = "thumbnail";
  config.ui_state.seek.hidden_panels = {"destination", "source"};
  return config;
}

constexpr const char* kSampleIndented = R"({
  "backup_paths": [
    {
      "source": "/home/ana/Photos",
      "destination": "/media/ana/Backup/Photos",
      "enabled": true,
      "destination_identity": {
        "root": "/media/ana/Backup",
        "volumeId": "1A2B-3C4D",
        "volumeLabel": "Backup \"disk\"",
        "networkShare": ""
      }
    },
    {
      "source": "/home/ana/Документы\\x",
      "destination": "//nas/share/docs",
      "enabled": false,
      "destination_identity": null
    }
  ],
  "max_ver": 7,
  "exclude_patterns": [
    "*.tmp",
    "node_modules"
  ],
  "exclude_default_cleared": true,
  "scheduler": "Monthly:15",
  "time": "17:00",
  "theme": "light",
  "language": "vi",
  "ui_state": {
    "window": {
      "normal_width": 1280,
      "normal_height": 720,
      "maximized": true,
      "fullscreen": false,
      "state": "normal"
    },
    "font_scale_percent": 110,
    "seek": {
      "view_mode": "thumbnail",
      "hidden_panels": [
        "destination",
        "source"
      ]
    }
  }
})";

TEST(ProfileWriter, WritesTheFileLayoutAndReadsItBackUnchanged) {
  BackupConfig config = sample_profile();
  std::string text = write_backup_config_indented(config);
  // The text is compared before it is read back, because a round trip alone would not notice a
  // changed layout that the reader still accepts.
  EXPECT_EQ(text, kSampleIndented);
  Result<BackupConfig> back = parse_backup_config(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, config);
  // The parsed value keeps no member order, so this reading relies on the key names alone.
  Result<BackupConfig> from_value = deserialize_backup_config(nlohmann::json::parse(text));
  ASSERT_TRUE(from_value.ok()) << from_value.error();
  EXPECT_EQ(*from_value, config);
}

TEST(ProfileWriter, DefaultsAreAllWrittenCompactly) {
  Result<BackupConfig> empty = parse_backup_config("{}");
  ASSERT_TRUE(empty.ok()) << empty.error();
  // Nothing is left out for having its default value. The font scale is written as 0 because the
  // empty profile had no ui_state.
  EXPECT_EQ(write_backup_config_compact(*empty),
            R"({"backup_paths":[],"max_ver":3,"exclude_patterns":[],)"
            R"("exclude_default_cleared":false,"scheduler":"","time":"","theme":"dark",)"
            R"("language":"en","ui_state":{"window":{"normal_width":0,"normal_height":0,)"
            R"("maximized":false,"fullscreen":false,"state":""},"font_scale_percent":0,)"
            R"("seek":{"view_mode":"","hidden_panels":[]}}})");
  EXPECT_EQ(serialize_destination_identity({"r", "id", "l", "\x01"}),
            R"({"root":"r","volumeId":"id","volumeLabel":"l","networkShare":"\u0001"})");
}

}  // namespace
}  // namespace kel
