/*
 * Forwards to platform::data_dir(), so shared code needs no platform header.
 */
#include "shared/data_dir.h"

#include "platform/paths.h"

namespace kel {

std::filesystem::path app_data_dir() { return platform::data_dir(); }

}  // namespace kel
