#include "app/commands.h"

#include "base/constants.h"
#include "base/failure.h"
#include "cli/run.h"
#include "host/host.h"
#include "service/commands.h"

namespace ostrel::app {

namespace {

using cli::command;
using cli::notBuilt;

// The project administration commands; each takes its arguments as counted by its own handler.
const char* const projectCommands[] = {
    "project create", "project show", "module list", "module show", "module apply-sample",
    "catalog list", "catalog show", "catalog rows", "catalog get-row", "catalog add-row", "catalog update-row",
    "catalog delete-row", "catalog move-row", "currency list", "currency create", "currency update",
    "currency delete", "environment show", "environment set-origins", "release check", "release publish",
    "release list", "release show", "image upload",
};

// The module commands resolve their own settings where they need them.
const char* const moduleCommands[] = {
    "module new", "module test", "module generate", "module build", "module require", "module publish",
};

cli::commandTable build() {
    cli::commandTable t;
    auto add = [&](std::string name, bool settings = true) {
        t.commands.push_back(command{name, settings, notBuilt(name), -1, {}});
        return &t.commands.back();
    };
    add("update", false);
    for (const char* name : {"login", "logout", "whoami", "logs", "project list", "agent init", "client generate",
                             "server generate"})
        add(name);
    auto* use = add("project use");
    use->arity = 1;
    use->arityMessage = "ostrel project use takes the name or the id of one project";
    auto* install = add("module install");
    install->arity = 1;
    install->arityMessage = "ostrel module install takes one module, <slug> or <slug>@<version>";
    for (const char* name : projectCommands) add(name);
    for (const char* name : moduleCommands) add(name, false);
    service::addCommands(t);
    t.host = [](environment& env) { host::serveHost(*env.in, *env.out, cliVersion); };
    return t;
}

}  // namespace

const cli::commandTable& commands() {
    static const cli::commandTable table = build();
    return table;
}

int runTool(const std::vector<std::string>& args, environment& env) { return cli::run(args, env, commands()); }

}  // namespace ostrel::app
