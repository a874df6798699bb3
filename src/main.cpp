/*
 * Hands the arguments after the program name, the process environment and the invoked name to
 * runTool, flushes both streams, and exits with its code.
 */
#include <iostream>
#include <string>
#include <vector>

#include "app/commands.h"

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    std::vector<std::string> args(argv + 1, argv + argc);
    ostrel::environment env = ostrel::environment::process();
    if (argc > 0) env.invokedAs = argv[0];
    int code = ostrel::app::runTool(args, env);
    std::cout.flush();
    std::cerr.flush();
    return code;
}
