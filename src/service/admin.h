// The project administration commands: one gate that counts arguments and checks the project and the
// environment, then one handler per command group.
#pragma once

#include <string>
#include <vector>

#include "base/environment.h"
#include "cli/command.h"
#include "cli/flags.h"
#include "config/settings.h"

namespace ostrel::service {

// What an administration handler reads.
struct adminCall {
    const std::string& command;
    const std::vector<std::string>& args;
    const config::settings& settings;
    const cli::options& opts;
    environment& env;
};

cli::result projectCommand(const std::string& command, const std::vector<std::string>& args,
                           const config::settings& s, const cli::options& opts, environment& env);

// A path segment taken from the command line; an empty one could only name the collection above it.
std::string argumentSegment(const std::string& value, std::string_view what);

cli::result projectGroup(const adminCall& c);      // project create, project show
cli::result moduleGroup(const adminCall& c);       // module list, show, apply-sample
cli::result catalogCommand(const adminCall& c);    // catalog …
cli::result currencyGroup(const adminCall& c);     // currency …
cli::result environmentGroup(const adminCall& c);  // environment show, set-origins
cli::result releaseGroup(const adminCall& c);      // release check, publish, list, show
cli::result uploadImage(const adminCall& c);

// The details of a module version: the installed one, the one installation would choose, or name@version.
cli::result showModule(const std::string& argument, bool installedOnly, const config::settings& s);

}  // namespace ostrel::service
