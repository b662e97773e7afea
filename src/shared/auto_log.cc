/*
 * Marks a message with "AUTO: " and passes it to append_central_log.
 */
#include "shared/auto_log.h"

#include "shared/central_log.h"

namespace kel {

void log_auto_message(std::string message) { append_central_log("AUTO: " + message); }

}  // namespace kel
