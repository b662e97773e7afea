/*
 * Checks how sign-in tokens are issued, expire and are dropped, then how a token is taken from its
 * header and how page templates are filled. The table takes its time from a lambda over a local
 * `now`, so a test moves the clock by assigning to that variable. A token is tied to the password
 * hash it was issued under, which has to be given again at each check.
 */
#include "rest_api/session_tokens.h"

#include <gtest/gtest.h>

#include <set>

#include "rest_api/lan_pages.h"

namespace kel::rest {
namespace {

TEST(TokenTable, ValidForOneHourUnderThePasswordItWasIssuedUnder) {
  std::uint64_t now = 5000;
  TokenTable table([&] { return now; });
  const std::optional<std::string> hash = std::string("$argon2id$one");
  std::string token = table.issue({"user"}, *hash);
  ASSERT_EQ(token.size(), 16u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);

  struct Case {
    std::uint64_t at;
    std::optional<std::string> password_hash;
    bool valid;
  };
  // The lifetime is 3600 seconds and its end is exclusive: issued at 5000, the token still holds
  // at 8599 and is refused at 8600.
  const Case cases[] = {
      {5000, hash, true},
      {5000 + 3599, hash, true},
      {5000 + 3600, hash, false},
      {5000, std::string("$argon2id$two"), false},  // the password was changed
      {5000, std::nullopt, false},                  // the password was removed
      {5000, std::string(""), false},
  };
  for (const Case& c : cases) {
    now = c.at;
    EXPECT_EQ(table.valid(token, c.password_hash), c.valid) << c.at;
  }
  now = 5000;
  EXPECT_FALSE(table.valid("", hash));
  // One extra character must fail, so a matching prefix is not enough.
  EXPECT_FALSE(table.valid(token + "0", hash));
  table.remove(token);
  EXPECT_FALSE(table.valid(token, hash));
  table.remove(token);  // a second sign-out is harmless
}

TEST(TokenTable, DropsExpiredEntriesAndStaysBounded) {
  std::uint64_t now = 0;
  TokenTable table([&] { return now; });
  // These are all issued at 0, so at 10 none has expired and only the size limit can push one out.
  for (std::size_t i = 0; i < TokenTable::kMaxTokens; ++i) table.issue({"user"}, "h");
  EXPECT_EQ(table.size(), TokenTable::kMaxTokens);
  // Full of live tokens: the oldest makes room.
  now = 10;
  std::string newest = table.issue({"user"}, "h");
  EXPECT_EQ(table.size(), TokenTable::kMaxTokens);
  EXPECT_TRUE(table.valid(newest, std::string("h")));
  // Full of expired ones: they all go at the next sign-in.
  now = 10 + TokenTable::kLifetimeSeconds;
  table.issue({"user"}, "h");
  EXPECT_EQ(table.size(), 1u);
}

TEST(TokenTable, TokensDiffer) {
  TokenTable table;
  std::set<std::string> seen;
  // The set holds its own copies, so the count does not depend on how many tokens the table keeps.
  for (int i = 0; i < 200; ++i) seen.insert(table.issue({"user"}, "h"));
  EXPECT_EQ(seen.size(), 200u);
}

TEST(BearerToken, TakesTheHeaderWithoutItsScheme) {
  // A missing header stays distinct from a present one with nothing after the scheme, which gives
  // an empty string.
  EXPECT_EQ(bearer_token(std::nullopt), std::nullopt);
  EXPECT_EQ(bearer_token(std::string("Bearer 0123456789abcdef")), "0123456789abcdef");
  EXPECT_EQ(bearer_token(std::string("0123456789abcdef")), "0123456789abcdef");
  EXPECT_EQ(bearer_token(std::string("Bearer ")), "");
}

TEST(LanPages, PlaceholdersAreFilledAndNamesEscaped) {
  // The ampersands that escaping itself adds must not be escaped again.
  EXPECT_EQ(html_escape(R"(<a href="x">'&'</a>)"),
            "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
  EXPECT_EQ(fill_page("{{TITLE}}|{{DOCK_TITLE}}|{{READ_ONLY}}|{{TITLE}}", "A&B", "<dir>", true),
            "A&amp;B|&lt;dir&gt;|true|A&amp;B");
  // The title goes in first, so a placeholder inside the name is filled as well.
  EXPECT_EQ(fill_page("{{TITLE}}", "x{{READ_ONLY}}", "", false), "xfalse");
}

}  // namespace
}  // namespace kel::rest
