// The composition root: the table of every command the tool dispatches, with the layer each lives in.
#pragma once

#include <string>
#include <vector>

#include "cli/command.h"

namespace ostrel::app {

const cli::commandTable& commands();

// run with the full command table: what the process entry calls.
int runTool(const std::vector<std::string>& args, environment& env);

}  // namespace ostrel::app
