/*
 * Delivers the outcome of a command call to whoever waits for it. The public entry points first
 * claim the reply, and only the winner goes on to the virtual deliver functions, which a subclass
 * routes to callbacks or keeps under a mutex. Text replies are parsed back into a value unless the
 * subclass takes text itself.
 */
#include "commands/reply.h"

#include <utility>

namespace kel::commands {

bool Reply::claim() {
  bool expected = false;
  // Of several threads answering at once, one turns the flag from false to true. It is set before
  // delivery, so answered() can be true while the answer is still on its way.
  return answered_.compare_exchange_strong(expected, true);
}

void Reply::resolve(Json value) {
  if (claim()) deliver_value(std::move(value));
}

void Reply::reject(std::string error) {
  if (claim()) deliver_error(std::move(error));
}

void Reply::resolve_text(JsonText value) {
  if (claim()) deliver_text(std::move(value));
}

std::string JsonText::joined() && {
  std::string out = std::move(text);
  // The piece that returns false has still appended its text, so the last piece is not lost.
  if (more)
    while (more(out)) {
    }
  // Releases what the piece function captured.
  more = nullptr;
  return out;
}

void Reply::deliver_text(JsonText value) {
  // Text that does not read back is a fault of its writer; the page learns of it as a failure.
  auto parsed = Json::parse(std::move(value).joined(), nullptr, false);
  // The reply is already claimed here, so reject() would be dropped silently; the error has to be
  // delivered directly.
  if (parsed.is_discarded()) return deliver_error("The reply could not be written.");
  deliver_value(std::move(parsed));
}

void Reply::answer(Result<JsonText> outcome) {
  if (outcome.ok()) {
    resolve_text(std::move(outcome).value());
  } else {
    reject(outcome.error());
  }
}

void Reply::answer(Result<Json> outcome) {
  if (outcome.ok()) {
    resolve(std::move(outcome).value());
  } else {
    reject(outcome.error());
  }
}

CallbackReply::CallbackReply(std::function<void(Json)> on_value,
                             std::function<void(std::string)> on_error,
                             std::function<void(std::string)> on_text,
                             std::function<void(JsonText)> on_pieces)
    : on_value_(std::move(on_value)), on_error_(std::move(on_error)),
      on_text_(std::move(on_text)), on_pieces_(std::move(on_pieces)) {}

void CallbackReply::deliver_text(JsonText value) {
  // Text without further pieces skips on_pieces_ and goes to on_text_, or is parsed when that is
  // not set.
  if (on_pieces_ && value.more) return on_pieces_(std::move(value));
  if (on_text_) return on_text_(std::move(value).joined());
  Reply::deliver_text(std::move(value));
}

void CallbackReply::deliver_value(Json value) {
  // Calling an empty std::function throws, so a missing callback drops the answer, which still
  // counts as given.
  if (on_value_) on_value_(std::move(value));
}

void CallbackReply::deliver_error(std::string error) {
  if (on_error_) on_error_(std::move(error));
}

std::optional<RecordingReply::Answer> RecordingReply::current() const {
  std::lock_guard lock(mu_);
  return answer_;
}

std::optional<RecordingReply::Answer> RecordingReply::wait_for(
    std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // The predicate covers an answer given before the wait and spurious wake-ups; after a timeout
  // the result is empty.
  cv_.wait_for(lock, limit, [&] { return answer_.has_value(); });
  return answer_;
}

int RecordingReply::delivered_count() const {
  std::lock_guard lock(mu_);
  return delivered_;
}

void RecordingReply::deliver_value(Json value) {
  std::lock_guard lock(mu_);
  answer_ = Answer{true, std::move(value), {}};
  ++delivered_;
  cv_.notify_all();
}

void RecordingReply::deliver_error(std::string error) {
  std::lock_guard lock(mu_);
  answer_ = Answer{false, nullptr, std::move(error)};
  ++delivered_;
  cv_.notify_all();
}

}  // namespace kel::commands
