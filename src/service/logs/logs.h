// ostrel logs: the last calls of an environment, oldest first, and with --follow every new call.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/environment.h"
#include "cli/command.h"
#include "config/settings.h"

namespace ostrel::service {

struct logsOptions {
    bool json = false;
    std::string module, function, player;
    bool errors = false;
    std::string since;
    bool follow = false;
    std::string gameAddress;
};

struct loggedCall {
    std::string at;  // RFC 3339
    std::string source, module, function, player, outcome, code;
    std::int64_t ms = 0;
    std::int64_t release = 0;
    std::vector<std::pair<std::string, std::string>> log;  // level, message
};

cli::result logs(const logsOptions& o, std::ostream& out, const config::settings& s, environment& env);

// One call: its JSON as received (JSON mode) or formatCall.
void printCall(std::ostream& out, std::string_view raw, bool json);
std::string formatCall(const loggedCall& c);

// The elements of the array member `key` of a JSON object, each as the exact text it was received as.
std::vector<std::string_view> rawArrayMember(std::string_view object, std::string_view key);

}  // namespace ostrel::service
