// The environment of a test that runs the real Go: this process's variables with the pinned toolchain,
// and the tool's cache (XDG_CACHE_HOME) in a directory of the test's own. The go command keeps its usual
// build and module caches, so that a test does not rebuild the standard library.
#pragma once

#include <cstdlib>
#include <sstream>
#include <string>

#include "base/environment.h"
#include "base/process.h"


namespace ostrel::testing {

inline std::map<std::string, std::string> processVariables() {
    return environment::process().vars;
}

// The go command's own build cache, asked once before the test moves XDG_CACHE_HOME.
inline const std::string& goBuildCache() {
    static const std::string cache = [] {
        processSpec spec;
        spec.program = "go";
        spec.args = {"env", "GOCACHE"};
        spec.env = processVariables();
        spec.env["GOTOOLCHAIN"] = "go1.27.3";
        spec.nullInput = true;
        spec.out = outputSink::capture();
        spec.err = outputSink::capture();
        std::string out = runProcess(spec).out;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }();
    return cache;
}

inline environment goEnvironment(const std::string& cacheHome, std::ostream& err) {
    environment env;
    env.vars = processVariables();
    env.vars["GOTOOLCHAIN"] = "go1.27.3";
    // -mod=mod (which scripts/test sets for the SDK's own checks) is refused in workspace mode.
    env.vars.erase("GOFLAGS");
    env.vars["GOCACHE"] = goBuildCache();
    env.vars["XDG_CACHE_HOME"] = cacheHome;
    env.platform = "linux";
    env.err = &err;
    env.out = &err;
    return env;
}

}  // namespace ostrel::testing
