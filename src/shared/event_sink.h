#pragma once
// Every back-end event reaches the pages through one EventSink, broadcast to every window.
// emit() never blocks and never waits for the UI thread, so it may be called while a mutex is held.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kel {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Queues `event` with its JSON payload for every window. Failures are dropped silently.
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
  // The same with the payload already written as compact JSON text. A sink that passes text on
  // takes it as it stands; the others receive it read back. Text that does not read back is
  // dropped.
  virtual void emit_text(std::string_view event, std::string payload_json);
};

// The process-wide sink. Until the shell installs one, events go nowhere.
EventSink& event_sink();
// Installs `sink` for the rest of the process (or until replaced); nullptr restores the null sink.
void set_event_sink(std::shared_ptr<EventSink> sink);

// Keeps every emitted event; for tests and for headless runs that want to inspect output.
class RecordingEventSink final : public EventSink {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
  };
  void emit(std::string_view event, const nlohmann::json& payload) override;
  std::vector<Event> events() const;
  std::vector<nlohmann::json> payloads_of(std::string_view event) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

}  // namespace kel
