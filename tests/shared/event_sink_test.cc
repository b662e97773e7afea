#include "shared/event_sink.h"

#include <gtest/gtest.h>

namespace kel {
namespace {

TEST(EventSink, ForwardsToTheInstalledSinkAndDropsWithoutOne) {
  event_sink().emit("console_log", "lost");  // no sink yet: must not crash
  auto rec = std::make_shared<RecordingEventSink>();
  set_event_sink(rec);
  event_sink().emit("console_log", "hello");
  set_event_sink(nullptr);
  event_sink().emit("console_log", "lost again");
  ASSERT_EQ(rec->payloads_of("console_log").size(), 1u);
  EXPECT_EQ(rec->payloads_of("console_log")[0], "hello");
}

}  // namespace
}  // namespace kel
