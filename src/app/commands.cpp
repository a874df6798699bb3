/*
 * Builds the tool's command table once and hands it to the generic runner. build registers each
 * command with run set to notBuilt(name), the --json flag, its entry from commandFlags and, where
 * needed, the settings flags, and marks the commands whose arguments are directories. It then sets
 * arity, messages and completion words on a few commands and passes the table to the service,
 * update, clients and module layers' addCommands, in that order. commands() keeps the result in a
 * function-local static, so build runs only on first use and every caller shares one table.
 */
#include "app/commands.h"

#include <algorithm>
#include <map>

#include "base/constants.h"
#include "base/failure.h"
#include "cli/completion.h"
#include "cli/run.h"
#include "clients/commands.h"
#include "host/host.h"
#include "module/commands.h"
#include "service/commands.h"
#include "update/update.h"

namespace ostrel::app {

namespace {

using cli::command;
using cli::flagUse;
using cli::notBuilt;

// The module commands resolve their own settings where they need them.
const char* const moduleCommands[] = {
    "module new", "module test", "module generate", "module build", "module require", "module publish",
};

// The values offered for --compiler, tried in this order in completion lists.
const std::vector<std::string> compilers = {"tinygo", "go"};
const std::vector<std::string> environments = {"staging", "prod"};

// The flags through which the settings can be given on the command line.
std::vector<flagUse> settingsFlags() {
    // Each entry pairs a flag name with its allowed values; an empty list leaves the value free.
    // --environment and --env share the same two values.
    return {{"address", {}}, {"project", {}}, {"environment", environments}, {"env", environments}};
}

// The flags each command reads besides --json and the settings flags, with their values where these are
// a fixed set.
const std::map<std::string, std::vector<flagUse>>& commandFlags() {
    // Built on the first call and returned by reference, so the two lookups in add below neither
    // rebuild nor copy the map.
    static const std::map<std::string, std::vector<flagUse>> flags = {
        {"login", {{"no-browser", {}}}},
        {"logs", {{"module", {}}, {"function", {}}, {"player", {}}, {"errors", {}}, {"since", {}}, {"follow", {}},
                  {"game-address", {}}}},
        {"client generate", {{"lang", {"csharp", "ts"}}, {"output", {}}, {"game-address", {}}, {"namespace", {}},
                             {"release-version", {}}}},
        {"server generate", {{"lang", {"ts", "csharp", "go"}}, {"output", {}}, {"game-address", {}},
                             {"namespace", {}}, {"package", {}}, {"release-version", {}}}},
        {"project create", {{"description", {}}, {"day-start", {}}}},
        {"module list", {{"installed", {}}, {"module", {}}, {"limit", {}}, {"cursor", {}}}},
        {"catalog list", {{"limit", {}}, {"cursor", {}}}},
        {"catalog rows", {{"key", {}}, {"limit", {}}, {"cursor", {}}}},
        {"catalog add-row", {{"file", {}}}},
        {"catalog update-row", {{"expected-version", {}}, {"file", {}}}},
        {"catalog move-row", {{"after", {}}}},
        {"currency create", {{"file", {}}}},
        {"currency update", {{"file", {}}}},
        {"environment set-origins", {{"file", {}}}},
        {"release publish", {{"expected-revision", {}}, {"note", {}}}},
        {"release list", {{"limit", {}}, {"cursor", {}}}},
        {"image upload", {{"file", {}}}},
        {"module test", {{"watch", {}}, {"wasm", {}}, {"compiler", compilers}, {"time-limit", {}}}},
        {"module generate", {{"allow-breaking", {}}, {"check", {}}}},
        {"module build", {{"allow-breaking", {}}, {"compiler", compilers}}},
        {"module publish", {{"release", {}}, {"shared", {}}, {"allow-breaking", {}}, {"compiler", compilers}}},
        {"doctor", {{"online", {}}}},
    };
    return flags;
}

// Module commands whose arguments are module directories.
const char* const directoryCommands[] = {
    "module test", "module generate", "module build", "module require", "module publish",
};

// Every name added here gets its entry in table order; commands named both in a loop and in
// moduleCommands would be added twice, so each name appears in only one place.
cli::commandTable build() {
    cli::commandTable t;
    // Returns a pointer to the command just pushed; each caller below finishes with it before the
    // next add, since a later push_back may move the stored commands.
    auto add = [&](std::string name, bool settings = true) {
        command c;
        c.name = name;
        c.needsSettings = settings;
        c.run = notBuilt(name);
        c.flags.push_back({"json", {}});
        if (auto it = commandFlags().find(name); it != commandFlags().end())
            c.flags.insert(c.flags.end(), it->second.begin(), it->second.end());
        // The module commands that talk to the service resolve the settings themselves.
        if (settings || name == "module publish" || name == "module require" || name == "doctor")
            for (auto& f : settingsFlags()) c.flags.push_back(std::move(f));
        // True only for names in directoryCommands: "module new" is a module command but gets
        // false here.
        c.directories = std::find(std::begin(directoryCommands), std::end(directoryCommands), name) !=
                        std::end(directoryCommands);
        t.commands.push_back(std::move(c));
        return &t.commands.back();
    };
    // update runs without settings and, not being one of the exceptions above, gets no settings
    // flags either.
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
    // The administration commands all take the default, settings resolved before they run.
    for (std::string_view name : service::administrationCommands()) add(std::string(name));
    // Added without settings; "module publish" and "module require" still get the settings flags
    // through the exception in add.
    for (const char* name : moduleCommands) add(name, false);
    // It reports the settings, and a broken project file, as one of its checks.
    auto* doctor = add("doctor", false);
    // Arity 0 with its own message rejects any argument rather than ignoring it.
    doctor->arity = 0;
    doctor->arityMessage = "ostrel doctor takes no arguments";
    auto* completion = add("completion", false);
    completion->arity = 1;
    completion->arityMessage = "ostrel completion takes one shell: bash, zsh or fish";
    completion->words = {"bash", "zsh", "fish"};
    // commands() is called when completion runs, after build has returned, so it reads the
    // finished static table rather than re-entering its initialisation; at(0) relies on the single
    // argument arity 1 asks for.
    completion->run = [](cli::invocation& inv) {
        return cli::completionScript(commands(), inv.args.at(0), inv.env.invokedAs);
    };
    // These calls come after all the add calls, so they see every command already in the table.
    service::addCommands(t);
    update::addCommands(t);
    clients::addCommands(t);
    module::addCommands(t);
    // The host serves over the environment's own input and output streams and reports the build's
    // cliVersion.
    t.host = [](environment& env) { host::serveHost(*env.in, *env.out, cliVersion); };
    return t;
}

}  // namespace

// The static is initialised once, and C++ makes that initialisation thread-safe.
const cli::commandTable& commands() {
    static const cli::commandTable table = build();
    return table;
}

int runTool(const std::vector<std::string>& args, environment& env) { return cli::run(args, env, commands()); }

}  // namespace ostrel::app
