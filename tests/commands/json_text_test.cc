#include "commands/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "commands/reply.h"
#include "shared/utf8.h"

namespace kel::commands {
namespace {

// What the writer gives must read back as the text itself, mended where it is not UTF-8.
TEST(JsonTextTest, StringsReadBackAsTheirText) {
  const std::string cases[] = {
      "",         "plain",   "quo\"te",     "back\\slash", "line\nfeed", "\b\f\r\t",
      "\x01\x1f", "del\x7f", "caf\xC3\xA9", "bad\xFF",     "\xE2\x82",   "snow\xE2\x98\x83"};
  for (const auto& text : cases) {
    std::string out;
    append_json_string(out, text);
    const Json read = Json::parse(out);
    EXPECT_EQ(read.get<std::string>(), to_valid_utf8(text)) << out;
  }
  std::string out;
  append_json_string(out, "a\x01\"");
  EXPECT_EQ(out, "\"a\\u0001\\\"\"");
}

TEST(JsonTextTest, NumbersReadBackExactly) {
  const double doubles[] = {
      0.0,    50.0, 100.0, 1.0 / 3.0,         1e-05,
      0.0001, 2.5,  1e20,  99.99999999999999, std::numeric_limits<double>::min()};
  for (double d : doubles) {
    std::string out;
    append_json_number(out, d);
    const Json read = Json::parse(out);
    EXPECT_TRUE(read.is_number_float()) << out;
    EXPECT_EQ(read.get<double>(), d) << out;
  }
  std::string whole;
  append_json_number(whole, 50.0);
  EXPECT_EQ(whole, "50.0");
  std::string ints;
  append_json_number(ints, std::numeric_limits<std::uint64_t>::max());
  ints += ',';
  append_json_number(ints, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(ints, "18446744073709551615,-9223372036854775808");
}

// A reply given as text reaches a caller that wants a value as that text read back, and one that
// takes text unchanged.
TEST(JsonTextTest, TextRepliesReachBothKindsOfCaller) {
  auto recording = std::make_shared<RecordingReply>();
  recording->answer(Result<JsonText>(JsonText{"{\"a\":[1,2.0]}"}));
  auto got = recording->current();
  ASSERT_TRUE(got && got->ok);
  EXPECT_EQ(got->value.dump(), "{\"a\":[1,2.0]}");

  std::string text;
  CallbackReply callback([](Json) { FAIL() << "the text was read back"; }, [](std::string) {},
                         [&](std::string t) { text = std::move(t); });
  callback.resolve_text(JsonText{"[true]"});
  EXPECT_EQ(text, "[true]");

  auto broken = std::make_shared<RecordingReply>();
  broken->resolve_text(JsonText{"{"});
  ASSERT_TRUE(broken->current());
  EXPECT_FALSE(broken->current()->ok);
}

// A reply in pieces: "[1" then ",2", ",3" and "]".
JsonText counted_pieces() {
  auto left = std::make_shared<int>(2);
  return JsonText{"[1", [left](std::string& out) {
                    if (*left == 0) {
                      out += "]";
                      return false;
                    }
                    out += "," + std::to_string(4 - (*left)--);
                    return true;
                  }};
}

// A reply given in pieces reaches a caller that sends pieces as it was given, one that takes
// text joined, and one that wants a value as the joined text read back.
TEST(JsonTextTest, RepliesInPiecesReachEveryKindOfCaller) {
  JsonText given;
  CallbackReply pieces([](Json) { FAIL() << "the text was read back"; }, [](std::string) {},
                       [](std::string) { FAIL() << "the pieces were joined"; },
                       [&](JsonText t) { given = std::move(t); });
  pieces.resolve_text(counted_pieces());
  EXPECT_EQ(given.text, "[1");
  ASSERT_TRUE(given.more);
  EXPECT_EQ(std::move(given).joined(), "[1,2,3]");

  std::string text;
  CallbackReply joined([](Json) { FAIL() << "the text was read back"; }, [](std::string) {},
                       [&](std::string t) { text = std::move(t); });
  joined.resolve_text(counted_pieces());
  EXPECT_EQ(text, "[1,2,3]");

  // Whole text goes to `on_text` even where pieces could be taken.
  CallbackReply whole([](Json) {}, [](std::string) {}, [&](std::string t) { text = std::move(t); },
                      [](JsonText) { FAIL() << "a whole text went as pieces"; });
  whole.resolve_text(JsonText{"[true]"});
  EXPECT_EQ(text, "[true]");

  auto recording = std::make_shared<RecordingReply>();
  recording->resolve_text(counted_pieces());
  ASSERT_TRUE(recording->current() && recording->current()->ok);
  EXPECT_EQ(recording->current()->value.dump(), "[1,2,3]");
}

}  // namespace
}  // namespace kel::commands
