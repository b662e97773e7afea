#pragma once
// The answer channel of one command call. A call is answered exactly once, with a JSON value (the
// page's call succeeds with it) or an error text (the page's call fails with it). Answers may come
// from any thread; every answer after the first is dropped.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "shared/result.h"

namespace kel::commands {

// Replies keep the key order their builders chose (records are written in a fixed member order).
using Json = nlohmann::ordered_json;

// A reply value already written as compact JSON text (json_text.h). A large reply travels as its
// text to the page without a value tree ever being built.
struct JsonText {
  std::string text;
  // When set, the reply goes on after `text`: each call appends the next piece to its argument
  // and says whether more follow. A host that sends the reply while it is written never holds it
  // whole; the pieces own what they read, and may be called on another thread.
  std::function<bool(std::string&)> more;

  // The whole text, `text` and every piece after it.
  std::string joined() &&;
};

class Reply {
 public:
  virtual ~Reply() = default;

  void resolve(Json value);
  void reject(std::string error);
  void resolve_text(JsonText value);
  // resolve() for a value, reject() for an error.
  void answer(Result<Json> outcome);
  void answer(Result<JsonText> outcome);
  bool answered() const { return answered_.load(); }

 protected:
  // Called at most once per reply, on the answering thread.
  virtual void deliver_value(Json value) = 0;
  virtual void deliver_error(std::string error) = 0;
  // Replies that hand text on override this; the others receive the value it reads back as.
  virtual void deliver_text(JsonText value);

 private:
  bool claim();
  std::atomic<bool> answered_{false};
};

using ReplyPtr = std::shared_ptr<Reply>;

// Hands the answer to two functions; what a host uses to route it back to a page. With `on_text`,
// a reply given as text reaches it unchanged, joined into one text; with `on_pieces` as well, it
// reaches that one as it was given, to be sent piece by piece. Without either, it reaches
// `on_value` as its value.
class CallbackReply final : public Reply {
 public:
  CallbackReply(std::function<void(Json)> on_value, std::function<void(std::string)> on_error,
                std::function<void(std::string)> on_text = {},
                std::function<void(JsonText)> on_pieces = {});

 protected:
  void deliver_value(Json value) override;
  void deliver_error(std::string error) override;
  void deliver_text(JsonText value) override;

 private:
  std::function<void(Json)> on_value_;
  std::function<void(std::string)> on_error_;
  std::function<void(std::string)> on_text_;
  std::function<void(JsonText)> on_pieces_;
};

// Keeps the answer for a caller in the same process (tests, headless callers) to wait for.
class RecordingReply final : public Reply {
 public:
  struct Answer {
    bool ok = false;
    Json value;         // when ok
    std::string error;  // when not ok
  };

  // The answer once given; nothing while the call is still running.
  std::optional<Answer> current() const;
  // Waits up to `limit` for the answer.
  std::optional<Answer> wait_for(std::chrono::milliseconds limit) const;
  // How many answers were delivered: 1 once answered, never more.
  int delivered_count() const;

 protected:
  void deliver_value(Json value) override;
  void deliver_error(std::string error) override;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<Answer> answer_;
  int delivered_ = 0;
};

}  // namespace kel::commands
