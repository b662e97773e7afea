/*
 * Pins down how analyzer requests are read from JSON and turned into paths, including the exact
 * text of each refusal. The readers accept an object or a positional array and yield a record;
 * task resolution then picks a source and destination row, and item resolution joins the chosen
 * side's root, relative folder and name. Roots such as /src are plain text here, and the tests
 * create no files. Much of the coverage is in tables whose last column holds either the expected
 * value or the expected error.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "analyzer/analyzer_path.h"
#include "analyzer/analyzer_requests.h"
#include "analyzer/analyzer_side.h"
#include "analyzer/item_resolution.h"
#include "analyzer/task_roots.h"

namespace kel::analyzer {
namespace {

using nlohmann::json;

json config_with(json tasks) { return json{{"backup_paths", std::move(tasks)}}; }

json one_task() { return config_with(json::array({{{"source", "/src"}, {"destination", "/dst"}}})); }

TEST(AnalyzerRequestReader, ObjectAndArrayForms) {
  // With only the config given, the other fields stay empty rather than taking a default value.
  auto object = read_analyzer_request(json{{"config", one_task()}});
  ASSERT_TRUE(object.ok()) << object.error();
  EXPECT_FALSE(object->task_index);
  EXPECT_FALSE(object->rel_path);
  EXPECT_FALSE(object->side);
  ASSERT_EQ(object->config.backup_paths.size(), 1u);

  // The positional form may stop early: one element reads the same as an object with only
  // "config".
  auto array = read_analyzer_request(json::array({one_task()}));
  ASSERT_TRUE(array.ok()) << array.error();
  EXPECT_EQ(array->config, object->config);

  // The positions are config, task index, relative path, sort column, sort direction, side.
  auto full = read_analyzer_request(
      json::array({one_task(), 2, "a/b", "size", false, "destination"}));
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->task_index, 2u);
  EXPECT_EQ(full->rel_path, "a/b");
  EXPECT_EQ(full->sort_column, "size");
  EXPECT_EQ(full->sort_ascending, false);
  EXPECT_EQ(full->side, "destination");

  // The camelCase spellings fill the same fields. The keys requestId, query and fileTypeFilter
  // have no position in the six-element form, and their presence does not make the read fail.
  auto aliases = read_analyzer_request(json{{"config", one_task()},
                                            {"taskIndex", 1},
                                            {"relPath", "x"},
                                            {"sortColumn", "name"},
                                            {"sortAscending", true},
                                            {"requestId", 9},
                                            {"query", "q"},
                                            {"fileTypeFilter", "image"}});
  ASSERT_TRUE(aliases.ok()) << aliases.error();
  EXPECT_EQ(aliases->task_index, 1u);
  EXPECT_EQ(aliases->rel_path, "x");
}

TEST(AnalyzerRequestReader, RefusedForms) {
  struct Case {
    json value;
    std::string error;
  };
  // Seven elements are one more than the positional form holds. Two spellings of one field count
  // as a duplicate even when both values are 1, and the error uses the snake_case name. Numbers
  // are not converted: -1, 1.5 and "1" are each refused instead of being rounded or parsed.
  const Case cases[] = {
      {json::array({one_task(), 0, "", "name", true, "source", 1}),
       "invalid length 7, expected fewer elements in array"},
      {json{{"config", one_task()}, {"taskIndex", 1}, {"task_index", 1}},
       "duplicate field `task_index`"},
      {json{{"config", one_task()}, {"taskIndex", -1}}, "invalid value: integer `-1`, expected usize"},
      {json{{"config", one_task()}, {"taskIndex", 1.5}},
       "invalid type: floating point `1.5`, expected usize"},
      {json{{"config", one_task()}, {"taskIndex", "1"}},
       "invalid type: string \"1\", expected usize"},
      {json{{"taskIndex", 0}}, "missing field `config`"},
      {json("x"), "invalid type: string \"x\", expected struct AnalyzerRequest"},
      {json{{"config", one_task()}, {"sortAscending", "yes"}},
       "invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& c : cases) {
    auto r = read_analyzer_request(c.value);
    ASSERT_FALSE(r.ok()) << c.value.dump();
    EXPECT_EQ(r.error(), c.error) << c.value.dump();
  }
  // An explicit null counts as an absent field, unlike the wrong types above.
  auto null_index = read_analyzer_request(json{{"config", one_task()}, {"taskIndex", nullptr}});
  ASSERT_TRUE(null_index.ok());
  EXPECT_FALSE(null_index->task_index);
}

TEST(AnalyzerRequestReader, OtherRecords) {
  auto item = read_analyzer_item_request(json{{"config", one_task()}, {"name", "a"}});
  ASSERT_FALSE(item.ok());
  EXPECT_EQ(item.error(), "missing field `side`");
  // Unlike the first reader, this one wants its full array length: 4 elements are refused for the
  // count alone, though 8 would be needed to judge the rest.
  auto item_array = read_analyzer_item_request(json::array({one_task(), nullptr, nullptr, "a"}));
  ASSERT_FALSE(item_array.ok());
  EXPECT_EQ(item_array.error(), "invalid length 4, expected struct AnalyzerItemRequest with 8 elements");

  // One wrong element refuses the whole record, and the error describes that element, not the
  // list.
  auto op = read_analyzer_operation_request(
      json{{"config", one_task()}, {"names", json::array({"a", 1})}, {"side", "source"}});
  ASSERT_FALSE(op.ok());
  EXPECT_EQ(op.error(), "invalid type: integer `1`, expected a string");

  auto search = read_analyzer_search_request(
      json{{"config", one_task()}, {"query", "x"}, {"fileType", "image"}, {"requestId", 7}});
  ASSERT_TRUE(search.ok()) << search.error();
  EXPECT_EQ(search->file_type_filter, "image");
  EXPECT_EQ(search->request_id, 7u);
  // Both keys are spellings of file_type_filter, so giving the two together is refused instead of
  // letting one win.
  auto twice = read_analyzer_search_request(
      json{{"config", one_task()}, {"query", "x"}, {"fileType", "a"}, {"fileTypeFilter", "b"}});
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error(), "duplicate field `file_type_filter`");

  auto mirror = read_mirror_sync_request(json::array({one_task(), 0, "", "source"}));
  ASSERT_FALSE(mirror.ok());
  EXPECT_EQ(mirror.error(),
            "invalid length 4, expected struct AnalyzerMirrorSyncRequest with 8 elements");
}

TEST(TaskRoots, Resolution) {
  // Only the first row is complete; the second lacks a source and the third a destination.
  json three = json::array({{{"source", "/a"}, {"destination", "/A"}},
                            {{"source", "  "}, {"destination", "/B"}},
                            {{"source", "/c"}, {"destination", "\u3000"}}});
  // The config is copied out by value before the temporary result ends with this statement.
  auto config = read_analyzer_request(json{{"config", config_with(three)}})->config;
  struct Case {
    uint64_t index;
    std::string source_or_error;
  };
  // An index inside the list falls back to the first complete row, while one past the end is an
  // error with no fallback. The last row guards the one-based number in the message: UINT64_MAX +
  // 1 would wrap to 0 in 64 bits, but the text must read 18446744073709551616.
  const Case cases[] = {
      {0, "/a"},
      {1, "/a"},  // blank source: the first complete task
      {2, "/a"},  // ideographic space counts as blank
      {3, "Analyzer task 4 does not exist."},
      {5, "Analyzer task 6 does not exist."},
      {UINT64_MAX, "Analyzer task 18446744073709551616 does not exist."},
  };
  for (const auto& c : cases) {
    auto r = resolve_task_roots(config.backup_paths, c.index);
    EXPECT_EQ(r.ok() ? r->source : r.error(), c.source_or_error) << c.index;
  }
  // With an empty list even index 0 is past the end, so this is the "does not exist" error and not
  // the one about incomplete rows.
  auto none = resolve_task_roots({}, 0);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "Analyzer task 1 does not exist.");
  // Index 1 is in range here, but neither row can serve as the fallback, which gives the other
  // message.
  std::vector<BackupPath> incomplete{{" ", "/x"}, {"/y", ""}};
  auto no_complete = resolve_task_roots(incomplete, 1);
  ASSERT_FALSE(no_complete.ok());
  EXPECT_EQ(no_complete.error(), "No valid Source/Destination row configured.");
  // The roots come back untrimmed.
  std::vector<BackupPath> padded{{" /s ", "/d"}};
  EXPECT_EQ(resolve_task_roots(padded, 0)->source, " /s ");
}

TEST(ItemResolution, ReachesExactlyTheNamedPath) {
  struct Case {
    std::string rel_path;
    std::string name;
    std::string side;
    std::string path_or_error;
  };
  // Names are taken literally: spaces, backslashes and colons stay, and "C:old" is just a folder
  // name. The side ignores letter case but not surrounding spaces. An empty relative path means
  // the root, whereas empty, blank or dot segments inside a path are refused. Strings with a NUL
  // byte are built with an explicit length, since a plain literal would stop at the NUL and leave
  // a valid "a". The last row shows that the path is checked before the name.
  const Case cases[] = {
      {"", " a.txt", "source", "/src/ a.txt"},
      {"", "a\\b", "source", "/src/a\\b"},
      {"", "Re: x.pdf", "destination", "/dst/Re: x.pdf"},
      {"notes", "a.txt ", "SOURCE", "/src/notes/a.txt "},
      {"C:old/x", "y.txt", "Destination", "/dst/C:old/x/y.txt"},
      {"\\x\\y\\", "z", "source", "/src/\\x\\y\\/z"},
      {"", "..", "source", "Invalid item name."},
      {"", ".", "source", "Invalid item name."},
      {"", "", "source", "Invalid item name."},
      {"", "a/b", "source", "Invalid item name."},
      {"", std::string("a\0b", 3), "source", "Invalid item name."},
      {"a//b", "x", "source", "Invalid analyzer path."},
      {"/a", "x", "source", "Invalid analyzer path."},
      {"a/", "x", "source", "Invalid analyzer path."},
      {"a/../b", "x", "source", "Invalid analyzer path."},
      {"./a", "x", "source", "Invalid analyzer path."},
      {"a/ /b", "x", "source", "Invalid analyzer path."},
      {std::string("a\0", 2), "x", "source", "Invalid analyzer path."},
      {"", "x", " source", "Invalid analyzer side."},
      {"", "x", "src", "Invalid analyzer side."},
      {"", "x", "", "Invalid analyzer side."},
      // Order of the checks: a bad name is reported before a bad side.
      {"", "..", "src", "Invalid item name."},
      {"a//b", "..", "src", "Invalid analyzer path."},
  };
  for (const auto& c : cases) {
    // A fresh request for each row keeps fields from an earlier row out of the next.
    AnalyzerItemRequest request;
    request.config.backup_paths = {{"/src", "/dst"}};
    request.rel_path = c.rel_path;
    request.name = c.name;
    request.side = c.side;
    auto r = resolve_analyzer_item(request);
    EXPECT_EQ(r.ok() ? r->string() : r.error(), c.path_or_error)
        << "rel=" << c.rel_path << " name=" << c.name << " side=" << c.side;
  }
  AnalyzerItemRequest out_of_range;
  out_of_range.config.backup_paths = {{"/src", "/dst"}};
  out_of_range.task_index = 4;
  // The name is invalid as well, so the task error below shows that the task is checked before the
  // name.
  out_of_range.name = "..";
  auto r = resolve_analyzer_item(out_of_range);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Analyzer task 5 does not exist.");
}

TEST(ItemResolution, OneBadNameRefusesTheWholeList) {
  AnalyzerOperationRequest request;
  request.config.backup_paths = {{"/src", "/dst"}};
  request.names = {" a.txt", "d"};
  auto ok = resolve_analyzer_operation(request);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->names, (std::vector<std::string>{" a.txt", "d"}));
  // The good names around the two bad ones must not get through as a partial list.
  request.names = {" a.txt", "", "b/c", "d"};
  auto refused = resolve_analyzer_operation(request);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Invalid item name.");
}

TEST(AnalyzerPath, FoldersAndSides) {
  // An empty relative path gives the root unchanged; joining an empty path with the filesystem
  // operator would leave a trailing slash.
  EXPECT_EQ(analyzer_path("/r", "")->string(), "/r");
  EXPECT_EQ(analyzer_path("/r", "a b/ c")->string(), "/r/a b/ c");
  // The root is checked for NUL bytes too, with the length of 4 keeping the byte in the string.
  EXPECT_FALSE(analyzer_path(std::string("/r\0x", 4), "").ok());
  EXPECT_EQ(*read_analyzer_side("DESTINATION"), Side::destination);
  // No side given is a success holding an empty optional, while a side that is present but
  // malformed is an error.
  EXPECT_FALSE(read_optional_side(std::nullopt)->has_value());
  EXPECT_FALSE(read_optional_side(std::string("source ")).ok());
}

TEST(AnalyzerPath, ParentFolder) {
  // The last segment is dropped after empty and blank ones are skipped: "a//b/" has the segments a
  // and b, so its parent is "a". In " /a/ x/y" the blank first segment goes, but " x" keeps its
  // leading space. A backslash does not separate segments.
  const std::pair<std::string, std::string> cases[] = {
      {"a/b/c.txt", "a/b"}, {"c.txt", ""}, {"a//b/", "a"}, {"", ""}, {" /a/ x/y", "a/ x"},
      {"a\\b/c", "a\\b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(parent_folder_rel_path(in), out) << in;
}

}  // namespace
}  // namespace kel::analyzer
