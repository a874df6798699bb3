// The commands that only talk to the service: sign-in, project selection, administration, logs, agent init.
#pragma once

#include <string_view>
#include <vector>

#include "cli/command.h"

namespace ostrel::service {

// The 24 project administration commands, all handled by projectCommand.
const std::vector<std::string_view>& administrationCommands();

// Gives the table's entries of these commands their handlers.
void addCommands(cli::commandTable& table);

}  // namespace ostrel::service
