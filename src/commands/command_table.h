// The program's command table: every command the page may invoke, by
// name, with its mode and body.
#pragma once

#include <span>

#include "dispatch/dispatcher.h"

namespace commands {

std::span<const dispatch::CommandEntry> command_table();

} // namespace commands
