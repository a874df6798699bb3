// client generate and server generate.
#pragma once

#include "cli/command.h"

namespace ostrel::clients {

// Gives the table's entries of the two generate commands their handlers.
void addCommands(cli::commandTable& table);

}  // namespace ostrel::clients
