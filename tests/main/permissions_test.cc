/*
 * Checks the permission table that build_app_context provides, then the parser behind it. Grants
 * are counted per command key, and a list of key and window pairs is asked through allows. The
 * last test feeds from_capabilities small hand-written documents that must be rejected. The exact
 * counts tie these tests to the program's current grants, so adding or removing one means updating
 * the numbers here.
 */
#include "main/permissions.h"

#include <gtest/gtest.h>

#include "main/app_context.h"

namespace kel::shell {
namespace {

TEST(Permissions, TableFromTheManifestHasItsGrants) {
  auto ctx = build_app_context();
  ASSERT_TRUE(ctx.ok()) << ctx.error();
  const PermissionTable& t = *ctx->permissions;
  EXPECT_EQ(t.key_count(), 102u);
  int one_grant = 0;
  // Of the 102 keys 96 have a single grant, which leaves six with another count; is_maximized and
  // listen, with two each, are among them.
  for (const auto& key : t.keys())
    if (t.grant_count(key) == 1) ++one_grant;
  EXPECT_EQ(one_grant, 96);
  EXPECT_EQ(t.grant_count("plugin:window|is_maximized"), 2u);
  EXPECT_EQ(t.grant_count("plugin:event|listen"), 2u);
}

TEST(Permissions, WindowsGetOnlyTheirGrants) {
  auto ctx = build_app_context();
  ASSERT_TRUE(ctx.ok());
  const PermissionTable& t = *ctx->permissions;
  struct Case {
    const char* key;
    const char* window;
    bool allowed;
  };
  const Case cases[] = {
      {"plugin:window|start_dragging", "widget", true},
      {"plugin:window|close", "widget", false},
      {"plugin:window|hide", "widget", false},
      {"plugin:event|listen", "widget", true},
      {"plugin:window|set_progress_bar", "main", true},
      {"plugin:window|set_focus", "main", false},
      {"plugin:window|hide", "main", false},
      {"plugin:window|unminimize", "main", false},
      {"plugin:clipboard-manager|write_text", "main", true},
      {"plugin:clipboard-manager|write_text", "widget", false},
      {"plugin:clipboard-manager|read_text", "main", false},
      {"plugin:window|is_maximized", "main", true},
      {"plugin:event|emit", "popup", false},
      {"plugin:window|show", "Main", false},
      {"quit_app", "widget", false},  // program commands never pass through the table
  };
  for (const auto& c : cases) {
    // The window name fills both name arguments. The streamed key and window identify the failing
    // row, since all rows share this one line.
    EXPECT_EQ(t.allows(c.key, c.window, c.window, true), c.allowed) << c.key << " " << c.window;
  }
  // With the last argument false the call is refused, whatever the names say.
  EXPECT_FALSE(t.allows("plugin:window|show", "main", "main", false));
  EXPECT_EQ(acl_refusal("plugin:window|hide"), "Command plugin:window|hide not allowed by ACL");
}

TEST(Permissions, MalformedCapabilitiesFail) {
  using nlohmann::json;
  // An empty object is refused rather than read as a table without grants.
  EXPECT_FALSE(PermissionTable::from_capabilities(json::object()).ok());
  // A star in the middle of a window name is an error, not a pattern.
  EXPECT_FALSE(PermissionTable::from_capabilities(json::parse(
                   R"([{"windows": ["ma*n"], "permissions": {"window": ["show"]}}])"))
                   .ok());
  // A capability that names no window is refused too, instead of being kept as a grant nobody can
  // use.
  EXPECT_FALSE(PermissionTable::from_capabilities(
                   json::parse(R"([{"windows": [], "permissions": {"window": ["show"]}}])"))
                   .ok());
}

}  // namespace
}  // namespace kel::shell
