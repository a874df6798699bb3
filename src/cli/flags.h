// The one global flag set of the tool and its Go-style parser: one or two dashes, values after "=" or as
// the next argument, booleans never taking the next argument, and Go's five parse messages.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::cli {

struct options {
    bool json = false;
    bool version = false;
    bool allowBreaking = false;
    bool check = false;
    bool shared = false;
    bool release = false;
    std::string compiler = "tinygo";
    std::string address;
    std::string project;
    std::string environment;  // --environment and --env
    std::string lang;
    std::string output;
    std::string gameAddress;
    std::string namespaceName = "Game";
    std::string package;
    std::string module;
    std::string function;
    std::string player;
    bool errors = false;
    std::string since;
    bool follow = false;
    bool noBrowser = false;
    std::string file;
    std::int64_t limit = 50;
    std::string cursor;
    std::string key;
    bool installed = false;
    bool online = false;
    std::string description;
    std::string dayStart;
    std::int64_t expectedVersion = -1;
    std::int64_t expectedRevision = -1;
    std::int64_t releaseVersion = 0;
    std::string after;
    std::string note;
    bool watch = false;  // module test: run again on every change
    std::string timeLimit;  // module test --wasm: the longest a call of a module function may run

    // Names of the flags set on the command line, in order (an alias is recorded under its own name).
    std::vector<std::string> set;
    bool wasSet(std::string_view name) const;
};

// How a parse ended.
struct parseOutcome {
    bool help = false;      // -h, -help, --h or --help was given
    std::string error;      // the usage message of a failed parse; empty on success
    bool failed() const { return help || !error.empty(); }
};

// Parses flags from the start of args into opts, stopping at the first argument that is not a flag.
// Returns how many arguments were consumed.
std::size_t parseFlags(const std::vector<std::string>& args, std::size_t start, options& opts, parseOutcome& outcome);

// Flags may stand before, between and after positionals; everything after the first "--" is positional.
std::vector<std::string> parseArguments(const std::vector<std::string>& args, options& opts, parseOutcome& outcome);

// The names of the flags in the order they are defined (`--env` last), and whether a flag takes a value
// (false for booleans and for names that are no flag).
std::vector<std::string_view> flagNames();
bool flagTakesValue(std::string_view name);

// Go's strconv.ParseInt(s, 0, 64) and ParseBool; the error text is "parse error" or "value out of range".
bool parseInt64(std::string_view s, std::int64_t& out, std::string& err);
bool parseBool(std::string_view s, bool& out);

}  // namespace ostrel::cli
