/*
 * Covers the records of the duplicate search in both directions: requests read from JSON, replies
 * written as compact text, and the checkpoint that goes to disk and comes back. The readers take a
 * record as an object or as an array by position, and the tests pin their exact error texts.
 * sample_checkpoint supplies the checkpoint for the text and file tests, so a change there must be
 * matched in the expected text.
 */
#include "duplicates/duplicate_records.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "duplicates/checkpoint_file.h"
#include "support/temp_dir.h"

namespace kel::duplicates {
namespace {

using nlohmann::json;

const char* kConfig = R"({"backup_paths":[{"source":"/s","destination":"/d"}]})";

// The members are spliced in as raw text after the config. A test can thus send both spellings of
// one key, which are two different keys to the JSON parser and reach the reader together.
json request(const std::string& members) {
  return json::parse(std::string("{\"config\":") + kConfig + (members.empty() ? "" : ",") +
                     members + "}");
}

TEST(ScanRequestReader, ReadsKeysAliasesAndRefusesWithTheReaderTexts) {
  struct Case {
    std::string members;
    const char* error;  // nullptr: reads
  };
  // Errors name a field in snake_case whichever spelling was sent. A null is accepted for the
  // index and the path but not for side. The camelCase resumeCheckpoint is an unknown key and is
  // skipped, which is why its malformed array does no harm.
  const Case cases[] = {
      {R"("taskIndex":1,"task_index":1,"side":"s")", "duplicate field `task_index`"},
      {R"("relPath":"a","rel_path":"b","side":"s")", "duplicate field `rel_path`"},
      {R"("taskIndex":-1,"side":"s")", "invalid value: integer `-1`, expected u64"},
      {R"("taskIndex":1.5,"side":"s")", "invalid type: floating point `1.5`, expected u64"},
      {R"("taskIndex":2)", "missing field `side`"},
      {R"("side":null)", "invalid type: null, expected a string"},
      {R"("side":"s","resume_checkpoint":{"source_root":"/r","scanned_count":1})",
       "missing field `scanned_at`"},
      {R"("taskIndex":null,"relPath":null,"side":"s","resumeCheckpoint":[1,2])", nullptr},
      {R"("side":"s","resume_checkpoint":null)", nullptr},
  };
  for (const auto& c : cases) {
    auto r = read_scan_duplicates_request_value(request(c.members));
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.members;
      EXPECT_EQ(r.error(), c.error) << c.members;
    } else {
      ASSERT_TRUE(r.ok()) << c.members << ": " << r.error();
      // Every case that reads sends null or nothing for these three, so all of them must come out
      // empty.
      EXPECT_FALSE(r->task_index);
      EXPECT_FALSE(r->rel_path);
      EXPECT_FALSE(r->resume_checkpoint);
      EXPECT_EQ(r->side, "s");
    }
  }
  auto none = read_scan_duplicates_request_value(json::parse("{}"));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "missing field `config`");
}

TEST(ScanRequestReader, ArrayFormNeedsFourElementsAndAtMostFive) {
  json config = json::parse(kConfig);
  // The positions are config, task index, relative path, side and checkpoint; only the last may be
  // left off.
  auto four = read_scan_duplicates_request_value(json::array({config, nullptr, nullptr, "source"}));
  ASSERT_TRUE(four.ok()) << four.error();
  EXPECT_EQ(four->side, "source");
  EXPECT_EQ(four->config.backup_paths.size(), 1u);
  auto one = read_scan_duplicates_request_value(json::array({config}));
  ASSERT_FALSE(one.ok());
  // The 3 is the position where reading failed and not the number of elements sent. The missing
  // index and path pass as empty, and side, at position 3 counted from zero, is the first one that
  // cannot.
  EXPECT_EQ(one.error(), "invalid length 3, expected struct ScanDuplicatesRequest with 5 elements");
  auto six =
      read_scan_duplicates_request_value(json::array({config, 0, "", "source", nullptr, nullptr}));
  ASSERT_FALSE(six.ok());
  // With too many elements the length is the real count, 6.
  EXPECT_EQ(six.error(), "invalid length 6, expected fewer elements in array");
}

