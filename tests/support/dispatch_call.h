#pragma once
// A command called as a page calls it: through the dispatcher, waiting for its one answer. For
// the test binaries that link the dispatcher (header only: the support library does not).

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string_view>

#include "commands/reply.h"
#include "dispatcher/dispatcher.h"

namespace kel::testing {

// The answer to `name` with `args`, waited for up to 20 s; the test fails when the dispatcher
// does not know the name or no answer comes.
inline commands::RecordingReply::Answer call_command(std::string_view name,
                                                     const commands::Json& args) {
  auto reply = std::make_shared<commands::RecordingReply>();
  EXPECT_TRUE(dispatch_command(name, args, reply)) << name;
  auto answer = reply->wait_for(std::chrono::seconds(20));
  EXPECT_TRUE(answer.has_value()) << name;
  return answer.value_or(commands::RecordingReply::Answer{});
}

}  // namespace kel::testing
