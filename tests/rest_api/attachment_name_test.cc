/*
 * Compares whole Content-Disposition values for file names with quotes, line breaks, backslashes
 * and non-ASCII letters.
 */
#include "rest_api/attachment_name.h"

#include <gtest/gtest.h>

namespace kel::rest {
namespace {

TEST(ContentDisposition, NamesCannotInjectHeadersAndKeepTheirUnicode) {
  struct Case {
    std::string name, expected;
  };
  // The quoted name gets one underscore per replaced byte, so the two-byte é becomes two, and CR
  // LF cannot start a new header line. The filename* form percent-encodes the same bytes and loses
  // nothing.
  const Case cases[] = {
      {"Photos.zip", "attachment; filename=\"Photos.zip\"; filename*=UTF-8''Photos.zip"},
      {"a\"b\r\nSet-Cookie: x.zip",
       "attachment; filename=\"a_b__Set-Cookie: x.zip\"; "
       "filename*=UTF-8''a%22b%0D%0ASet-Cookie%3A%20x.zip"},
      {"Fotos 2024 \xC3\xA9t\xC3\xA9.zip",
       "attachment; filename=\"Fotos 2024 __t__.zip\"; "
       "filename*=UTF-8''Fotos%202024%20%C3%A9t%C3%A9.zip"},
      {"back\\slash%.zip",
       "attachment; filename=\"back_slash%.zip\"; filename*=UTF-8''back%5Cslash%25.zip"},
  };
  for (const auto& c : cases) EXPECT_EQ(attachment_disposition(c.name), c.expected);
}

}  // namespace
}  // namespace kel::rest
