#include "module/wasm_runner.h"

#include <algorithm>
#include <filesystem>

#include "base/environment.h"
#include "base/failure.h"
#include "base/process.h"
#include "module/commands.h"
#include "module/frontend.h"
#include "service/logs/times.h"
#include "base/os/path_text.h"

namespace fs = std::filesystem;

namespace ostrel::module {

namespace {

// The value of a flag named name ("wasm", "compiler") given as -name or --name, with "=value" or without.
bool isFlag(const std::string& argument, std::string_view name, std::string* value = nullptr) {
    std::string_view a = argument;
    if (a.starts_with("--"))
        a.remove_prefix(2);
    else if (a.starts_with("-"))
        a.remove_prefix(1);
    else
        return false;
    if (!a.starts_with(name)) return false;
    a.remove_prefix(name.size());
    if (a.empty()) return true;
    if (a[0] != '=' || !value) return false;
    *value = std::string(a.substr(1));
    return true;
}

bool endsFlags(const std::string& argument) { return argument == "-args" || argument == "--args"; }

}  // namespace

wasmFlags takeWasmFlags(std::vector<std::string>& goTestArguments, std::vector<std::string>& positionals,
                        const std::string& compiler, const std::string& timeLimit, std::size_t verbatimFrom) {
    wasmFlags flags{false, compiler, timeLimit};
    bool limited = !timeLimit.empty();
    // Nothing after -args (the test binary's) or written after "--" (go test's as written) is the tool's.
    std::size_t own = std::min(verbatimFrom, goTestArguments.size());
    for (std::size_t i = 0; i < own; i++)
        if (endsFlags(goTestArguments[i])) own = i;
    for (std::size_t i = 0; i < own; i++) {
        const std::string& argument = goTestArguments[i];
        if (isFlag(argument, "wasm")) flags.wasm = true;
        std::string value;
        if (isFlag(argument, "time-limit", &value)) limited = true;
    }
    // go test would take it for a flag of its own and fail on it.
    if (!flags.wasm && limited) throw usageError("--time-limit limits the calls of module test --wasm");
    if (!flags.wasm) return flags;

    std::vector<std::string> rest;
    bool leading = true;
    for (std::size_t i = 0; i < goTestArguments.size(); i++) {
        const std::string& argument = goTestArguments[i];
        if (i >= own) {
            rest.push_back(argument);
            continue;
        }
        std::string value;
        if (isFlag(argument, "wasm")) continue;
        bool compilerFlag = isFlag(argument, "compiler", &value);
        if (compilerFlag || isFlag(argument, "time-limit", &value)) {
            std::string_view name = compilerFlag ? "compiler" : "time-limit";
            if (argument.find('=') == std::string::npos) {
                if (i + 1 == goTestArguments.size()) throw usageError("flag needs an argument: -{}", name);
                value = goTestArguments[++i];
            }
            // An empty limit is no duration: it would silently stand for the variable or the default.
            if (!compilerFlag && value.empty())
                throw usageError("--time-limit {}: want a duration such as 30s or 2m, or 0 for no limit", quote(value));
            (compilerFlag ? flags.compiler : flags.timeLimit) = value;
            continue;
        }
        // `module test --wasm --compiler go <directory> <go test arguments>`
        if (leading && positionals.empty() && !argument.empty() && argument[0] != '-') {
            positionals.push_back(argument);
            leading = false;
            continue;
        }
        leading = false;
        rest.push_back(argument);
    }
    goTestArguments = std::move(rest);
    return flags;
}

std::string wasmTimeLimit(const std::string& flag, const environment& env) {
    const std::string variable = "OSTREL_WASM_TIME_LIMIT";
    std::string text = flag.empty() ? env.get(variable) : flag;
    if (text.empty()) return {};
    auto nanoseconds = service::parseDuration(text);
    if (!nanoseconds || *nanoseconds < 0)
        throw usageError("{} {}: want a duration such as 30s or 2m, or 0 for no limit",
                         flag.empty() ? variable : "--time-limit", quote(text));
    // Go's own spelling of a duration, which the runner reads back exactly.
    return std::to_string(*nanoseconds) + "ns";
}

std::map<std::string, std::string> prepareWasmTest(environment& env, const std::string& directory,
                                                   const preparedModule& workspace, const std::string& compiler) {
    // A test run never accepts a break of the released contract, as without --wasm.
    buildModule(env, directory, workspace, false, compiler);
    const std::string wasm = os::utf8Text(os::pathFromUtf8(directory).filename()) + ".wasm";

    std::string runner;
    try {
        std::string goExe = os::utf8Text(os::pathFromUtf8(workspace.goRoot) / "bin" / "go");
        runner = carriedProgramExecutable(env, env.cacheDirectory(), goExe, goVersionOf(env, workspace.goRoot, goExe),
                                          carriedUnder("wasmrunner/"), {"wasmrunner", "the WebAssembly runner"});
    } catch (const std::exception& e) {
        throw classify(asError(e), 7, "build_failed");
    }
    // The runner keeps its compiled modules beside itself: wazero keys them on the module's bytes, its own
    // version and the processor.
    const std::string compiled = os::utf8Text(os::pathFromUtf8(runner).parent_path() / "compiled");

    processSpec spec;
    spec.program = runner;
    spec.args = {"check"};
    if (compiler == "tinygo") spec.args.push_back("-warmup");
    spec.args.push_back(wasm);
    spec.dir = directory;
    spec.env = env.vars;
    spec.env["OSTREL_WASM_CACHE"] = compiled;
    spec.nullInput = true;
    spec.out = outputSink::capture();
    spec.err = outputSink::capture();
    processResult r;
    try {
        r = runProcess(spec);
    } catch (const std::exception& e) {
        throw classify(errorf("run the WebAssembly runner: {}", e.what()), 7, "build_failed");
    }
    if (r.exitCode != 0) {
        std::string why = r.err;
        while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
        if (why.empty()) why = fmt::format("the WebAssembly runner: exit status {}", r.exitCode);
        throw classify(error(why), 7, "build_failed");
    }
    return {{"OSTREL_WASM", os::utf8Text(os::pathFromUtf8(directory) / os::pathFromUtf8(wasm))},
            {"OSTREL_WASM_RUNNER", runner},
            {"OSTREL_WASM_CACHE", compiled}};
}

}  // namespace ostrel::module
