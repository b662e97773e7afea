#pragma once
// The central-log lines of the headless backup run.

#include <string>

namespace kel {

// Appends "AUTO: " and `message` to the central log. Never fails visibly.
void log_auto_message(std::string message);

}  // namespace kel
