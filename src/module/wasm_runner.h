// `ostrel module test --wasm`: the module's own tests run against its WebAssembly build. The tool builds
// the module as `module build` does and the carried runner (wasmrunner/, a Go program on wazero) with the
// module's Go; the SDK's harness in the test process then sends every call of a module function to one
// instance of the build, run by the runner, and answers its operations through the test host as natively.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "module/workspace.h"

namespace ostrel {
struct environment;
}

namespace ostrel::module {

struct wasmFlags {
    bool wasm = false;
    std::string compiler;
    std::string timeLimit;  // as given; empty when not
};

// Takes --wasm out of the arguments meant for go test and, only together with it, --compiler and
// --time-limit (their values next or after "="; compiler and timeLimit are those given before the command)
// and the module directory that directly follows these flags when none was given before them. Everything
// else stays for go test; nothing after -args, nor from verbatimFrom on (what was written after "--"), is
// looked at. A --time-limit without --wasm, or with an empty value, is a usage failure.
wasmFlags takeWasmFlags(std::vector<std::string>& goTestArguments, std::vector<std::string>& positionals,
                        const std::string& compiler, const std::string& timeLimit = {},
                        std::size_t verbatimFrom = std::string::npos);

// The time limit of a call under --wasm as the runner reads it (OSTREL_WASM_TIME_LIMIT): the flag's value,
// else the variable's, else 30s; a Go duration, 0 for none. Anything else is a usage failure naming where it
// came from. Empty when neither is given (the runner's own default).
std::string wasmTimeLimit(const std::string& flag, const environment& env);

// Builds the module with the compiler as `module build` does, builds the runner on first use and checks that
// the build exports handle (and warmup under TinyGo) and imports nothing but ostrel_v3 and WASI. Gives the
// variables through which the harness finds the build and the runner. A build that the runtime could not
// run fails here, before any test, with exit 7, "build_failed".
std::map<std::string, std::string> prepareWasmTest(environment& env, const std::string& directory,
                                                   const preparedModule& workspace, const std::string& compiler);

}  // namespace ostrel::module
