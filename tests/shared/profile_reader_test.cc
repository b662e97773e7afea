/*
 * Checks how profiles are read, from JSON text and from an already parsed JSON value, and pins the
 * exact error messages of both ways in. Malformed input comes first: the text reader adds a line
 * and column to its messages, the value reader has none to give. Then come the accepted forms,
 * where both readers have to produce the same BackupConfig, and the defaults for members left out.
 * The UI state records are also read on their own through their separate entry points.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/profile.h"
#include "support/temp_dir.h"

namespace kel {
namespace {

// A profile text that must be refused, with the complete message expected for it.
struct BadText {
  std::string text;
  std::string message;
};

// Columns count from 1 and name the last character read when the error was noticed. In
// {"max_ver":-1} the number ends at column 13, so 13 is reported. A missing field is known only at
// the closing brace, which is column 31 in the first backup_paths case, and a duplicate key as
// soon as its closing quote is read, before its value.
TEST(ProfileTextReader, RefusesMalformedProfilesWithTheirMessages) {
  // Reading is strict about types: 8.0 is not taken as a whole number, null does not stand for a
  // default string, and a byte order mark is not skipped. The two spellings of a key count as one
  // field, so maxVer followed by max_ver is a duplicate. The value of an unknown key is ignored
  // but must still be well-formed JSON, as the cases with "x" show.
  const std::vector<BadText> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"null", "invalid type: null, expected struct BackupConfig at line 1 column 4"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"\"x\"", "invalid type: string \"x\", expected struct BackupConfig at line 1 column 3"},
      {"true", "invalid type: boolean `true`, expected struct BackupConfig at line 1 column 4"},
      {"12", "invalid type: integer `12`, expected struct BackupConfig at line 1 column 2"},
      {R"({"backup_paths":[{"source":"a"}]})", "missing field `destination` at line 1 column 31"},
      {R"({"backup_paths":[{}]})", "missing field `source` at line 1 column 19"},
      {R"({"backup_paths":[["a"]]})",
       "invalid length 1, expected struct BackupPath with 4 elements at line 1 column 22"},
      {R"({"backup_paths":[[]]})",
       "invalid length 0, expected struct BackupPath with 4 elements at line 1 column 19"},
      {R"({"backup_paths":"x"})",
       "invalid type: string \"x\", expected a sequence at line 1 column 19"},
      {R"({"maxVer":1,"max_ver":1})", "duplicate field `max_ver` at line 1 column 21"},
      {R"({"theme":"a","theme":"a"})", "duplicate field `theme` at line 1 column 20"},
      {R"({"max_ver":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {R"({"max_ver":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {R"({"max_ver":2.5})",
       "invalid type: floating point `2.5`, expected u32 at line 1 column 14"},
      {R"({"max_ver":8.0})",
       "invalid type: floating point `8.0`, expected u32 at line 1 column 14"},
      {R"({"max_ver":1e3})",
       "invalid type: floating point `1000.0`, expected u32 at line 1 column 14"},
      {R"({"max_ver":"3"})", "invalid type: string \"3\", expected u32 at line 1 column 14"},
      {R"({"exclude_patterns":["a",1]})",
       "invalid type: integer `1`, expected a string at line 1 column 26"},
      {R"({"language":null})", "invalid type: null, expected a string at line 1 column 16"},
      {R"({"max_ver":1,})", "trailing comma at line 1 column 14"},
      {R"({"max_ver":1)", "EOF while parsing an object at line 1 column 12"},
      {R"({"max_ver" 1})", "expected `:` at line 1 column 12"},
      {R"({"max_ver":1 "theme":"a"})", "expected `,` or `}` at line 1 column 14"},
      {R"({max_ver:1})", "key must be a string at line 1 column 2"},
      {R"({"x": tru})", "expected ident at line 1 column 10"},
      {R"({"x": [1,2})", "expected `,` or `]` at line 1 column 11"},
      {R"({"theme":"a\qb"})", "invalid escape at line 1 column 13"},
      {R"({"backup_paths":[["a","b",true,{"volumeId":"x","volumeId":"y"}]]})",
       "duplicate field `volumeId` at line 1 column 57"},
      {R"({"backup_paths":[["a","b",true,5]]})",
       "invalid type: integer `5`, expected struct DestinationIdentity at line 1 column 32"},
      {R"({"ui_state":{"fontScalePercent":1,"font_scale_percent":1}})",
       "duplicate field `font_scale_percent` at line 1 column 54"},
      {R"({"ui_state":null})", "invalid type: null, expected struct UiState at line 1 column 16"},
      {R"({"ui_state":{"font_scale_percent":110.5}})",
       "invalid type: floating point `110.5`, expected u32 at line 1 column 39"},
      {R"({"ui_state":{"font_scale_percent":-5}})",
       "invalid value: integer `-5`, expected u32 at line 1 column 36"},
      {R"({"ui_state":{"window":[1,2,true,false,"",6]}})",
       "trailing characters at line 1 column 42"},
      {R"({"ui_state":{"window":null}})",
       "invalid type: null, expected struct WindowUiState at line 1 column 26"},
      {R"({"ui_state":{"seek":{"hidden_panels":"source"}}})",
       "invalid type: string \"source\", expected a sequence at line 1 column 45"},
      {R"([[],3,[],false,"","","dark","en",{},1])", "trailing characters at line 1 column 37"},
  };
  for (const auto& c : cases) {
    Result<BackupConfig> r = parse_backup_config(c.text);
    // A profile accepted by mistake has no error to compare, so the test stops here and names the
    // text.
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
}

// The column starts again on each line. On the third line null fills columns 33 to 36 after the
// indentation. The entry also lacks its destination, but the wrong type is met first, before the
// closing brace where missing fields are noticed.
TEST(ProfileTextReader, ReportsTheLineAndColumnOfAFile) {
  testing::TempDir dir;
  auto path = dir.write("config.json",
                        "{\n"
                        "  \"backup_paths\": [\n"
                        "    { \"source\": \"a\", \"enabled\": null }\n"
                        "  ]\n"
                        "}\n");
  Result<BackupConfig> r = parse_backup_config(testing::read_file(path));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "invalid type: null, expected a boolean at line 3 column 36");
}

// The value reader gives the same wording as the text reader for wrong types, missing fields and
// numbers out of range. It differs for arrays that are too long: the text reader stops at the
// first extra element with "trailing characters", while this one reports the full length, such as
// 10 for a profile of nine members.
TEST(ProfileValueReader, RefusesMalformedProfilesWithoutPosition) {
  using nlohmann::json;
  struct BadValue {
    json value;
    std::string message;
  };
  // A JSON object holds each key once, so a duplicate can reach this reader only through the two
  // spellings of one field, as with maxVer and max_ver.
  const std::vector<BadValue> cases = {
      {json(nullptr), "invalid type: null, expected struct BackupConfig"},
      {json("x"), "invalid type: string \"x\", expected struct BackupConfig"},
      {json(-4), "invalid type: integer `-4`, expected struct BackupConfig"},
      {json(1.5), "invalid type: floating point `1.5`, expected struct BackupConfig"},
      {json::parse(R"([[],3,[],false,"","","dark","en",{},1])"),
       "invalid length 10, expected fewer elements in array"},
      {json::parse(R"({"backupPaths":[{"source":"a"}]})"), "missing field `destination`"},
      {json::parse(R"({"backupPaths":[{"destination":"a"}]})"), "missing field `source`"},
      {json::parse(R"({"backupPaths":[["a"]]})"),
       "invalid length 1, expected struct BackupPath with 4 elements"},
      {json::parse(R"({"backupPaths":[{"source":"a","destination":"b","enabled":null}]})"),
       "invalid type: null, expected a boolean"},
      {json::parse(R"({"maxVer":3,"max_ver":3})"), "duplicate field `max_ver`"},
      {json::parse(R"({"maxVer":4294967296})"),
       "invalid value: integer `4294967296`, expected u32"},
      {json::parse(R"({"maxVer":-1})"), "invalid value: integer `-1`, expected u32"},
      {json::parse(R"({"maxVer":2.5})"), "invalid type: floating point `2.5`, expected u32"},
      {json::parse(R"({"uiState":{"window":[1,2,true,false,"",6]}})"),
       "invalid length 6, expected fewer elements in array"},
      {json::parse(R"({"excludeDefaultCleared":"yes"})"),
       "invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& c : cases) {
    // The value goes in as it is, without being written to text first, so no position can appear
    // in the message.
    Result<BackupConfig> r = deserialize_backup_config(c.value);
    ASSERT_FALSE(r.ok()) << c.value.dump();
    EXPECT_EQ(r.error(), c.message) << c.value.dump();
  }
}

// An empty array is a positional profile with no members given, so it ends up equal to the empty
// object. White space around the value is allowed, unlike the trailing text refused above.
TEST(ProfileReader, EmptyObjectAndEmptyArrayGiveTheDefaults) {
  for (const char* text : {"{}", "[]", " \n{ }\n\n"}) {
    Result<BackupConfig> r = parse_backup_config(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error();
    EXPECT_EQ(*r, BackupConfig{}) << text;
    EXPECT_EQ(r->theme, "dark");
    EXPECT_EQ(r->language, "en");
    EXPECT_EQ(r->max_ver, 3u);
    // Without a ui_state record the scale stays 0. An empty record gives 100 instead, so a reader
    // of the profile can tell the two apart.
    EXPECT_EQ(r->ui_state.font_scale_percent, 0u);
  }
  // An empty JSON array has to be asked for by name here, as empty braces would make a null value,
  // which is refused.
  Result<BackupConfig> v = deserialize_backup_config(nlohmann::json::array());
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, BackupConfig{});
}

// One profile mixes the accepted forms: either key spelling, a path given as an object or as an
// array, and unknown keys at several levels. The object under "extra" repeats its key "x", which
// is no error because skipped values are not checked for duplicates.
TEST(ProfileReader, ReadsBothKeyStylesPositionalFormsAndSkipsUnknownKeys) {
  const char* text = R"({
    "backupPaths": [
      {"source": "a", "destination": "b", "extra": {"x": [1, {"x": 2, "x": 3}]}},
      ["c", "d"],
      {"source": "e", "destination": "f", "enabled": false,
       "destinationIdentity": {"root": "/m", "volume_id": "ignored", "networkShare": "s"}},
      {"source": "g", "destination": "h", "destination_identity": {}},
      {"source": "i", "destination": "j", "destination_identity": null}
    ],
    "maxVer": 0,
    "excludePatterns": ["*.tmp"],
    "excludeDefaultCleared": true,
    "scheduler": "Daily", "time": "17:00", "theme": "light", "language": "de",
    "uiState": {"fontScalePercent": 120, "seek": {"viewMode": "list", "hiddenPanels": ["source"]}},
    "unknown": null
  })";
  // Both readers get the same input and must agree on every member checked below.
  for (bool from_text : {true, false}) {
    Result<BackupConfig> r = from_text ? parse_backup_config(text)
                                       : deserialize_backup_config(nlohmann::json::parse(text));
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->backup_paths.size(), 5u);
    const auto& p = r->backup_paths;
    EXPECT_EQ(p[0], (BackupPath{"a", "b", true, std::nullopt}));
    // Only source and destination are required in a positional path. The rest takes its defaults,
    // enabled and without an identity.
    EXPECT_EQ(p[1], (BackupPath{"c", "d", true, std::nullopt}));
    // The identity knows volumeId but not volume_id, so that value is skipped and the member stays
    // empty.
    EXPECT_EQ(p[2], (BackupPath{"e", "f", false, DestinationIdentity{"/m", "", "", "s"}}));
    // An empty object gives an identity that is present with empty members, whereas null in the
    // next path gives none at all.
    EXPECT_EQ(p[3], (BackupPath{"g", "h", true, DestinationIdentity{}}));
    EXPECT_EQ(p[4], (BackupPath{"i", "j", true, std::nullopt}));
    // A written 0 is kept and not replaced by the default of 3.
    EXPECT_EQ(r->max_ver, 0u);
    EXPECT_EQ(r->exclude_patterns, std::vector<std::string>{"*.tmp"});
    EXPECT_TRUE(r->exclude_default_cleared);
    EXPECT_EQ(r->scheduler, "Daily");
    EXPECT_EQ(r->time, "17:00");
    EXPECT_EQ(r->theme, "light");
    EXPECT_EQ(r->language, "de");
    EXPECT_EQ(r->ui_state.font_scale_percent, 120u);
    EXPECT_EQ(r->ui_state.window, WindowUiState{});
    EXPECT_EQ(r->ui_state.seek.view_mode, "list");
    EXPECT_EQ(r->ui_state.seek.hidden_panels, std::vector<std::string>{"source"});
  }
}

// The elements follow the order in which the profile is written, with backup_paths first and
// ui_state last. Only five of the nine are given here, so the theme and everything after the
// scheduler fall back to their defaults.
TEST(ProfileReader, PositionalProfileFillsMembersInOrder) {
  Result<BackupConfig> r = parse_backup_config(R"([[["a","b",false,null]],5,["x"],true,"Monday"])");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->backup_paths, (std::vector<BackupPath>{{"a", "b", false, std::nullopt}}));
  EXPECT_EQ(r->max_ver, 5u);
  EXPECT_EQ(r->exclude_patterns, std::vector<std::string>{"x"});
  EXPECT_TRUE(r->exclude_default_cleared);
  EXPECT_EQ(r->scheduler, "Monday");
  EXPECT_EQ(r->theme, "dark");
}

// A ui_state that is left out and one that is present but empty have different defaults for the
// font scale, 0 and 100. The same 100 applies when the record is read on its own.
TEST(UiStateReader, DefaultsDependOnWhetherTheRecordIsPresent) {
  Result<BackupConfig> with_empty = parse_backup_config(R"({"ui_state":{}})");
  ASSERT_TRUE(with_empty.ok());
  EXPECT_EQ(with_empty->ui_state.font_scale_percent, 100u);
  EXPECT_EQ(with_empty->ui_state.window, WindowUiState{});
  EXPECT_EQ(with_empty->ui_state.seek, SeekUiState{});

  // The window record may be positional too. Three of its five members are given, so fullscreen
  // and state keep their defaults.
  Result<UiState> window_array = parse_ui_state(R"({"window":[1280,720,true]})");
  ASSERT_TRUE(window_array.ok()) << window_array.error();
  EXPECT_EQ(window_array->window, (WindowUiState{1280, 720, true, false, ""}));

  // The theme belongs to the profile and not to this record, so it is skipped here as an unknown
  // key.
  Result<UiState> from_value =
      deserialize_ui_state(nlohmann::json::parse(R"({"theme":"x","window":{"normalWidth":5}})"));
  ASSERT_TRUE(from_value.ok());
  EXPECT_EQ(from_value->window.normal_width, 5u);
  EXPECT_EQ(from_value->font_scale_percent, 100u);
  // nullptr becomes a JSON null, which is not accepted as an empty record.
  EXPECT_FALSE(deserialize_window_ui_state(nullptr).ok());
  EXPECT_FALSE(deserialize_seek_ui_state(nlohmann::json::parse(R"({"hiddenPanels":[1]})")).ok());
  // Both spellings must lead to the same field, since duplicates are found by field and not by the
  // text of the key.
  EXPECT_EQ(visit_ui_state_field("fontScalePercent"), visit_ui_state_field("font_scale_percent"));
  EXPECT_FALSE(visit_seek_ui_state_field("theme").has_value());
}

// Skipping must cope with any depth met in practice, so 20000 open brackets are tried. A lower
// nesting limit would refuse the first text.
TEST(ProfileTextReader, DeeplyNestedUnknownValuesAreSkippedWithoutLimit) {
  std::string deep = R"({"extra":)" + std::string(20000, '[') + std::string(20000, ']') + "}";
  EXPECT_TRUE(parse_backup_config(deep).ok());
  std::string unclosed = R"({"extra":)" + std::string(20000, '{');
  Result<BackupConfig> r = parse_backup_config(unclosed);
  ASSERT_FALSE(r.ok());
  // The first brace of the value is at column 10. The next one, at column 11, stands where a key
  // is due, so reading ends there and never gets to the missing closing braces.
  EXPECT_EQ(r.error(), "key must be a string at line 1 column 11");
}

}  // namespace
}  // namespace kel