TEST(RemovalRequestReaders, SideDefaultsAndGroupsReadInEveryForm) {
  auto del = read_duplicate_delete_request_value(request(R"("paths":[])"));
  ASSERT_TRUE(del.ok()) << del.error();
  EXPECT_EQ(del->side, "");
  auto no_paths = read_duplicate_delete_request_value(request(R"("side":"dst")"));
  ASSERT_FALSE(no_paths.ok());
  EXPECT_EQ(no_paths.error(), "missing field `paths`");
  // Leaving side out gives an empty text, but an explicit null is refused.
  auto null_side = read_duplicate_delete_request_value(request(R"("side":null,"paths":[])"));
  EXPECT_FALSE(null_side.ok());

  // The same group is sent three ways: camelCase keys, snake_case keys and an array by position.
  // All must give equal records.
  auto links = read_duplicate_hardlink_request_value(
      request(R"("groups":[{"keeperPath":"/k","targetPaths":["/t"]},)"
              R"({"keeper_path":"/k","target_paths":["/t"]},["/k",["/t"]]])"));
  ASSERT_TRUE(links.ok()) << links.error();
  ASSERT_EQ(links->groups.size(), 3u);
  for (const auto& g : links->groups) EXPECT_EQ(g, (DuplicateHardlinkGroup{"/k", {"/t"}}));
  auto no_targets =
      read_duplicate_hardlink_request_value(request(R"("groups":[{"keeperPath":"/k"}])"));
  ASSERT_FALSE(no_targets.ok());
  EXPECT_EQ(no_targets.error(), "missing field `target_paths`");
}

// Two files of 3 bytes with one keeper leave 3 wasted bytes. The second name holds a single
// backslash, an ordinary character in a Linux file name, so that the writer has to escape it.
DuplicateScanCheckpoint sample_checkpoint() {
  DuplicateItem a{"1111111111111111", "a.txt", "/r/a.txt", "a.txt", 3, 5,
                  "1970-01-01",       "txt",   true};
  DuplicateItem b{"2222222222222222", "b\\c.txt", "/r/d/b\\c.txt",
                  "d/b\\c.txt",       3,          6,
                  "1970-01-01",       "txt",      false};
  DuplicateGroup g{"3333333333333333", "full:3:abc", 3, 3, {a, b}};
  return DuplicateScanCheckpoint{"/r", std::nullopt, 2, 1700000000, {g}};
}

TEST(CheckpointText, IsIndentedByTwoSpacesAndReadsBack) {
  // In a raw string the backslashes stand as they are in the file: the two in "b\\c.txt" are the
  // JSON escape of one.
  const std::string expected = R"({
  "source_root": "/r",
  "last_path": null,
  "scanned_count": 2,
  "scanned_at": 1700000000,
  "found_groups": [
    {
      "id": "3333333333333333",
      "fingerprint": "full:3:abc",
      "size": 3,
      "wasted_bytes": 3,
      "items": [
        {
          "id": "1111111111111111",
          "name": "a.txt",
          "path": "/r/a.txt",
          "rel_path": "a.txt",
          "size": 3,
          "modified": 5,
          "modified_label": "1970-01-01",
          "extension": "txt",
          "is_keeper": true
        },
        {
          "id": "2222222222222222",
          "name": "b\\c.txt",
          "path": "/r/d/b\\c.txt",
          "rel_path": "d/b\\c.txt",
          "size": 3,
          "modified": 6,
          "modified_label": "1970-01-01",
          "extension": "txt",
          "is_keeper": false
        }
      ]
    }
  ]
})";
  const auto cp = sample_checkpoint();
  EXPECT_EQ(write_checkpoint_text(cp), expected);
  auto back = parse_duplicate_checkpoint(expected);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, cp);

  // Covers what the sample leaves out: a last path that is set, a negative time and an empty list,
  // which is written as [] on one line.
  DuplicateScanCheckpoint empty{"/r", "/r/x", 1, -5, {}};
  EXPECT_EQ(write_checkpoint_text(empty),
            "{\n  \"source_root\": \"/r\",\n  \"last_path\": \"/r/x\",\n  \"scanned_count\": 1,\n"
            "  \"scanned_at\": -5,\n  \"found_groups\": []\n}");
  auto empty_back = parse_duplicate_checkpoint(write_checkpoint_text(empty));
  ASSERT_TRUE(empty_back.ok()) << empty_back.error();
  EXPECT_EQ(*empty_back, empty);
}

