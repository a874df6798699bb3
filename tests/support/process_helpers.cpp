/*
 * Finds the built tool and the go command, builds environments for test runs, and runs the tool as
 * a child process with its exit code, standard output and standard error captured.
 * moduleEnvironment starts from the current process's environment and overrides a few Go and tool
 * variables. cleanEnvironment starts empty and holds only PATH, a home directory, and config and
 * cache paths under that home.
 */
#include "support/process_helpers.h"

#include <cstdlib>

#include "base/environment.h"
#include "base/process.h"

namespace ostrel::testing {

std::string ostrelBinary() { return OSTREL_BINARY; }

std::string goCommand() {
    const char* path = std::getenv("PATH");
    return lookPath("go", path ? path : "");
}

std::map<std::string, std::string> moduleEnvironment(const std::filesystem::path& configDir) {
    std::map<std::string, std::string> env = environment::process().vars;
    // Pins the Go toolchain and drops GOFLAGS and OSTREL so the caller's settings can't change a
    // run. The cache sits beside the binary, so every test that uses this shares it.
    env["GOTOOLCHAIN"] = "go1.27.3";
    env.erase("GOFLAGS");
    env.erase("OSTREL");
    env["OSTREL_NO_UPDATE_CHECK"] = "1";
    env["XDG_CONFIG_HOME"] = configDir.string();
    env["XDG_CACHE_HOME"] = (std::filesystem::path(ostrelBinary()).parent_path() / "test-cache").string();
    return env;
}

std::map<std::string, std::string> cleanEnvironment(const std::filesystem::path& home) {
    std::map<std::string, std::string> env;
    if (const char* path = std::getenv("PATH")) env["PATH"] = path;
    env["HOME"] = home.string();
    env["XDG_CONFIG_HOME"] = (home / ".config").string();
    env["XDG_CACHE_HOME"] = (home / ".cache").string();
    env["OSTREL_NO_UPDATE_CHECK"] = "1";
    return env;
}

runOutput runOstrel(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                    const std::filesystem::path& dir, std::optional<std::string> input) {
    processSpec spec;
    spec.program = ostrelBinary();
    spec.args = args;
    spec.dir = dir.string();
    spec.env = env;
    // No input becomes an empty standard input rather than none.
    spec.input = input ? input : std::optional<std::string>(std::string());
    spec.out = outputSink::capture();
    spec.err = outputSink::capture();
    processResult r = runProcess(spec);
    return {r.exitCode, r.out, r.err};
}

}  // namespace ostrel::testing
