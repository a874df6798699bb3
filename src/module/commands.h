// The module commands: the dispatcher of the six "module" commands and their results.
#pragma once

#include <string>

#include "cli/command.h"

namespace ostrel::module {

// Runs a module command: picks the directory (the first argument, "." by default), prepares its Go
// workspace and runs the command in it.
cli::result moduleCommand(cli::invocation& inv);

// {"module", "version"} of the module's manifest.json, read again after the command; a manifest that
// cannot be read is an invalid module (exit 6). Text mode prints nothing.
cli::result moduleResult(const std::string& directory, const environment& env);

// Registers the module commands this layer runs.
void addCommands(cli::commandTable& table);

}  // namespace ostrel::module
