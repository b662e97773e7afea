/*
 * Routes events to whichever sink is installed at the moment of the call. event_sink() returns one
 * fixed forwarder that looks up g_sink on each emit, so a reference kept by a caller follows later
 * replacements.
 */
#include "shared/event_sink.h"


namespace kel {
namespace {


// Readers take a shared_ptr copy so a sink replaced mid-emit stays alive until that emit returns.
std::mutex g_sink_mu;
std::shared_ptr<EventSink> g_sink;

std::shared_ptr<EventSink> current_sink() {
  std::lock_guard lock(g_sink_mu);
  return g_sink;
}

class ForwardingSink final : public EventSink {
 public:
  void emit(std::string_view event, const nlohmann::json& payload) override {
    // The lock is already released here, so a slow sink does not hold up other emitters or
    // set_event_sink().
    if (auto sink = current_sink()) sink->emit(event, payload);
  }
  void emit_text(std::string_view event, std::string payload_json) override {
    if (auto sink = current_sink()) sink->emit_text(event, std::move(payload_json));
  }
};

}  // namespace

void EventSink::emit_text(std::string_view event, std::string payload_json) {
  // With exceptions turned off, parse() reports bad text as a discarded value instead of throwing.
  auto payload = nlohmann::json::parse(payload_json, nullptr, false);
  if (!payload.is_discarded()) emit(event, payload);
}

EventSink& event_sink() {
  static ForwardingSink forwarding;
  return forwarding;
}

void set_event_sink(std::shared_ptr<EventSink> sink) {
  std::lock_guard lock(g_sink_mu);
  g_sink = std::move(sink);
}

void RecordingEventSink::emit(std::string_view event, const nlohmann::json& payload) {
  std::lock_guard lock(mu_);
  events_.push_back(Event{std::string(event), payload});
}

std::vector<RecordingEventSink::Event> RecordingEventSink::events() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so the caller can read it while other threads go on emitting.
  return events_;
}

std::vector<nlohmann::json> RecordingEventSink::payloads_of(std::string_view event) const {
  std::lock_guard lock(mu_);
  std::vector<nlohmann::json> out;
  for (const auto& e : events_)
    if (e.name == event) out.push_back(e.payload);
  return out;
}

void RecordingEventSink::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

}  // namespace kel