TEST(CheckpointText, InPiecesJoinsToTheWholeTextAndStopsWhenRefused) {
  DuplicateScanCheckpoint many = sample_checkpoint();
  // Makes 41 groups in all, enough text for several pieces of 3000 bytes but far less than 1 MiB.
  for (int i = 0; i < 40; ++i) many.found_groups.push_back(many.found_groups.front());
  const DuplicateScanCheckpoint empty{"/r", std::nullopt, 0, 0, {}};
  struct Case {
    const DuplicateScanCheckpoint* checkpoint;
    std::size_t piece_bytes;
    std::size_t pieces;  // how many pieces the text leaves in; 0: more than two
  };
  // The size says when gathered text is handed over and not how long a piece may be. With a size
  // of 1 the 41 groups leave in 42 pieces, not one per byte, and the checkpoint without groups
  // leaves in one.
  const Case cases[] = {
      {&empty, 1, 1}, {&empty, 1 << 20, 1}, {&many, 1, 42}, {&many, 3000, 0}, {&many, 1 << 20, 1},
  };
  for (const auto& c : cases) {
    std::string joined;
    std::size_t pieces = 0;
    EXPECT_TRUE(
        write_checkpoint_text_in_pieces(*c.checkpoint, c.piece_bytes, [&](std::string_view piece) {
          joined += piece;
          ++pieces;
          return true;
        }));
    EXPECT_EQ(joined, write_checkpoint_text(*c.checkpoint)) << c.piece_bytes;
    if (c.pieces != 0) EXPECT_EQ(pieces, c.pieces) << c.piece_bytes;
    if (c.pieces == 0) EXPECT_GT(pieces, 2u) << c.piece_bytes;
  }

  std::size_t calls = 0;
  EXPECT_FALSE(
      write_checkpoint_text_in_pieces(many, 1, [&](std::string_view) { return ++calls < 3; }));
  EXPECT_EQ(calls, 3u);
}

TEST(CheckpointText, RefusesWhatDoesNotHoldTogether) {
  struct Case {
    std::string text;
    bool reads;
  };
  std::string item_without_label = write_checkpoint_text(sample_checkpoint());
  // The comma is removed with the member, so the text remains valid JSON and is refused only for
  // the missing field.
  item_without_label.replace(item_without_label.find("\"modified_label\": \"1970-01-01\","),
                             std::string("\"modified_label\": \"1970-01-01\",").size(), "");
  // The list of groups may be absent but not null, and the array form needs its first four
  // elements and takes no sixth. The million brackets would exhaust the stack if each level cost a
  // nested call: the unclosed run must fail cleanly, and the closed one, under an unknown key,
  // must be skipped.
  const Case cases[] = {
      {R"({"source_root":"/r","scanned_count":0,"scanned_at":0})", true},
      {R"({"source_root":"/r","scanned_count":0,"scanned_at":0,"x":[[{}]]})", true},
      {R"({"source_root":"/r","scanned_count":0,"scanned_at":0,"found_groups":null})", false},
      {R"({"source_root":"/r","scanned_count":-1,"scanned_at":0})", false},
      {R"({"source_root":"/r","scanned_count":0,"scanned_at":0} x)", false},
      {R"(["/r",null,0,0])", true},
      {R"(["/r",null,0,0,[],1])", false},
      {"", false},
      {"{}", false},
      {item_without_label, false},
      {std::string(1000000, '['), false},
      {R"({"source_root":"/r","scanned_count":0,"scanned_at":0,"x":)" + std::string(1000000, '[') +
           std::string(1000000, ']') + "}",
       true},
  };
  for (const auto& c : cases) {
    auto r = parse_duplicate_checkpoint(c.text);
    // Only the first 80 characters are printed, which keeps the million brackets out of a failure
    // message.
    EXPECT_EQ(r.ok(), c.reads) << c.text.substr(0, 80) << (r.ok() ? "" : ": " + r.error());
  }
}

