#include "app/commands.h"

#include "base/constants.h"
#include "base/failure.h"
#include "cli/run.h"
#include "clients/commands.h"
#include "host/host.h"
#include "module/commands.h"
#include "service/commands.h"
#include "update/update.h"

namespace ostrel::app {

namespace {

using cli::command;
using cli::notBuilt;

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
    for (std::string_view name : service::administrationCommands()) add(std::string(name));
    for (const char* name : moduleCommands) add(name, false);
    // It reports the settings, and a broken project file, as one of its checks.
    auto* doctor = add("doctor", false);
    doctor->arity = 0;
    doctor->arityMessage = "ostrel doctor takes no arguments";
    service::addCommands(t);
    update::addCommands(t);
    clients::addCommands(t);
    module::addCommands(t);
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
