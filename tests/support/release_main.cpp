// The tool as a release build of version 1.9.0, for black-box tests of the notices and of `ostrel update`.
// It is the ordinary entry with two differences: this file's definition of the version takes the place of
// the build's (the linker then leaves base/version.cpp out), and OSTREL_TEST_RELEASE_SOURCE, when set,
// replaces the built-in release source so that the tests can point it at a loopback server.
#include <iostream>
#include <string>
#include <vector>

#include "app/commands.h"
#include "base/constants.h"

namespace ostrel {
const std::string_view cliVersion = "1.9.0";
}  // namespace ostrel

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    std::vector<std::string> args(argv + 1, argv + argc);
    ostrel::environment env = ostrel::environment::process();
    if (argc > 0) env.invokedAs = argv[0];
    if (std::string source = env.get("OSTREL_TEST_RELEASE_SOURCE"); !source.empty()) env.releaseSource = source;
    int code = ostrel::app::runTool(args, env);
    std::cout.flush();
    std::cerr.flush();
    return code;
}
