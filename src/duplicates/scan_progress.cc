/*
 * Turns scan reports into text events, and holds back a filtered report that would show the same
 * percent and message as the filtered one before it.
 */
#include "duplicates/scan_progress.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace kel::duplicates {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

void emit_duplicate_scan_progress(EventSink& sink, const DuplicateScanProgress& progress) {
  sink.emit_text(kProgressEvent, write_scan_progress(progress));
}

void emit_duplicate_scan_progress_if_changed(DuplicateScanFilter& filter, EventSink& sink,
                                             const DuplicateScanProgress& progress) {
  // A percent of 130 is compared as 100, so after 100 with the same message it is dropped.
  auto percent = std::min<std::uint8_t>(progress.percent, 100);
  std::string_view message = trimmed(progress.message);
  if (percent == filter.last_percent && message == filter.last_message) return;
  filter.last_percent = percent;
  // Copied, because the trimmed view points into the caller's report, which need not outlive this
  // call.
  filter.last_message = std::string(message);
  emit_duplicate_scan_progress(sink, progress);
}

}  // namespace kel::duplicates
