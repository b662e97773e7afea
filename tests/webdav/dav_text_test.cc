/*
 * Checks the text helpers behind WebDAV replies: path encoding, HTTP dates, display names and XML
 * escaping.
 */
#include "webdav/dav_text.h"

#include <gtest/gtest.h>

namespace kel::webdav {
namespace {

TEST(EncodeHref, EncodesEveryByteButUnreservedCharactersPerName) {
  struct Case {
    std::string rel;
    bool folder;
    std::string href;
  } cases[] = {
      {"", true, "/"},
      {"a b.txt", false, "/a%20b.txt"},
      {"100%.txt", false, "/100%25.txt"},
      {"sub dir/c#1?.txt", false, "/sub%20dir/c%231%3F.txt"},
      {"p+q&r", true, "/p%2Bq%26r/"},
      {"\xC3\x89t\xC3\xA9", false, "/%C3%89t%C3%A9"},
      {"bad\xFF", false, "/bad%FF"},
      {"a\\b:c~d_e-f.g", false, "/a%5Cb%3Ac~d_e-f.g"},
  };
  // A slash in rel stays a separator, and a folder gets a closing slash, but the empty path stays
  // a single one.
  for (const auto& c : cases) EXPECT_EQ(encode_href(c.rel, c.folder), c.href) << c.rel;
}

TEST(HttpDate, IsRfc1123InGmt) {
  EXPECT_EQ(http_date(1704067200), "Mon, 01 Jan 2024 00:00:00 GMT");
  EXPECT_EQ(http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // Times before 1970 are clamped to the epoch.
  EXPECT_EQ(http_date(-5), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(DisplayText, ControlCharactersAndBrokenUtf8BecomeReplacementCharacters) {
  // The literal is split because a hex escape would otherwise swallow the following b as a further
  // digit.
  EXPECT_EQ(display_text("a\tb\x7F"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_EQ(display_text("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_EQ(display_text("x\xFF"), "x\xEF\xBF\xBD");
}

TEST(XmlEscape, EscapesMarkupOnce) {
  EXPECT_EQ(xml_escape("a&b<c>\"d'"), "a&amp;b&lt;c&gt;&quot;d&apos;");
}

}  // namespace
}  // namespace kel::webdav
