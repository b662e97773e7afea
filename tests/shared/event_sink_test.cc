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

// A payload sent as text reaches a sink that keeps values as that text read back, through the
// installed sink as well; text that does not read back is dropped, never sent half.
TEST(EventSink, TextPayloadsArriveAsTheirValue) {
  auto rec = std::make_shared<RecordingEventSink>();
  set_event_sink(rec);
  event_sink().emit_text("duplicate_scan_progress", R"({"phase":"found","percent":80})");
  event_sink().emit_text("duplicate_scan_progress", R"({"phase":)");
  set_event_sink(nullptr);
  const auto got = rec->payloads_of("duplicate_scan_progress");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], nlohmann::json({{"phase", "found"}, {"percent", 80}}));
}

}  // namespace
}  // namespace kel
