/*
 * Checks and routes the project administration commands. projectCommand looks the command up for
 * its exact argument count, requires sign-in for project create and a selected project for every
 * other command, and refuses staging-only commands under any other environment, all before a
 * handler can send a request. It then wraps the inputs in an adminCall and routes on the command's
 * first word to one group handler. image, the one group not matched by name, goes to uploadImage.
 */
#include "service/admin.h"

#include <algorithm>
#include <map>

#include "base/failure.h"
#include "service/client.h"

namespace ostrel::service {

namespace {

// Every accepted command and its exact count of positional arguments; a command absent here is
// unknown.
const std::map<std::string, int, std::less<>> argumentCounts = {
    {"project create", 1},  {"project show", 0},     {"module list", 0},       {"module show", 1},
    {"module apply-sample", 2}, {"catalog list", 1}, {"catalog show", 1},      {"catalog rows", 1},
    {"catalog get-row", 2}, {"catalog add-row", 1},  {"catalog update-row", 2}, {"catalog delete-row", 2},
    {"catalog move-row", 2}, {"currency list", 0},   {"currency create", 0},   {"currency update", 1},
    {"currency delete", 1}, {"environment show", 0}, {"environment set-origins", 0}, {"release check", 0},
    {"release publish", 0}, {"release list", 0},     {"release show", 1},      {"image upload", 0},
};

const std::string_view changesDraft[] = {
    "module apply-sample", "catalog add-row", "catalog update-row", "catalog delete-row",
    "catalog move-row",    "currency create", "currency update",    "currency delete",
    "environment set-origins", "release publish", "image upload",
};

bool contains(const auto& list, std::string_view s) { return std::find(std::begin(list), std::end(list), s) != std::end(list); }

// A prefix test: rfind from position 0 can only match at the start, so every catalog command
// counts as reading the draft.
bool readsDraft(const std::string& command, const cli::options& opts) {
    return command.rfind("catalog ", 0) == 0 || command == "release check" ||
           (command == "module list" && opts.installed);
}

}  // namespace

std::string argumentSegment(const std::string& value, std::string_view what) {
    if (value.empty()) throw usageError("{} must not be empty", what);
    return escapeSegment(value);
}

cli::result projectCommand(const std::string& command, const std::vector<std::string>& args,
                           const config::settings& s, const cli::options& opts, environment& env) {
    auto count = argumentCounts.find(command);
    if (count == argumentCounts.end()) throw errorf("unknown administration command {}", quote(command));
    // For example, project show x has one argument where the table says 0.
    if (static_cast<int>(args.size()) != count->second)
        throw usageError("ostrel {} takes {} arguments; run ostrel help {}", command, count->second, command);
    if (command == "project create")
        s.signedIn();
    else
        s.withProject();
    // Catalog edits appear in both lists; this check runs first, so they report that they require
    // staging.
    if (contains(changesDraft, command) && s.environment != "staging")
        throw usageError("ostrel {} requires staging; select it with --env staging", command);
    if (readsDraft(command, opts) && s.environment != "staging")
        throw usageError("ostrel {} reads the draft; select --env staging", command);

    adminCall c{command, args, s, opts, env};
    // Every table key holds a space, so this is the word before it, e.g. catalog for catalog rows.
    std::string_view group = std::string_view(command).substr(0, command.find(' '));
    if (group == "project") return projectGroup(c);
    if (group == "module") return moduleGroup(c);
    if (group == "catalog") return catalogCommand(c);
    if (group == "currency") return currencyGroup(c);
    if (group == "environment") return environmentGroup(c);
    if (group == "release") return releaseGroup(c);
    return uploadImage(c);
}

}  // namespace ostrel::service
