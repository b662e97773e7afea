/*
 * Checks the small functions the duplicate search is built on: keys made from file names, the
 * orders that pick a keeper and sort groups, hashes as hex text, date labels and the progress
 * filter. Almost all are plain calls compared with fixed results. The progress filter is the
 * exception: it remembers the last report it let through, so the order of the calls in its test
 * matters.
 */
#include "duplicates/duplicate_order.h"

#include <gtest/gtest.h>

#include <cctype>

#include "duplicates/hash_text.h"
#include "duplicates/scan_progress.h"

namespace kel::duplicates {
namespace {

TEST(DuplicateNameKey, DropsCopyMarkersAndTrailingNumbers) {
  // Only the last extension is cut, so in "a - Copy (3).tar.gz" the 3 is no longer at the end and
  // stays, giving "a3tar". The word "copy" goes but "of" remains, a name that is nothing but
  // "copy" keeps it, and bytes outside ASCII are dropped.
  const std::pair<const char*, const char*> cases[] = {
      {"Report (2).pdf", "report"}, {"Copy of photo.jpg", "ofphoto"},
      {"IMG_0001.JPG", "img"},      {"2021 03.txt", "2021"},
      {"copy.txt", "copy"},         {"R\xC3\xA9sum\xC3\xA9.doc", "rsum"},
      {".bashrc", "bashrc"},        {"a - Copy (3).tar.gz", "a3tar"},
  };
  for (const auto& [name, key] : cases) EXPECT_EQ(duplicate_name_key(name), key) << name;
}

TEST(FileExtension, LowerCaseAfterTheLastDot) {
  // A leading dot starts the name and not an extension: ".profile" has none, while ".a.MD" has a
  // second dot and gives "md".
  const std::pair<const char*, const char*> cases[] = {
      {"a.JPG", "jpg"},   {".profile", ""}, {"noext", ""},
      {"a.b.Tar", "tar"}, {"a.", ""},       {".a.MD", "md"},
  };
  for (const auto& [name, ext] : cases) EXPECT_EQ(file_extension(name), ext) << name;
  EXPECT_EQ(duplicate_categories()[category_index("pdf")].id, "document");
  EXPECT_EQ(duplicate_categories()[category_index("heic")].id, "image");
  EXPECT_EQ(duplicate_categories()[category_index("flv")].id, "multimedia");
  EXPECT_EQ(duplicate_categories()[category_index("")].id, "others");
  EXPECT_TRUE(is_link_extension("desktop"));
  EXPECT_FALSE(is_link_extension("txt"));
}

TEST(KeeperOrder, OlderThenShorterThenBytes) {
  // Time 0 sorts as the oldest, so this file wins despite its long path. Among the three with time
  // 5, "zz/b" has 4 bytes against 6 for "x/yy/a", and "aa/b" beats "zz/b" by its first byte.
  OrderedFile unknown{"z", "", 0, "deep/er/z"};
  OrderedFile old_long{"a", "", 5, "x/yy/a"};
  OrderedFile old_short{"b", "", 5, "zz/b"};
  OrderedFile old_short_b{"b", "", 5, "aa/b"};
  OrderedFile newer{"c", "", 9, "c"};
  EXPECT_TRUE(keeper_order(unknown, old_short));
  EXPECT_TRUE(keeper_order(old_short, old_long));
  EXPECT_TRUE(keeper_order(old_short_b, old_short));
  EXPECT_TRUE(keeper_order(old_long, newer));
  // An element must not come before itself; std::sort requires such a strict order.
  EXPECT_FALSE(keeper_order(newer, newer));

  auto group = [](std::uint64_t size, const char* keeper) {
    DuplicateGroup g;
    g.size = size;
    g.items.emplace_back().name = keeper;
    return g;
  };
  DuplicateGroup big = group(10, "b");
  DuplicateGroup small_a = group(5, "a");
  DuplicateGroup small_b = group(5, "b");
  // Larger files come first, and equal sizes fall back to the name of the first item.
  EXPECT_TRUE(duplicate_group_order(big, small_a));
  EXPECT_TRUE(duplicate_group_order(small_a, small_b));
  EXPECT_FALSE(duplicate_group_order(small_b, small_b));
}

TEST(HashTextHex, IsSipHash13OfTheTextAndFF) {
  // The fixed value catches a hash that is consistent but different, which comparing two calls
  // cannot.
  EXPECT_EQ(hash_text_hex("abc"), "ef09e0f4895a251d");
  EXPECT_EQ(hash_text_hex("abc"), hash_text_hex("abc"));
  EXPECT_NE(hash_text_hex(""), hash_text_hex("abcdefgh"));
  EXPECT_EQ(hash_text_hex("").size(), 16u);
  // This is the well-known BLAKE3 digest of empty input.
  EXPECT_EQ(blake3_hex({}), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST(DigestHex, ParsesWhatItWritesInEitherCaseAndNothingElse) {
  Digest d{};
  // The bytes run 1, 38, 75 and so on, wrapping past 255. The first needs a leading zero in hex,
  // and others contain letters, so upper case really differs.
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i * 37 + 1);
  const std::string hex = digest_hex(d);
  std::string upper = hex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string text;
    bool parses;
  };
  // The near misses sit just outside the valid ranges: "g" follows "f", ":" follows "9" in ASCII,
  // and the lengths are 63 and 65. The byte FF is negative where char is signed, which would break
  // a table lookup.
  const Case cases[] = {
      {hex, true},
      {upper, true},
      {hex.substr(1), false},
      {hex + "0", false},
      {"g" + hex.substr(1), false},
      {hex.substr(0, 63) + ":", false},
      {hex.substr(0, 63) + "\xFF", false},
      {std::string(64, ' '), false},
  };
  for (const auto& c : cases) {
    Digest back{};
    EXPECT_EQ(parse_digest_hex(c.text, back), c.parses) << c.text;
    if (c.parses) EXPECT_EQ(back, d) << c.text;
  }
}

TEST(ModifiedLabel, UnknownForNoTime) {
  EXPECT_EQ(modified_label(0), "Unknown");
  EXPECT_EQ(modified_label(-3), "Unknown");
  // A time this large would overflow when turned into seconds, so it has to be caught first.
  EXPECT_EQ(modified_label(std::numeric_limits<std::int64_t>::max()), "Unknown");
  // The argument counts minutes: 28401120 times 60 is 1704067200 seconds, the start of 2024 in
  // UTC. Only the length is compared, so the exact day does not matter.
  EXPECT_EQ(modified_label(28401120).size(), 10u);  // 2024
}

TEST(ProgressFilter, DropsARepeatedPercentAndTrimmedMessage) {
  RecordingEventSink sink;
  DuplicateScanFilter filter;
  auto send = [&](std::uint8_t percent, const char* message) {
    DuplicateScanProgress p;
    p.percent = percent;
    p.message = message;
    emit_duplicate_scan_progress_if_changed(filter, sink, p);
  };
  send(10, "Scanning 3 files...");
  send(10, "  Scanning 3 files...  ");  // same once trimmed: dropped
  send(150, "x");
  send(100, "x");  // 150 compared as 100: dropped
  DuplicateScanProgress direct;
  direct.percent = 1;
  emit_duplicate_scan_progress(sink, direct);  // does not touch the filter
  send(100, "x");                              // still equal to the last filtered one
  send(0, "");
  auto sent = sink.payloads_of("duplicate_scan_progress");
  // The four are 10, 150, the direct 1 and 0. The percent is limited to 100 only for the
  // comparison, so the second one still leaves as 150.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1]["percent"], 150);
  EXPECT_EQ(sent[3]["message"], "");
  EXPECT_TRUE(sent[0]["group"].is_null());
  EXPECT_TRUE(sent[0]["category_id"].is_null());
}

}  // namespace
}  // namespace kel::duplicates
