/*
 * Routes page calls through a ShellRouter built on the permissions from build_app_context and
 * checks where each one ends: at the program dispatcher, at the built-in callback, or in an error
 * reply. The helper `call` points each reply at an Outcome that the test reads as soon as route
 * returns, so it relies on replies arriving before then. One Outcome is reused for the whole test
 * and overwritten by each reply.
 */
#include "main/page_router.h"

#include <gtest/gtest.h>

#include "main/app_context.h"

namespace kel::shell {
namespace {

struct Outcome {
  bool called = false;
  bool ok = false;
  std::string json;
};

TEST(PageRouter, RoutesBuiltInsProgramCommandsAndUnknownNames) {
  auto ctx = build_app_context();
  ASSERT_TRUE(ctx.ok());
  std::vector<std::string> dispatched;
  ShellRouter router(ctx->permissions, LocalFileScope{}, [&](commands::CommandInvocation inv) {
    // Returning false disowns the name. Matching is by exact case, so Get_platform falls through
    // here and ends as a not-found error.
    if (inv.name != "get_platform") return false;
    dispatched.push_back(inv.window);
    EXPECT_TRUE(inv.args.raw_body == false);
    inv.reply->resolve("linux");
    return true;
  });

  auto call = [&](std::string window, std::string command, std::string args, Outcome& out,
                  bool* builtin_ran = nullptr) {
    ui_host::PageCall c{std::move(window), std::move(command), std::move(args),
                              [&out](bool ok, std::string json) {
                                out = Outcome{true, ok, std::move(json)};
                              }};
    router.route(std::move(c), [&](ui_host::PageCall b) {
      if (builtin_ran) *builtin_ran = true;
      b.reply(true, "null");
    });
  };

  Outcome o;
  call("widget", "get_platform", "{}", o);
  EXPECT_TRUE(o.ok);
  // Replies carry JSON text, so the resolved string comes back inside its quotes.
  EXPECT_EQ(o.json, "\"linux\"");
  ASSERT_EQ(dispatched.size(), 1u);
  EXPECT_EQ(dispatched[0], "widget");

  call("main", "Get_platform", "{}", o);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.json, "\"Command Get_platform not found\"");

  bool ran = false;
  call("widget", "plugin:window|start_dragging", "{}", o, &ran);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(o.ok);

  // The callback only ever sets the flag to true, so it has to be cleared before checking that a
  // refused call never reached it.
  ran = false;
  call("widget", "plugin:window|hide", "{}", o, &ran);
  EXPECT_FALSE(ran);
  EXPECT_EQ(o.json, "\"Command plugin:window|hide not allowed by ACL\"");
}

}  // namespace
}  // namespace kel::shell
