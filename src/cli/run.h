// The entry of every invocation: flags, command words, settings, dispatch, printing and notices.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cli/command.h"

namespace ostrel::cli {

// Returns the process exit code; every failure is reported, never thrown.
int run(const std::vector<std::string>& args, environment& env, const commandTable& table);

// Splits `module test [directory] [go test flags]` so that go test's flags pass through untouched. When given,
// verbatimFrom receives the index in the second list from which its arguments were written after "--" or
// from -args on (npos when there are none): the tool takes none of those as its own.
std::pair<std::vector<std::string>, std::vector<std::string>> splitTestArguments(const std::vector<std::string>& args,
                                                                              std::size_t* verbatimFrom = nullptr);

// The help topic words for a help request, found among the positionals.
std::vector<std::string> helpTarget(const std::vector<std::string>& positionals);

result versionResult();

// A handler for a command that is not built yet.
handler notBuilt(std::string name);

}  // namespace ostrel::cli
