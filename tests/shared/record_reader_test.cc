/*
 * Drives the JSON record reader from two sources, parsed values and raw text, and pins both the
 * decoded results and the exact error wording. A field table describes a sample record and one
 * callback fills it, so both sources go through the same read_request. Errors found in text end
 * with a line and column. The later tests read bare strings and nested lists through read_text,
 * and check how values are named in type errors.
 */
#include "shared/record_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kel::record {
namespace {

struct Request {
  std::string config;
  std::int32_t offset = 7;
  std::uint64_t task_index = 0;
  bool operator==(const Request&) const = default;
};

// The position in this table is the index handed to the callback in read_request, so the two must
// change together. The second member is an alternative key, and the true marks a field whose
// absence is an error.
constexpr Field kRequestFields[] = {
    {"config", {}, true},
    {"offset", {}},
    {"task_index", "taskIndex"},
};

Status read_request(Input& in, Request& r) {
  return in.read_record({"struct Request", kRequestFields}, [&r](Input& v, std::size_t i) {
    if (i == 0) return read(v, r.config);
    if (i == 1) return read(v, r.offset);
    return read(v, r.task_index);
  });
}

TEST(RecordReader, ReadsARequestRecordFromValuesAndText) {
  auto v =
      from_value<Request>(nlohmann::json::parse(R"({"config":"c","taskIndex":4})"), read_request);
  ASSERT_TRUE(v.ok()) << v.error();
  // The object has no offset, so the default 7 survives.
  EXPECT_EQ(*v, (Request{"c", 7, 4}));
  // An array fills the fields by position and may stop early: offset becomes -3 and task_index
  // stays 0.
  auto t = from_text<Request>(R"(["c", -3])", read_request);
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(*t, (Request{"c", -3, 0}));

  auto missing = from_value<Request>(nlohmann::json::parse(R"({"taskIndex":4})"), read_request);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "missing field `config`");
}

TEST(RecordReader, SignedFieldsKeepTheirRange) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Columns count from 1: in the first case the value starts at column 23 and its tenth and last
  // digit is at 32. An integer beyond 64 bits, here 2^64, is taken as floating point, as is -0, so
  // those messages speak of a type and not of a range.
  const Case cases[] = {
      {R"({"config":"","offset":2147483648})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 32"},
      {R"({"config":"","offset":-2147483649})",
       "invalid value: integer `-2147483649`, expected i32 at line 1 column 33"},
      {R"({"config":"","offset":-0})",
       "invalid type: floating point `-0.0`, expected i32 at line 1 column 24"},
      {R"({"config":"","task_index":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column "
       "46"},
      {R"({"config":"","offset":1e400})", "number out of range at line 1 column 27"},
      {R"({"config":"","offset":01})", "invalid number at line 1 column 24"},
      {R"({"config":"","offset":1.})", "invalid number at line 1 column 25"},
      {R"({"config":"","offset":-})", "invalid number at line 1 column 24"},
  };
  for (const auto& c : cases) {
    auto r = from_text<Request>(c.text, read_request);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
  auto low = from_text<Request>(R"({"config":"","offset":-2147483648})", read_request);
  ASSERT_TRUE(low.ok()) << low.error();
  EXPECT_EQ(low->offset, -2147483648);
}

TEST(RecordReader, StringsDecodeEscapesAndRefuseBadOnes) {
  std::string out;
  auto read_one = [&out](std::string_view text) {
    return read_text(text, [&out](Input& in) { return read(in, out); });
  };
  ASSERT_TRUE(read_one(R"("a\"b\\c\/\n\u00e9\ud83d\ude00")").ok());
  // The surrogate pair d83d de00 joins into U+1F600, which is four bytes in UTF-8.
  EXPECT_EQ(out, "a\"b\\c/\n\xC3\xA9\xF0\x9F\x98\x80");
  struct Case {
    const char* text;
    const char* message;
  };
  // A wrong type is reported just before the value: in the last case the bracket stands at column
  // 3 and the message says 2.
  const Case cases[] = {
      {R"("\ude00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud83dx")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
      {"\n\n  [1]", "invalid type: sequence, expected a string at line 3 column 2"},
  };
  for (const auto& c : cases) {
    Status s = read_one(c.text);
    ASSERT_FALSE(s.ok()) << c.text;
    EXPECT_EQ(s.error(), c.message) << c.text;
  }
}

TEST(RecordReader, KnownContainersNestAtMost127Deep) {
  // A std::function lets the lambda pass itself on as the element reader. An empty innermost list
  // has no element to read, which ends the recursion.
  std::function<Status(Input&)> nested = [&nested](Input& in) -> Status {
    bool was_null = false;
    if (Status s = in.take_null(was_null); !s.ok() || was_null) return s;
    return in.read_list(nested);
  };
  auto depth = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(read_text(depth(127), nested).ok());
  // The error comes at the 128th opening bracket, before a closing one is reached.
  Status too_deep = read_text(depth(128), nested);
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error(), "recursion limit exceeded at line 1 column 128");
}

TEST(RecordReader, DescribesValuesForTypeErrors) {
  using nlohmann::json;
  EXPECT_EQ(describe_value(json(nullptr)), "null");
  EXPECT_EQ(describe_value(json(false)), "boolean `false`");
  EXPECT_EQ(describe_value(json(3u)), "integer `3`");
  EXPECT_EQ(describe_value(json(-3)), "integer `-3`");
  EXPECT_EQ(describe_value(json(8.0)), "floating point `8.0`");
  EXPECT_EQ(describe_value(json(1e20)), "floating point `100000000000000000000.0`");
  EXPECT_EQ(describe_value(json(0.1)), "floating point `0.1`");
  EXPECT_EQ(describe_value(json(-2.5e-7)), "floating point `-0.00000025`");
  EXPECT_EQ(describe_value(json(123.456)), "floating point `123.456`");
  EXPECT_EQ(describe_value(json(-0.0)), "floating point `-0.0`");
  EXPECT_EQ(describe_value(json("a\"\\\n")), R"(string "a\"\\\n")");
  EXPECT_EQ(describe_value(json::array()), "sequence");
  EXPECT_EQ(describe_value(json::object()), "map");
}

}  // namespace
}  // namespace kel::record
