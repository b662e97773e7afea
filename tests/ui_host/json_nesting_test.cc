/*
 * Checks that the nesting limit counts open brackets outside strings and does not require valid
 * JSON.
 */
#include "ui_host/json_nesting.h"

#include <gtest/gtest.h>

#include <string>

namespace kel::ui_host {
namespace {

TEST(JsonNesting, CountsBracketsOutsideStringsOnly) {
  EXPECT_TRUE(json_nesting_within("{}"));
  // The default limit is inclusive: 256 open levels pass and 257 fail.
  EXPECT_TRUE(json_nesting_within(std::string(256, '[') + std::string(256, ']')));
  EXPECT_FALSE(json_nesting_within(std::string(257, '[')));
  EXPECT_FALSE(json_nesting_within("{\"a\": [[[", 3));
  EXPECT_TRUE(json_nesting_within("[\"[[[[\\\"[[[[\"]", 1)) << "escaped quotes stay inside the string";
  EXPECT_TRUE(json_nesting_within("not json at all ]]]]"));
}

}  // namespace
}  // namespace kel::ui_host
