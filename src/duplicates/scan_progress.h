#pragma once
// The event "duplicate_scan_progress" and the filter that keeps a scan from repeating a report.

#include <cstdint>
#include <string>

#include "duplicates/duplicate_records.h"
#include "shared/event_sink.h"

namespace kel::duplicates {

inline constexpr std::string_view kProgressEvent = "duplicate_scan_progress";

// One scan's memory of its last filtered report; used by that scan's thread only.
struct DuplicateScanFilter {
  std::uint8_t last_percent = 0;
  std::string last_message;
};

// Sends the report to every window. A report that cannot be sent is lost without a trace.
void emit_duplicate_scan_progress(EventSink& sink, const DuplicateScanProgress& progress);

// Sends the report unless its percent (100 at most) and its message without surrounding white
// space both equal the last filtered report's; the report goes out unchanged.
void emit_duplicate_scan_progress_if_changed(DuplicateScanFilter& filter, EventSink& sink,
                                             const DuplicateScanProgress& progress);

}  // namespace kel::duplicates