TEST(CheckpointFile, OnlyASmallWellFormedFileCounts) {
  testing::TempDir dir;
  // A missing file gives an empty result and not an error.
  EXPECT_FALSE(read_checkpoint_file(dir.path()));
  ASSERT_TRUE(write_duplicate_checkpoint(dir.path(), sample_checkpoint()).ok());
  auto read = read_checkpoint_file(dir.path());
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, sample_checkpoint());
  // No temporary sibling is left beside it.
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1);

  // 300 MiB (sparse) is not read at all, even when it would parse.
  {
    std::ofstream out(checkpoint_path(dir.path()), std::ios::trunc);
    out << write_checkpoint_text(sample_checkpoint());
    out << std::string(100, ' ');
  }
  // Here truncate lengthens the file: 300 shifted left by 20 is 314572800 bytes, and the added
  // part is a hole that takes no disk space on most file systems.
  ASSERT_EQ(::truncate(checkpoint_path(dir.path()).c_str(), 300ll << 20), 0);
  EXPECT_FALSE(read_checkpoint_file(dir.path()));

  // This file is small enough to be read, so it is refused for its content: a lone FF is not valid
  // UTF-8.
  dir.write(".duplicate_checkpoint.json", "\xFF");
  EXPECT_FALSE(read_checkpoint_file(dir.path()));
  ASSERT_TRUE(remove_duplicate_checkpoint(dir.path()).ok());
  // Removing a checkpoint that is already gone is reported as a failure, so callers that do not
  // mind must handle it.
  EXPECT_FALSE(remove_duplicate_checkpoint(dir.path()).ok());
}

TEST(ReplyTexts, WriteEveryKeyInOrder) {
  DuplicateScanProgress p;
  p.task_index = 1;
  p.phase = "scanning";
  p.percent = 7;
  // Fields that were not set are still written, with their defaults or null, so a page can count
  // on finding each key.
  EXPECT_EQ(write_scan_progress(p),
            R"({"task_index":1,"phase":"scanning","message":"","source_root":"",)"
            R"("total_files_scanned":0,"total_duplicate_groups":0,"total_duplicate_files":0,)"
            R"("total_wasted_bytes":0,"category_id":null,"group":null,"done":false,)"
            R"("resume_supported":false,"percent":7})");
  EXPECT_EQ(write_checkpoint_response({}),
            R"({"has_checkpoint":false,"resume_position":null,"scanned_count":0})");
  EXPECT_EQ(write_delete_response({2, 1, {"e"}}), R"({"deleted":2,"skipped":1,"errors":["e"]})");
  EXPECT_EQ(write_hardlink_response({}), R"({"created":0,"skipped":0,"errors":[]})");
  EXPECT_TRUE(is_checkpoint_file_name(".duplicate_checkpoint.json"));
  // A temporary name, with its suffix after the checkpoint name, counts as a checkpoint file too,
  // while another ending such as .bak does not.
  EXPECT_TRUE(is_checkpoint_file_name(".duplicate_checkpoint.json.123-4.tmp"));
  EXPECT_FALSE(is_checkpoint_file_name(".duplicate_checkpoint.json.bak"));
}

}  // namespace
}  // namespace kel::duplicates
