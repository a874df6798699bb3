// What a command handler receives and returns, and the table `run` dispatches through. The table is built
// by the app layer, which knows every command; this layer only knows how to call them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/environment.h"
#include "base/json.h"
#include "cli/flags.h"
#include "config/settings.h"

namespace ostrel::cli {

// A command's result: text for people, and the JSON value printed instead in JSON mode.
struct result {
    std::string text;
    std::optional<json::value> value;
    // The exit code after the result is printed: a report that found problems prints them and exits 1.
    int exitCode = 0;
};

struct invocation {
    std::string command;                 // one or two words
    std::vector<std::string> args;       // the positionals after the command words
    std::vector<std::string> goTestArgs; // `module test` flags for go test
    const options& opts;
    environment& env;
    std::optional<config::settings> settings;  // resolved unless the command resolves its own
    // Where the `module test` arguments written after "--" or from -args on begin in goTestArgs (npos for
    // none): they are go test's as written, never the tool's.
    std::size_t goTestVerbatim = std::string::npos;
};

using handler = std::function<result(invocation&)>;

// A flag that a command reads, with the values it takes when they are a fixed set.
struct flagUse {
    std::string name;
    std::vector<std::string> values;
};

struct command {
    std::string name;
    bool needsSettings = true;
    handler run;
    // When set: the exact number of arguments and the usage message for any other number.
    int arity = -1;
    std::string arityMessage;
    // What shell completion offers after the command words: the flags it reads (every flag is accepted
    // everywhere, these are the ones that do something), whether its arguments are directories, and the
    // fixed words its first argument takes.
    std::vector<flagUse> flags;
    bool directories = false;
    std::vector<std::string> words;
};

struct commandTable {
    std::vector<command> commands;
    // `ostrel host`: serves the test host protocol on the environment's streams.
    std::function<void(environment&)> host;
    // Called after a successful command on the error stream.
    std::function<void(environment&, const invocation&, const result&)> notifyReleaseNotes;
    std::function<void(environment&, const invocation&)> notifyUpdate;

    const command* find(std::string_view name) const;
    // Gives an existing entry its handler (layers register the commands they build).
    void set(std::string_view name, handler h);
};

}  // namespace ostrel::cli
