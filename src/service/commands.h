// The commands that only talk to the service: sign-in, project selection, administration, logs, agent init.
#pragma once

#include "cli/command.h"

namespace ostrel::service {

// Gives the table's entries of these commands their handlers.
void addCommands(cli::commandTable& table);

}  // namespace ostrel::service
