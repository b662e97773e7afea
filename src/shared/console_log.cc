#include "shared/console_log.h"

#include "shared/event_sink.h"
#include "shared/utf8.h"

namespace kel {

void emit_console_log(std::string line) {
  // A JSON string must be UTF-8; a payload that is not would fail when the shell serialises it.
  if (!is_valid_utf8(line)) line = to_valid_utf8(line);
  event_sink().emit("console_log", nlohmann::json(std::move(line)));
}

}  // namespace kel
