// `ostrel completion bash|zsh|fish`: completion scripts written from the command table, so that every
// command, its flags and their values appear in them as soon as they are in the table.
#pragma once

#include <string>
#include <string_view>

#include "cli/command.h"

namespace ostrel::cli {

// The completion script of the shell, "bash", "zsh" or "fish"; any other name is a usage failure. The
// script completes "ostrel" and the name of the path the tool was run by (invokedAs, argv[0]) when that
// differs, so that a copy under another name completes too.
result completionScript(const commandTable& table, const std::string& shell, std::string_view invokedAs = {});

}  // namespace ostrel::cli
