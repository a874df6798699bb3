/*
 * Wires the two generate commands to their handlers: each handler turns the parsed options into
 * generateOptions and calls the matching generator with the invocation's settings, which it
 * dereferences unchecked, and environment.
 */
#include "clients/commands.h"

#include "clients/model.h"

namespace ostrel::clients {

namespace {

generateOptions optionsOf(const cli::options& o) {
    return {o.lang, o.output, o.gameAddress, o.namespaceName, o.package, o.releaseVersion};
}

}  // namespace

void addCommands(cli::commandTable& table) {
    table.set("client generate", [](cli::invocation& inv) {
        return generateClient(optionsOf(inv.opts), *inv.settings, inv.env);
    });
    table.set("server generate", [](cli::invocation& inv) {
        return generateServer(optionsOf(inv.opts), *inv.settings, inv.env);
    });
}

}  // namespace ostrel::clients
