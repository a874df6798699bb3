// `ostrel doctor`: what the module commands would use on this machine and why, checked without changing
// anything and without downloading.
#pragma once

#include <string>
#include <vector>

#include "cli/command.h"
#include "module/toolchain.h"

namespace ostrel::module {

// One line of the report.
struct doctorCheck {
    std::string name;    // "ostrel", "cache", "go on PATH", "Go", "TinyGo", "wasm-opt", "SDK", "front end", ...
    std::string status;  // "ok", "missing", "will download", "will unpack", "will build" or "failed"
    std::string detail;
    std::string fix;     // what the user can do; empty when nothing needs doing
    // Whether `module test` or the default `module build` cannot run while this is missing.
    bool blocks = false;
};

struct doctorReport {
    std::vector<doctorCheck> checks;
    bool ready() const;
};

struct doctorRequest {
    std::string address, project, environment;  // the flags, as for every command
    bool online = false;                         // ask the service whether it answers
};

// Runs every check. `digests` is the table the pinned downloads would be checked against.
doctorReport diagnose(environment& env, const doctorRequest& request, const digestTable& digests = pinnedDigests());

// The report as text (one line per check and a closing line) and as one JSON object.
cli::result doctorResult(const doctorReport& report);

// `ostrel doctor [--online]`: exit 0 when `module test` and the default `module build` can run, else 1.
cli::result doctorCommand(cli::invocation& inv);

}  // namespace ostrel::module
