/*
 * Pins down how a Range header becomes a decision to send the whole file, a part of it or a
 * refusal, and how If-Range can turn a part back into the whole. decide_byte_range works from the
 * header and the file length alone; decide_request_range also compares If-Range with the entity
 * tag and date passed to it. The tests for http_date and entity_tag fix the form of those two
 * values.
 */
#include "server_core/byte_range.h"

#include <gtest/gtest.h>

namespace kel::server {
namespace {

TEST(ByteRange, DecisionsOnA1000ByteFile) {
  struct Case {
    std::optional<std::string_view> header;
    RangeDecision::Kind kind;
    std::uint64_t first, last;
  };
  // Both ends are inclusive, so the last valid offset is 999. A suffix counts from the end: -100
  // gives 1000 - 100 = 900 to 999, and -5000 is cut to the whole length. An explicit end of 1000
  // is refused, not cut to 999. Several ranges fall back to the whole file, and the unit name is
  // case-sensitive.
  const Case cases[] = {
      {std::nullopt, RangeDecision::kWhole, 0, 0},
      {"bytes=0-999", RangeDecision::kPartial, 0, 999},
      {"bytes=10-19", RangeDecision::kPartial, 10, 19},
      {"bytes=+5-+6", RangeDecision::kPartial, 5, 6},
      {"bytes=0-", RangeDecision::kPartial, 0, 999},
      {"bytes=999-", RangeDecision::kPartial, 999, 999},
      {"bytes=-100", RangeDecision::kPartial, 900, 999},
      {"bytes=-5000", RangeDecision::kPartial, 0, 999},
      {"bytes=0-1,5-6", RangeDecision::kWhole, 0, 0},
      {"bytes=0-1000", RangeDecision::kUnsatisfiable, 0, 0},
      {"bytes=1000-", RangeDecision::kUnsatisfiable, 0, 0},
      {"bytes=5-4", RangeDecision::kUnsatisfiable, 0, 0},
      {"bytes=-0", RangeDecision::kUnsatisfiable, 0, 0},
      {"bytes=-", RangeDecision::kUnsatisfiable, 0, 0},
      {"bytes=", RangeDecision::kUnsatisfiable, 0, 0},
      {"bytes=a-b", RangeDecision::kUnsatisfiable, 0, 0},
      {"bytes=1 -2", RangeDecision::kUnsatisfiable, 0, 0},
      {"bytes=99999999999999999999-", RangeDecision::kUnsatisfiable, 0, 0},
      {"items=0-1", RangeDecision::kUnsatisfiable, 0, 0},
      {"Bytes=0-1", RangeDecision::kUnsatisfiable, 0, 0},
  };
  for (const auto& c : cases) {
    RangeDecision d = decide_byte_range(c.header, 1000);
    SCOPED_TRACE(std::string(c.header.value_or("(none)")));
    EXPECT_EQ(d.kind, c.kind);
    // The zeros in the other rows are fillers and are not compared.
    if (c.kind == RangeDecision::kPartial) {
      EXPECT_EQ(d.first, c.first);
      EXPECT_EQ(d.last, c.last);
    }
  }
}

TEST(ByteRange, AnyRangeOfAnEmptyFileIsUnsatisfiable) {
  // An empty file has no byte 0 to start from. Even the list of two ranges is refused here, though
  // a list gives the whole of a 1000-byte file.
  for (std::string_view h : {"bytes=0-", "bytes=0-0", "bytes=-1", "bytes=0-1,2-3"})
    EXPECT_EQ(decide_byte_range(h, 0).kind, RangeDecision::kUnsatisfiable) << h;
  EXPECT_EQ(decide_byte_range(std::nullopt, 0).kind, RangeDecision::kWhole);
}

TEST(HttpDate, ImfFixdateInUtc) {
  EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // Times before 1970 are raised to 0.
  EXPECT_EQ(http_date(-5), "Thu, 01 Jan 1970 00:00:00 GMT");
  // 2000 is divisible by 400, so it has a leap day although it is a century year.
  EXPECT_EQ(http_date(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
}

TEST(IfRange, ARangeIsServedOnlyForTheVersionItNames) {
  const std::string tag = "\"00112233445566ff\"";
  const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
  struct Case {
    std::optional<std::string> if_range;
    RangeDecision::Kind kind;
  };
  // The quotes belong to the tag, and spaces around it are ignored. A weak tag does not match even
  // with the same digits, and a date must be the same one: a day later also gives the whole file.
  // An empty If-Range counts as a mismatch, unlike an absent one.
  const Case cases[] = {
      {std::nullopt, RangeDecision::kPartial},
      {tag, RangeDecision::kPartial},
      {" " + tag + " ", RangeDecision::kPartial},
      {date, RangeDecision::kPartial},
      {"W/" + tag, RangeDecision::kWhole},
      {"\"0000000000000000\"", RangeDecision::kWhole},
      {"Mon, 07 Nov 1994 08:49:37 GMT", RangeDecision::kWhole},
      {"", RangeDecision::kWhole},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.if_range.value_or("(none)")));
    // The view points into the string of this row, which outlives the call.
    const auto if_range = c.if_range ? std::optional<std::string_view>(*c.if_range) : std::nullopt;
    EXPECT_EQ(decide_request_range("bytes=0-9", if_range, 100, tag, date).kind, c.kind);
  }
  // Without a date of its own the server never takes a date for a match.
  EXPECT_EQ(decide_request_range("bytes=0-9", date, 100, tag, "").kind, RangeDecision::kWhole);
  // If-Range without Range changes nothing.
  EXPECT_EQ(decide_request_range(std::nullopt, "W/x", 100, tag, date).kind, RangeDecision::kWhole);
}

TEST(EntityTag, FollowsPathLengthAndNanosecondTime) {
  const std::string tag = entity_tag("/share/a.txt", 1000, 1700000000, 5);
  EXPECT_EQ(tag.size(), 18u);
  EXPECT_EQ(tag.front(), '"');
  EXPECT_EQ(tag.back(), '"');
  // The search starts behind the opening quote, so the first character that is not a hex digit
  // must be the closing quote: 1 + 16 = 17.
  EXPECT_EQ(tag.find_first_not_of("0123456789abcdef", 1), 17u);
  EXPECT_EQ(tag, entity_tag("/share/a.txt", 1000, 1700000000, 5));
  // One input changes at a time, and each change alone must give another tag.
  EXPECT_NE(tag, entity_tag("/share/a.txt", 1000, 1700000000, 6));
  EXPECT_NE(tag, entity_tag("/share/a.txt", 1001, 1700000000, 5));
  EXPECT_NE(tag, entity_tag("/share/b.txt", 1000, 1700000000, 5));
}

}  // namespace
}  // namespace kel::server
