// Running the built ostrel binary from black-box tests.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::testing {

struct runOutput {
    int code = 0;
    std::string out, err;
};

// The path of the ostrel binary under test.
std::string ostrelBinary();

// The go command on this process's PATH; empty when there is none (tests that need Go skip then).
std::string goCommand();

// A clean environment for the tool: PATH of this process, HOME (and the user directories) inside home,
// and none of the tool's own variables.
std::map<std::string, std::string> cleanEnvironment(const std::filesystem::path& home);

// This process's environment, prepared for running the tool on Go modules: the pinned Go toolchain, no
// GOFLAGS (the go command refuses -mod flags in workspace mode, and scripts/test sets one for the SDK's own
// checks), no OSTREL, no update check, the configuration in configDir, and a tool cache shared by the tests
// of one build so that the Go front end is built once.
std::map<std::string, std::string> moduleEnvironment(const std::filesystem::path& configDir);

// Runs the binary with the arguments in dir, with the given environment and standard input.
runOutput runOstrel(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                    const std::filesystem::path& dir, std::optional<std::string> input = std::nullopt);

}  // namespace ostrel::testing
