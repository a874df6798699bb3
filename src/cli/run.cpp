/*
 * Dispatches a command line to a handler in a commandTable. run handles a lone "host" argument
 * first. splitTestArguments then separates go test's arguments for "module test", and
 * parseArguments reads the global flags. The positionals give the command name and its arguments:
 * one word, or two when the first is a group word. Settings are resolved unless the command opts
 * out, the result is printed as JSON or text, and any exception becomes a report with its exit
 * code. Release-note and update notices run only after a zero exit.
 */
#include "cli/run.h"

#include <fmt/format.h>

#include <algorithm>
#include <ostream>

#include "base/constants.h"
#include "cli/output.h"
#include "cli/usage.h"

namespace ostrel::cli {

// Returns the first command with exactly this name, or nullptr. Names of two-word commands include
// the single space.
const command* commandTable::find(std::string_view name) const {
    for (const auto& c : commands)
        if (c.name == name) return &c;
    return nullptr;
}

// Replaces the handler of an existing entry. It throws rather than adding one, so only names
// already in the table can be registered.
void commandTable::set(std::string_view name, handler h) {
    for (auto& c : commands)
        if (c.name == name) {
            c.run = std::move(h);
            return;
        }
    throw errorf("no command {} to register", name);
}

namespace {

// Group words: followed by another positional, they form a two-word name such as "module test".
const std::string_view commandWords[] = {"module", "client",      "server",  "project", "agent",
                                         "catalog", "currency",   "environment", "release", "image"};

bool isCommandWord(std::string_view w) {
    return std::find(std::begin(commandWords), std::end(commandWords), w) != std::end(commandWords);
}

// Joins words from index from with single spaces, giving an empty string when from is at or past
// the end.
std::string join(const std::vector<std::string>& words, std::size_t from = 0) {
    std::string out;
    for (std::size_t i = from; i < words.size(); i++) {
        if (i > from) out += ' ';
        out += words[i];
    }
    return out;
}

}  // namespace

namespace {

// The name of a flag argument (-name, --name, either with "=value"); empty for any other argument.
std::string_view flagName(std::string_view a) {
    // "--name=v" gives "name", "-h" gives "h", and "x" gives an empty view.
    if (a.starts_with("--")) a.remove_prefix(2);
    else if (a.starts_with("-")) a.remove_prefix(1);
    else return {};
    return a.substr(0, a.find('='));
}

}  // namespace

// Example: {"module","test","--watch","./pkg","-run","X","--json"} gives cli
// {"module","test","--watch","./pkg","--json"} and goTest {"-run","X"}. verbatimFrom gets the
// goTest index where an untouched tail begins.
std::pair<std::vector<std::string>, std::vector<std::string>> splitTestArguments(const std::vector<std::string>& args,
                                                                              std::size_t* verbatimFrom) {
    if (verbatimFrom) *verbatimFrom = std::string::npos;
    std::size_t i = 0;
    for (; i + 1 < args.size(); i++)
        if (args[i] == "module" && args[i + 1] == "test") break;
    // With no "module test" pair, the whole line belongs to the tool, and go test gets nothing.
    if (i + 1 >= args.size()) return {args, {}};
    std::vector<std::string> cli(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(i + 2)), goTest;
    // go test has no -watch: wherever it stands, it is the tool's, and right after "test" it may come
    // before the directory.
    auto isWatch = [](const std::string& a) {
        std::string_view name = a;
        if (name.starts_with("--")) name.remove_prefix(2);
        else if (name.starts_with("-")) name.remove_prefix(1);
        else return false;
        return name == "watch" || name.starts_with("watch=");
    };
    std::size_t next = i + 2;
    // Only in this order: an optional watch flag, then one non-flag word such as the directory. An
    // empty word counts as non-flag.
    if (next < args.size() && isWatch(args[next])) cli.push_back(args[next++]);
    if (next < args.size() && (args[next].empty() || args[next][0] != '-')) cli.push_back(args[next++]);
    // -h and --help ask for this command's help until an argument for go test has come; after one, or after
    // "--", they are go test's like any of its flags. The tool's own flags of module test --wasm (taken out
    // later, with the value of --compiler and --time-limit) are no arguments for go test.
    bool leading = true;
    for (; next < args.size(); next++) {
        const std::string& a = args[next];
        std::string_view name = flagName(a);
        if (a == "--") {
            // go test itself would leave out everything after a "--": it is all go test's, as written.
            if (verbatimFrom) *verbatimFrom = goTest.size();
            goTest.insert(goTest.end(), args.begin() + static_cast<std::ptrdiff_t>(next + 1), args.end());
            break;
        }
        if (a == "-args" || a == "--args") {
            // go test ends its own flags here: the rest is the test binary's, whatever it looks like.
            if (verbatimFrom) *verbatimFrom = goTest.size();
            goTest.insert(goTest.end(), args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
            break;
        }
        // Both spellings reach the tool as "--json", which run's JSON-mode scan and the parser
        // both recognize.
        if (a == "--json" || a == "-json") {
            cli.push_back("--json");
        } else if (isWatch(a)) {
            cli.push_back(a);
        } else if (leading && (name == "h" || name == "help")) {
            cli.push_back(a);
        } else {
            goTest.push_back(a);
            // The tool's own --wasm flags stay in goTest for a later step to remove. "--compiler
            // tinygo" keeps its value word with it, while "--compiler=tinygo" is one word. "wasm"
            // never takes the next word. leading stays true only across these own flags.
            bool own = name == "wasm" || name == "compiler" || name == "time-limit";
            if (own && name != "wasm" && a.find('=') == std::string::npos && next + 1 < args.size())
                goTest.push_back(args[++next]);
            leading = leading && own;
        }
    }
    return {cli, goTest};
}

// {"help","module","test"} gives {"module","test"}. Otherwise, at each position a single-word help
// topic is preferred over a two-word one, and the first match wins.
std::vector<std::string> helpTarget(const std::vector<std::string>& positionals) {
    for (std::size_t i = 0; i < positionals.size(); i++) {
        if (positionals[i] == "help") return {positionals.begin() + static_cast<std::ptrdiff_t>(i + 1), positionals.end()};
        if (isHelpTopic(positionals[i])) return {positionals[i]};
        if (i + 1 < positionals.size() && isHelpTopic(positionals[i] + " " + positionals[i + 1]))
            return {positionals[i], positionals[i + 1]};
    }
    return {};
}

result versionResult() {
    json::value v = json::value::object();
    v.set("version", json::value::string(std::string(cliVersion)));
    v.set("abi", json::value::number(ABILevel));
    return {fmt::format("ostrel {}, module ABI level {}", cliVersion, ABILevel), v};
}

// A placeholder handler for commands without an implementation. Calling it throws an error naming
// the command.
handler notBuilt(std::string name) {
    return [name](invocation&) -> result { throw errorf("ostrel {} is not built yet", name); };
}

int run(const std::vector<std::string>& args, environment& env, const commandTable& table) {
    std::ostream& out = *env.out;
    std::ostream& err = *env.err;
    // "host" is special only as the sole argument. Its errors bypass report and always exit 1 as
    // plain text.
    if (args.size() == 1 && args[0] == "host") {
        try {
            table.host(env);
            return 0;
        } catch (const std::exception& e) {
            err << "ostrel host: " << e.what() << '\n';
            return 1;
        }
    }

    std::size_t goTestVerbatim = std::string::npos;
    auto [cliArgs, goTestArgs] = splitTestArguments(args, &goTestVerbatim);
    options opts;
    parseOutcome outcome;
    std::vector<std::string> positionals = parseArguments(cliArgs, opts, outcome);
    // The raw arguments are scanned too because parsing may stop before reaching --json: with
    // "--bogus --json" the parse error is still reported as JSON.
    bool jsonMode = opts.json || std::any_of(cliArgs.begin(), cliArgs.end(),
                                             [](const std::string& a) { return a == "--json" || a == "-json"; });

    try {
        std::string name;
        std::vector<std::string> rest;
        // Precedence is help, then parse error, then --version, then a missing command.
        if (outcome.help) {
            name = "help";
            rest = helpTarget(positionals);
        } else if (!outcome.error.empty()) {
            throw usageError("{}", outcome.error);
        } else if (opts.version) {
            name = "version";
        } else if (positionals.empty()) {
            throw usageError("no command");
        } else if (isCommandWord(positionals[0]) && positionals.size() > 1) {
            name = positionals[0] + " " + positionals[1];
            rest.assign(positionals.begin() + 2, positionals.end());
        } else {
            name = positionals[0];
            rest.assign(positionals.begin() + 1, positionals.end());
        }

        // Checked only for these two commands and only when the flag was given, so the default of
        // 0 is not rejected.
        if ((name == "client generate" || name == "server generate") && opts.wasSet("release-version") &&
            opts.releaseVersion <= 0)
            throw usageError("--release-version must be positive");

        invocation inv{name, rest, goTestArgs, opts, env, std::nullopt, goTestVerbatim};
        const command* cmd = table.find(name);
        // help, version and commands with needsSettings false skip config::resolve.
        bool noSettings = name == "help" || name == "version" || (cmd && !cmd->needsSettings);
        if (!noSettings) inv.settings = config::resolve(env, opts.address, opts.project, opts.environment);

        result res;
        if (name == "help") {
            res = commandHelp(join(rest));
        } else if (name == "version") {
            res = versionResult();
        } else {
            if (!cmd) throw usageError("unknown command {}", quote(join(positionals)));
            // A negative arity accepts any number of arguments. Otherwise the count must match
            // exactly.
            if (cmd->arity >= 0 && static_cast<int>(rest.size()) != cmd->arity) throw usageError("{}", cmd->arityMessage);
            res = cmd->run(inv);
        }

        // In JSON mode a result without a value falls back to its text.
        if (jsonMode && res.value) {
            writeJSON(out, *res.value);
        } else if (!res.text.empty()) {
            out << res.text << '\n';
            out.flush();
        }
        // A non-zero result code is returned before either notice runs. The release-note notice is
        // skipped in JSON mode and the update notice for "update".
        if (res.exitCode != 0) return res.exitCode;
        if (!jsonMode && table.notifyReleaseNotes) table.notifyReleaseNotes(env, inv, res);
        if (name != "update" && table.notifyUpdate) table.notifyUpdate(env, inv);
        return 0;
    } catch (const std::exception& e) {
        return report(out, err, jsonMode, asError(e));
    }
}

}  // namespace ostrel::cli
