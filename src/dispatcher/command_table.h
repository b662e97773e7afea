#pragma once
// The command table itself (command_table.cc); use the functions of dispatcher.h instead.

#include <span>

#include "commands/command_entry.h"

namespace kel::dispatcher {

std::span<const commands::CommandEntry> table_entries();

}  // namespace kel::dispatcher
