/*
 * Registers handlers in the CLI command table for the commands that only talk to the service.
 * Sign-in, project selection, agent init and logs each get a lambda that unpacks the invocation's
 * options, arguments and settings into the matching function. Every name from
 * administrationCommands shares one lambda that passes the invoked command name on to
 * projectCommand.
 */
#include "service/commands.h"

#include "service/account/account.h"
#include "service/admin.h"
#include "service/agent/agent.h"
#include "service/logs/logs.h"

namespace ostrel::service {

// The list is built once, on the first call, and lives until the program ends, so the returned
// reference and its string views stay valid.
const std::vector<std::string_view>& administrationCommands() {
    static const std::vector<std::string_view> names = {
    "project create", "project show", "module list", "module show", "module apply-sample",
    "catalog list", "catalog show", "catalog rows", "catalog get-row", "catalog add-row", "catalog update-row",
    "catalog delete-row", "catalog move-row", "currency list", "currency create", "currency update",
    "currency delete", "environment show", "environment set-origins", "release check", "release publish",
    "release list", "release show", "image upload",
    };
    return names;
}

void addCommands(cli::commandTable& table) {
    table.set("login", [](cli::invocation& inv) {
        return login(inv.opts.noBrowser, *inv.env.err, *inv.settings, inv.env);
    });
    table.set("logout", [](cli::invocation& inv) { return logout(*inv.settings, inv.env); });
    table.set("whoami", [](cli::invocation& inv) { return whoami(*inv.settings); });
    table.set("project list", [](cli::invocation& inv) { return projectList(*inv.settings); });
    // args.at(0) throws std::out_of_range rather than reading past the end when no argument was
    // given.
    table.set("project use", [](cli::invocation& inv) { return projectUse(inv.args.at(0), *inv.settings, inv.env); });
    table.set("agent init", [](cli::invocation& inv) { return agentInit(*inv.settings, inv.env); });
    table.set("logs", [](cli::invocation& inv) {
        const cli::options& o = inv.opts;
        // The aggregate initializer is positional, so this order must match the field order of
        // logsOptions.
        logsOptions lo{o.json, o.module, o.function, o.player, o.errors, o.since, o.follow, o.gameAddress};
        return logs(lo, *inv.env.out, *inv.settings, inv.env);
    });
    for (std::string_view name : administrationCommands())
        table.set(name, [](cli::invocation& inv) {
            return projectCommand(inv.command, inv.args, *inv.settings, inv.opts, inv.env);
        });
}

}  // namespace ostrel::service
