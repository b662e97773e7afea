/*
 * Pins query parsing, text folding, scoring, classification and the path and word helpers to exact
 * values. A query text first goes through parse_search_query, and the parsed result feeds
 * score_search_match and classify_search_match, so a change in parsing or folding can surface as a
 * changed score. The smaller tests are tables of cases checked in a loop. The last two work
 * differently: one joins scores and classes into a long string compared with a stored one, the
 * other compares two readings of the same words. The tests share no state and can run in any
 * order.
 */
#include "analyzer/search_query.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kel::analyzer {
namespace {

using Words = std::vector<std::string>;

// Words outside quotes become terms, quoted text becomes a phrase, and an unquoted word with a
// star becomes a pattern. A quote may open in the middle of a word and need not be closed: a"b c
// gives the term a and the phrase b c.
TEST(SearchQuery, Parsing) {
  struct Case {
    std::string text;
    Words terms, phrases, patterns;
    // Terms come before phrases here whatever the typed order, so "Annual Report" 2020 joins as
    // 2020 annual report.
    std::string joined;
  };
  // Empty quotes and blank text must leave the three lists and the joined text empty. Inside
  // quotes a star is plain text, so *.JPG changes from a pattern to a phrase once quoted. The
  // no-break space and the ideographic space separate words like an ordinary blank.
  const Case cases[] = {
      {" Foo   bar ", {"foo", "bar"}, {}, {}, "foo bar"},
      {"\"Annual Report\" 2020", {"2020"}, {"annual report"}, {}, "2020 annual report"},
      {"a\"b c", {"a"}, {"b c"}, {}, "a b c"},
      {"\"\"", {}, {}, {}, ""},
      {"   ", {}, {}, {}, ""},
      {"*.JPG", {}, {}, {"*.jpg"}, "*.jpg"},
      {"\"*.JPG\"", {}, {"*.jpg"}, {}, "*.jpg"},
      {"x\u00A0y\u3000z", {"x", "y", "z"}, {}, {}, "x y z"},
      {"\u0301 ok", {"ok"}, {}, {}, "ok"},  // a word that folds to nothing is dropped
  };
  for (const auto& c : cases) {
    ParsedSearchQuery q = parse_search_query(c.text);
    EXPECT_EQ(q.terms, c.terms) << c.text;
    EXPECT_EQ(q.phrases, c.phrases) << c.text;
    EXPECT_EQ(q.patterns, c.patterns) << c.text;
    EXPECT_EQ(q.joined, c.joined) << c.text;
  }
}

// Folding lower-cases and removes the marks used in Vietnamese, but it is not a general accent
// stripper: Ỹ loses its tilde and becomes y, while Ñ keeps its own and becomes ñ. Likewise ü, å
// and ç survive, and ß is not spelled out as ss.
TEST(SearchQuery, Folding) {
  // The last pair holds a byte that is not valid UTF-8. It becomes the replacement character
  // U+FFFD, three bytes long, so folded text can be longer than its input.
  const std::pair<std::string, std::string> cases[] = {
      {"ĐẶNG Văn Ánh", "dang van anh"},
      {"Müller", "müller"},
      {"C:\\Temp", "c:\\temp"},
      {"İstanbul", "istanbul"},  // full mapping gives i + U+0307, and the mark is dropped
      {"straße", "straße"},
      {"ÅÆÇÑ", "åæçñ"},
      {"Ơ Ư Ỹ", "o u y"},
      {std::string("a\xff"), "a\xef\xbf\xbd"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(fold_search_text(in), out) << in;
}

// For a single term the steps run downwards: 10000 when it equals the name without its extension,
// 9000 when the name starts with it, 8700 for a whole word further on, 8000 inside a word, 7700
// when only a folder matches, and 1880 for a near spelling. Ranking depends on these gaps, so
// moving one value can reorder results.
TEST(SearchQuery, GeneralScores) {
  struct Case {
    std::string query, name, rel_path;
    int32_t score;
  };
  // Both holiday beach rows find the two terms as whole words; the second also has them in the
  // typed order, which adds 180: 8180 + 180 = 8360. A pattern is a condition, not a bonus: *.png
  // report gives 0 for report.jpg although the term fits. A matching phrase is enough without its
  // companion term, as the 5700 row shows. A query equal to the whole relative path scores 9800,
  // just under an equal name.
  const Case cases[] = {
      {"report", "report.pdf", "report.pdf", 10000},
      {"report", "report-final.pdf", "report-final.pdf", 9000},
      {"report", "old report.pdf", "old report.pdf", 8700},
      {"report", "myreport.pdf", "myreport.pdf", 8000},
      {"report", "a.txt", "report/a.txt", 7700},
      {"beach", "img001.jpg", "Holiday/Beach/img001.jpg", 7700},
      {"holiday beach", "beach holiday.jpg", "beach holiday.jpg", 8180},
      {"holiday beach", "holiday at the beach.jpg", "holiday at the beach.jpg", 8360},
      {"photgraph", "photograph.png", "photograph.png", 1880},
      {"cat", "cut.png", "cut.png", 0},
      {"\"beach\" holiday", "img.jpg", "Beach/img.jpg", 5700},
      {"*.png report", "report.jpg", "report.jpg", 0},
      {"*.JPG", "a.jpg", "x/a.jpg", 7720},
      {"\"\"", "a", "a", 0},
      {"a/report.pdf", "report.pdf", "a/report.pdf", 9800},
  };
  for (const auto& c : cases) {
    // The filter argument chooses the table of values; "all" selects the general one that these
    // numbers belong to.
    EXPECT_EQ(score_search_match(c.name, c.rel_path, parse_search_query(c.query), "all"), c.score)
        << c.query << " / " << c.rel_path;
  }
}

// Two functions read the filter text differently. The scorer ignores its case but not a blank
// around it, whereas matches_file_type_filter accepts " Media " as media.
TEST(SearchQuery, ImageScoresAndFilter) {
  // The image table is not simply a lowered copy of the general one. A folder match falls from
  // 7700 to 7600 here, yet in the stored table further down photograph rises from 8000 to 8200 for
  // kitten photographs 2020.jpeg.
  auto beach = parse_search_query("beach");
  EXPECT_EQ(score_search_match("img001.jpg", "Holiday/Beach/img001.jpg", beach, "image"), 7600);
  EXPECT_EQ(score_search_match("img001.jpg", "Holiday/Beach/img001.jpg", beach, "IMAGE"), 7600);
  // The leading blank keeps the general table.
  EXPECT_EQ(score_search_match("img001.jpg", "Holiday/Beach/img001.jpg", beach, " image"), 7700);

  struct Case {
    std::string name, type, filter;
    bool pass;
  };
  // Only the last extension counts: a.tar.ts passes as ts, and archive.tar.gz is judged by gz. A
  // name that is just a dot and letters, such as .png, has no extension. A folder passes with an
  // empty filter or ALL, but not with a type such as Video.
  const Case cases[] = {
      {"photo.JPEG", "FILE", "image", true},   {".png", "FILE", "image", false},
      {"archive.tar.gz", "FILE", "media", false}, {"a.tar.ts", "FILE", " Media ", true},
      {"x.mkv", "FILE", "Video", true},        {"dir", "DIR", "Video", false},
      {"dir", "DIR", "", true},                {"dir", "DIR", "ALL", true},
      {"a.pdf", "FILE", "document", true},     {"a.pdf", "FILE", "image", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(matches_file_type_filter(c.name, c.type, c.filter), c.pass)
        << c.name << " " << c.filter;
}

// A class is a coarse rank where a lower number means a closer match. With one term, 0 is an equal
// name, 1 a name that starts with it, 2 a match elsewhere in the name, 3 a match in the path only,
// 4 a near spelling and 5 no match.
TEST(SearchQuery, Classes) {
  struct Case {
    std::string query, name, rel_path;
    int cls;
  };
  // Class and score are separate answers. A query of only a pattern gets class 5 even when it
  // matches: *.jpg on a .jpg name scores above 7000 and still has class 5. Beside a term the
  // pattern does not count, so *.jpg holiday is classed by holiday alone. An empty query gets 4,
  // not 5.
  const Case cases[] = {
      {"report", "report.pdf", "report.pdf", 0},
      {"report", "report-final.pdf", "report-final.pdf", 1},
      {"report", "myreport.pdf", "myreport.pdf", 2},
      {"report", "a.txt", "report/a.txt", 3},
      {"photgraph", "photograph.png", "photograph.png", 4},
      {"", "a", "a", 4},
      {"zzzz", "a", "a", 5},
      {"*.jpg", "a.jpg", "a.jpg", 5},
      {"*.jpg holiday", "holiday.jpg", "holiday.jpg", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify_search_match(c.name, c.rel_path, parse_search_query(c.query)), c.cls)
        << c.query << " / " << c.rel_path;
}

TEST(SearchQuery, Helpers) {
  // A scope covers whole path segments, so Photos takes in Photos/2020/a.jpg but not
  // Photos2/a.jpg, which merely begins with the same letters. Letter case matters, because two
  // folders may differ by case alone.
  EXPECT_TRUE(is_within_scope("Photos/2020/a.jpg", "Photos"));
  EXPECT_FALSE(is_within_scope("Photos2/a.jpg", "Photos"));
  EXPECT_FALSE(is_within_scope("photos/a.jpg", "Photos"));
  EXPECT_TRUE(is_within_scope("anything", ""));
  // The scope folder itself lies within its scope, and slashes around the scope text are ignored.
  EXPECT_TRUE(is_within_scope("Photos", "/Photos/"));
  // A backslash is an ordinary character in a scope, unlike in has_equal_path_segment below, where
  // it separates segments.
  EXPECT_FALSE(is_within_scope("a/b", "a\\b"));

  // The term is compared with one word at a time, so a term containing a blank cannot equal any of
  // them, even when it is the whole text.
  EXPECT_TRUE(has_equal_word("old report", "report"));
  EXPECT_FALSE(has_equal_word("old report", "old report"));
  EXPECT_TRUE(has_equal_word("ngày-mới", "mới"));
  // Dots at the end of a segment do not prevent equality.
  EXPECT_TRUE(has_equal_path_segment("a/report.../b", "report"));
  EXPECT_TRUE(has_equal_path_segment("a\\b", "b"));
  // This is the same 180 that separates the two holiday beach scores above.
  EXPECT_EQ(ordered_terms_bonus("aa bb", {"aa", "bb"}), 180);
  // The first term uses up the first two letters, leaving only b for the second; ab would have to
  // reuse the second a.
  EXPECT_EQ(ordered_terms_bonus("aab", {"aa", "ab"}), 0);  // no overlap
  // The result counts terms, not words: photgraph lacks one letter of photograph and counts, while
  // cat is near neither word.
  EXPECT_EQ(count_fuzzy_terms("photograph x", {"photgraph", "cat"}), 1u);
  EXPECT_EQ(count_fuzzy_terms("abcdef", {"abcd"}), 0u);        // length differs by 2 > 1
  // Three edits are one too many: k becomes s, e becomes i, and g is added. The cases around this
  // one show that two edits are still accepted when the lengths differ by at most one.
  EXPECT_EQ(count_fuzzy_terms("kitten", {"sitting"}), 0u);     // distance 3
  EXPECT_EQ(count_fuzzy_terms("kitten", {"kittens"}), 1u);
  EXPECT_EQ(count_fuzzy_terms("abcxyz", {"xbcxyq"}), 1u);      // two substitutions
  // The underscore and the dot split the text, so the term is measured against 000012 and not
  // against the whole file name.
  EXPECT_EQ(count_fuzzy_terms("file_000012.dat", {"f000123"}), 1u);  // f→0, drop 3
  EXPECT_EQ(count_fuzzy_terms("xyzdefg", {"abcdefg"}), 0u);          // distance 3
  // Empty segments and single dots disappear, leaving one slash between the remaining parts.
  EXPECT_EQ(to_slash_rel_path("photos/2020//./img.jpg"), "photos/2020/img.jpg");
}


// The scores and classes of hostile names (bytes that are not UTF-8, combining marks, letter
// cases, letters that lower-case to several or by their context, wide forms) against a table of
// queries, as the scorer has always given them: a faster path must give the very same.
TEST(SearchQuery, HostileNamesKeepTheirScoresAndClasses) {
  // The two spellings of café, one letter or e plus a combining mark, must score alike. The straße
  // literal is split in two because a hex escape takes in as many hex digits as follow, and the e
  // after it would become part of the byte.
  const std::string names[] = {
      "report.txt", "REPORT.TXT", "Photograph_2020.JPG", "photgraph.png",
      "caf\xC3\xA9 menu.pdf", "cafe\xCC\x81 menu.pdf", "bad\xFF\xFEname.doc",
      "Ti\xE1\xBA\xBFng Vi\xE1\xBB\x87t.txt", "\xCE\xA3\xCE\xA3\xCE\xA3.txt",
      "stra\xC3\x9F" "e.txt",
      "x", ".hidden", "a..b", "\xEF\xBD\x86\xEF\xBD\x95\xEF\xBD\x8C\xEF\xBD\x8C.txt",
      "\xC4\xB0stanbul.txt", "kitten photographs 2020.jpeg"};
  // The empty parent tests a file directly in the root. The last parent ends in a folder named
  // report, so the query report gives 7700/3 even for names that do not contain it.
  const std::string parents[] = {"", "Photos\xFF/2020", "Caf\xC3\xA9/Sub Folder/report"};
  // ASCII folders, whose paths a walk judges most: these scores were taken from the scorer that
  // gave the table above.
  const std::string ascii_parents[] = {"Sub Folder/report", "2020/photo.x", "a"};
  // photgrahp is two edits from photgraph and scores 1880/4 on photgraph.png, but three from
  // photograph, so Photograph_2020.JPG gets 0. strasse reaches straße.txt only as a near spelling,
  // also 1880/4, because ß is kept: one letter replaced and one added. In kittens xyz the first
  // term is near kitten, but the second fits nothing and the result is 0.
  const std::string queries[] = {"report",     "photograph", "photgrahp",    "cafe",
                                 "caf\xC3\xA9", "tieng viet", "\"menu\"",      "*.jpg",
                                 "\xCF\x83\xCF\x83\xCF\x83", "strasse", "istanbul", "bad name",
                                 "kittens xyz", "2020 photo", "2020",       "sub folder"};
  // Builds one string in a fixed order: name, parent, query, then filter changing fastest. With 3
  // parents, 16 queries and 2 filters, an entry's index from 0 is ((name * 3 + parent) * 16 +
  // query) * 2 + filter. For strasse on straße.txt without a parent or filter that is ((9 * 3 + 0)
  // * 16 + 9) * 2 = 882.
  auto scores = [&](const auto& parent_list) {
    std::string got;
    for (const auto& name : names)
      for (const auto& parent : parent_list)
        for (const auto& text : queries) {
        const ParsedSearchQuery q = parse_search_query(text);
        // Without a parent the path is the bare name; a leading slash would make it a different
        // path.
        const std::string rel = parent.empty() ? name : parent + "/" + name;
        // The filter changes values here but rejects nothing: report.txt keeps its 10000 under
        // "image". Leaving out files by type belongs to matches_file_type_filter.
        for (const char* filter : {"", "image"}) {
          const std::int32_t score = score_search_match(name, rel, q, filter);
          // The class is written only after a positive score, so a miss is a plain 0 and a hit
          // reads like 7700/3.
          got += std::to_string(score) +
                 (score > 0 ? "/" + std::to_string(classify_search_match(name, rel, q)) : "") + ",";
        }
      }
    return got;
  };
  // Holds 16 * 3 * 16 * 2 = 1536 entries. Inserting or reordering a name, parent, query or filter
  // moves the entries after it, so this string has to change together with those lists.
  const std::string expected =
      "10000/0,10000/0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,10000/0,"
      "10000/0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,5180/3,6080/3,7700/3,7600/3,0,0,"
      "10000/0,10000/0,0,0,0,0,7700/3,7600/3,7700/3,7600/3,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,"
      "0,7700/3,7600/3,10000/0,10000/0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,"
      "0,10000/0,10000/0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,5180/3,6080/3,7700/3,"
      "7600/3,0,0,10000/0,10000/0,0,0,0,0,7700/3,7600/3,7700/3,7600/3,0,0,0,0,0,0,0,0,0,0,0,0,0,"
      "0,0,0,0,0,0,0,7700/3,7600/3,0,0,9000/1,9000/1,0,0,0,0,0,0,0,0,0,0,7720/5,7320/5,0,0,0,0,0,"
      "0,0,0,0,0,7240/1,7340/1,8700/2,8600/2,0,0,0,0,9000/1,9000/1,0,0,0,0,0,0,0,0,0,0,7720/5,"
      "7320/5,0,0,0,0,0,0,0,0,0,0,7240/1,7340/1,8700/2,8600/2,0,0,7700/3,7600/3,9000/1,9000/1,0,"
      "0,7700/3,7600/3,7700/3,7600/3,0,0,0,0,7720/5,7320/5,0,0,0,0,0,0,0,0,0,0,7240/1,7340/1,"
      "8700/2,8600/2,7700/3,7600/3,0,0,1880/4,1780/4,1880/4,1780/4,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,"
      "0,0,0,0,0,0,0,0,0,0,0,0,0,1880/4,1780/4,1880/4,1780/4,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,"
      "0,0,5180/3,6080/3,7700/3,7600/3,0,0,7700/3,7600/3,1880/4,1780/4,1880/4,1780/4,7700/3,"
      "7600/3,7700/3,7600/3,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,7700/3,7600/3,0,0,0,0,0,0,"
      "9000/1,9000/1,9000/1,9000/1,0,0,7940/5,8320/5,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,"
      "0,0,9000/1,9000/1,9000/1,9000/1,0,0,7940/5,8320/5,0,0,0,0,0,0,0,0,0,0,0,0,5180/3,6080/3,"
      "7700/3,7600/3,0,0,7700/3,7600/3,0,0,0,0,9000/1,9000/1,9000/1,9000/1,0,0,7940/5,8320/5,0,0,"
      "0,0,0,0,0,0,0,0,0,0,0,0,0,0,7700/3,7600/3,0,0,0,0,0,0,9000/1,9000/1,9000/1,9000/1,0,0,"
      "7940/5,8320/5,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,9000/1,9000/1,9000/1,9000/1,"
      "0,0,7940/5,8320/5,0,0,0,0,0,0,0,0,0,0,0,0,5180/3,6080/3,7700/3,7600/3,0,0,7700/3,7600/3,0,"
      "0,0,0,9000/1,9000/1,9000/1,9000/1,0,0,7940/5,8320/5,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,"
      "7700/3,7600/3,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,8360/0,7520/0,0,0,0,0,0,0,0,0,0,"
      "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,8360/0,7520/0,0,0,5180/3,6080/3,7700/3,7600/3,0,"
      "0,7700/3,7600/3,0,0,0,0,7700/3,7600/3,7700/3,7600/3,0,0,0,0,0,0,0,0,0,0,0,0,8360/0,7520/0,"
      "0,0,0,0,0,0,7700/3,7600/3,0,0,0,0,0,0,0,0,0,0,10000/0,10000/0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,"
      "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,10000/0,10000/0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,5180/3,6080/3,"
      "7700/3,7600/3,0,0,7700/3,7600/3,0,0,0,0,7700/3,7600/3,7700/3,7600/3,10000/0,10000/0,0,0,0,"
      "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,7700/3,7600/3,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,9000/1,9000/1,"
      "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,9000/1,9000/1,0,0,0,0,0,0,0,0,"
      "5180/3,6080/3,7700/3,7600/3,0,0,7700/3,7600/3,0,0,0,0,7700/3,7600/3,7700/3,7600/3,0,0,0,0,"
      "0,0,9000/1,9000/1,0,0,0,0,0,0,0,0,0,0,0,0,7700/3,7600/3,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,"
      "0,1880/4,1780/4,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1880/4,1780/4,"
      "0,0,0,0,0,0,5180/3,6080/3,7700/3,7600/3,0,0,7700/3,7600/3,0,0,0,0,7700/3,7600/3,7700/3,"
      "7600/3,0,0,0,0,0,0,0,0,1880/4,1780/4,0,0,0,0,0,0,0,0,0,0,7700/3,7600/3,0,0,0,0,0,0,0,0,0,"
      "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,"
      "0,0,0,0,5180/3,6080/3,7700/3,7600/3,0,0,7700/3,7600/3,0,0,0,0,7700/3,7600/3,7700/3,7600/3,"
      "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,7700/3,7600/3,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,"
      "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,5180/3,"
      "6080/3,7700/3,7600/3,0,0,7700/3,7600/3,0,0,0,0,7700/3,7600/3,7700/3,7600/3,0,0,0,0,0,0,0,"
      "0,0,0,0,0,0,0,0,0,0,0,0,0,7700/3,7600/3,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,"
      "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,5180/3,6080/3,7700/3,"
      "7600/3,0,0,7700/3,7600/3,0,0,0,0,7700/3,7600/3,7700/3,7600/3,0,0,0,0,0,0,0,0,0,0,0,0,0,0,"
      "0,0,0,0,0,0,7700/3,7600/3,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,"
      "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,5180/3,6080/3,7700/3,7600/3,0,0,"
      "7700/3,7600/3,0,0,0,0,7700/3,7600/3,7700/3,7600/3,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,"
      "7700/3,7600/3,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,10000/0,10000/0,0,0,0,0,0,0,0,0,0,0,"
      "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,10000/0,10000/0,0,0,0,0,5180/3,6080/3,7700/3,"
      "7600/3,0,0,7700/3,7600/3,0,0,0,0,7700/3,7600/3,7700/3,7600/3,0,0,0,0,0,0,0,0,0,0,10000/0,"
      "10000/0,0,0,0,0,0,0,0,0,7700/3,7600/3,0,0,8000/2,8200/2,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,"
      "0,0,0,0,0,7240/1,7340/1,8700/2,8600/2,0,0,0,0,8000/2,8200/2,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,"
      "0,0,0,0,0,0,0,7240/1,7340/1,8700/2,8600/2,0,0,7700/3,7600/3,8000/2,8200/2,0,0,7700/3,"
      "7600/3,7700/3,7600/3,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,7240/1,7340/1,8700/2,8600/2,7700/3,"
      "7600/3,";
  EXPECT_EQ(scores(parents), expected);
  // The order bonus shows here too. For 2020 photo the parent 2020/photo.x has both terms in the
  // typed order and gives 5360, where Photos\xFF/2020 in the first table has them reversed and
  // gives 5180. The image values, 6260 and 6080, are the same 180 apart.
  const std::string expected_ascii =
      "10000/0,10000/0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,7700/3,7600/3,"
      "10000/0,10000/0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,5360/3,6260/3,7700/3,"
      "7600/3,0,0,10000/0,10000/0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,"
      "10000/0,10000/0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,7700/3,7600/3,"
      "10000/0,10000/0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,5360/3,6260/3,7700/3,"
      "7600/3,0,0,10000/0,10000/0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,"
      "7700/3,7600/3,9000/1,9000/1,0,0,0,0,0,0,0,0,0,0,7720/5,7320/5,0,0,0,0,0,0,0,0,0,0,7240/1,"
      "7340/1,8700/2,8600/2,7700/3,7600/3,0,0,9000/1,9000/1,0,0,0,0,0,0,0,0,0,0,7720/5,7320/5,0,"
      "0,0,0,0,0,0,0,0,0,7240/1,7340/1,8700/2,8600/2,0,0,0,0,9000/1,9000/1,0,0,0,0,0,0,0,0,0,0,"
      "7720/5,7320/5,0,0,0,0,0,0,0,0,0,0,7240/1,7340/1,8700/2,8600/2,0,0,7700/3,7600/3,1880/4,"
      "1780/4,1880/4,1780/4,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,7700/3,7600/3,0,0,"
      "1880/4,1780/4,1880/4,1780/4,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,5360/3,6260/3,7700/3,"
      "7600/3,0,0,0,0,1880/4,1780/4,1880/4,1780/4,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,"
      "0,0,0,7700/3,7600/3,0,0,0,0,9000/1,9000/1,9000/1,9000/1,0,0,7940/5,8320/5,0,0,0,0,0,0,0,0,"
      "0,0,0,0,0,0,0,0,7700/3,7600/3,0,0,0,0,0,0,9000/1,9000/1,9000/1,9000/1,0,0,7940/5,8320/5,0,"
      "0,0,0,0,0,0,0,0,0,0,0,5360/3,6260/3,7700/3,7600/3,0,0,0,0,0,0,0,0,9000/1,9000/1,9000/1,"
      "9000/1,0,0,7940/5,8320/5,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,7700/3,7600/3,0,0,0,0,9000/1,"
      "9000/1,9000/1,9000/1,0,0,7940/5,8320/5,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,7700/3,7600/3,0,0,"
      "0,0,0,0,9000/1,9000/1,9000/1,9000/1,0,0,7940/5,8320/5,0,0,0,0,0,0,0,0,0,0,0,0,5360/3,"
      "6260/3,7700/3,7600/3,0,0,0,0,0,0,0,0,9000/1,9000/1,9000/1,9000/1,0,0,7940/5,8320/5,0,0,0,"
      "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,7700/3,7600/3,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,"
      "8360/0,7520/0,0,0,0,0,0,0,7700/3,7600/3,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,"
      "8360/0,7520/0,0,0,5360/3,6260/3,7700/3,7600/3,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,"
      "0,0,8360/0,7520/0,0,0,0,0,0,0,0,0,7700/3,7600/3,0,0,0,0,0,0,0,0,10000/0,10000/0,0,0,0,0,0,"
      "0,0,0,0,0,0,0,0,0,0,0,0,0,7700/3,7600/3,0,0,0,0,0,0,0,0,0,0,10000/0,10000/0,0,0,0,0,0,0,0,"
      "0,0,0,0,0,0,0,5360/3,6260/3,7700/3,7600/3,0,0,0,0,0,0,0,0,0,0,0,0,10000/0,10000/0,0,0,0,0,"
      "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,7700/3,7600/3,0,0,0,0,0,0,0,0,0,0,0,0,0,0,9000/1,9000/1,0,"
      "0,0,0,0,0,0,0,0,0,0,0,7700/3,7600/3,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,9000/1,9000/1,0,0,0,0,"
      "0,0,0,0,5360/3,6260/3,7700/3,7600/3,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,9000/1,9000/1,0,0,"
      "0,0,0,0,0,0,0,0,0,0,0,0,7700/3,7600/3,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1880/4,1780/4,0,0,0,"
      "0,0,0,0,0,0,0,7700/3,7600/3,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1880/4,1780/4,0,0,0,0,0,0,"
      "5360/3,6260/3,7700/3,7600/3,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1880/4,1780/4,0,0,0,0,"
      "0,0,0,0,0,0,0,0,7700/3,7600/3,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,"
      "7700/3,7600/3,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,5360/3,6260/3,7700/3,"
      "7600/3,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,7700/3,7600/3,"
      "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,7700/3,7600/3,0,0,0,0,0,0,0,0,0,0,"
      "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,5360/3,6260/3,7700/3,7600/3,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,"
      "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,7700/3,7600/3,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,"
      "0,0,0,0,0,0,0,0,0,7700/3,7600/3,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,"
      "5360/3,6260/3,7700/3,7600/3,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,"
      "0,0,0,7700/3,7600/3,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,7700/3,7600/3,"
      "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,5360/3,6260/3,7700/3,7600/3,0,0,0,0,0,"
      "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,7700/3,7600/3,0,0,0,0,0,0,0,0,0,"
      "0,0,0,0,0,0,0,0,0,10000/0,10000/0,0,0,0,0,0,0,0,0,7700/3,7600/3,0,0,0,0,0,0,0,0,0,0,0,0,0,"
      "0,0,0,0,0,0,0,10000/0,10000/0,0,0,0,0,5360/3,6260/3,7700/3,7600/3,0,0,0,0,0,0,0,0,0,0,0,0,"
      "0,0,0,0,0,0,0,0,0,0,10000/0,10000/0,0,0,0,0,0,0,0,0,0,0,7700/3,7600/3,8000/2,8200/2,0,0,0,"
      "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,7240/1,7340/1,8700/2,8600/2,7700/3,7600/3,0,0,"
      "8000/2,8200/2,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,7240/1,7340/1,8700/2,8600/2,0,0,"
      "0,0,8000/2,8200/2,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,7240/1,7340/1,8700/2,8600/2,"
      "0,0,";
  EXPECT_EQ(scores(ascii_parents), expected_ascii);
}


// Names and paths in ASCII are read in place; the words and distances must be those of the
// decoded text. A word that cannot come near any term ("\xC3\xBC") turns a text into one that
// is decoded, so both readings of the same words meet here.
TEST(SearchQuery, FuzzyCountsOfAsciiTextsAreThoseOfDecodedTexts) {
  // Includes texts without any word, texts dense with separators, and one text of two very long
  // words. The term of 68 letters below lies two letters from each of them, one being longer and
  // the other shorter.
  const std::string texts[] = {"photograph_2020", "PHOTOGRAPH", "a/b.c-d e_f", "kitten sitting",
                               "", "....", "file_000012.dat", "x1y2z3w4 photgraph",
                               "Sub Folder/report.txt", std::string(70, 'a') + " " +
                               std::string(66, 'a')};
  // Keep each list non-empty, since the failure message reads its first term. Some terms hold
  // two-byte letters or an invalid byte, so plain ASCII texts also meet terms that are not ASCII.
  const std::vector<std::vector<std::string>> term_lists = {
      {"photograph"}, {"photgraph", "cat"}, {"abcd"}, {"kittens", "sittin"},
      {"caf\xC3\xA9", "rep\xC3\xB6rt"}, {"f000123"}, {std::string(68, 'a')},
      {"bad\xFF", "x1y2z3w4"}, {"report", "folder", "sub"}};
  // Pairs each text with each term list and compares the two counts with each other; fixed counts
  // are pinned in the Helpers test. The blank before the added letter matters: without it the
  // letter would join the last word and change its distance to the terms.
  for (const auto& text : texts)
    for (const auto& terms : term_lists)
      EXPECT_EQ(count_fuzzy_terms(text, terms), count_fuzzy_terms(text + " \xC3\xBC", terms))
          << text << " / " << terms.front();
}

}  // namespace
}  // namespace kel::analyzer
