// `ostrel completion bash|zsh|fish`: completion scripts written from the command table, so that every
// command, its flags and their values appear in them as soon as they are in the table.
#pragma once

#include <string>

#include "cli/command.h"

namespace ostrel::cli {

// The completion script of the shell, "bash", "zsh" or "fish"; any other name is a usage failure.
result completionScript(const commandTable& table, const std::string& shell);

}  // namespace ostrel::cli
