// One analysis start as `module generate` will make it, timed step by step: prepare the module directory,
// start the Go front end, parse the module's files, type-check them with a small glue, format the glue.
// Prints one line: "prepare <ms> start <ms> parse <ms> check <ms> format <ms> total <ms>".
// Usage: ostrel_frontend_bench MODULE_DIRECTORY
#include <chrono>
#include <cstdio>
#include <iostream>

#include "base/environment.h"
#include "base/failure.h"
#include "base/files.h"
#include "module/frontend.h"
#include "module/workspace.h"

using namespace ostrel;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: ostrel_frontend_bench MODULE_DIRECTORY\n";
        return 2;
    }
    try {
        environment env = environment::process();
        std::string dir = fs::absolute(argv[1]).string();
        using clock = std::chrono::steady_clock;
        auto t0 = clock::now();
        auto lap = [last = t0]() mutable {
            auto now = clock::now();
            double ms = std::chrono::duration<double, std::milli>(now - last).count();
            last = now;
            return ms;
        };
        module::preparedModule prepared = module::prepareModule(env, dir);
        double prepare = lap();
        auto front = module::frontEnd::start(env, dir, prepared.goRoot);
        double start = lap();
        std::vector<std::string> files;
        for (const auto& e : listDirectory(dir)) {
            std::string name = e.path().filename().string();
            if (e.is_directory() || name.size() < 3 || name.substr(name.size() - 3) != ".go") continue;
            if (name.ends_with("_test.go") || name == "ostrel_gen.go") continue;
            files.push_back(e.path().string());
        }
        auto syntax = front->parse(files);
        double parse = lap();
        std::string glue = "package " + syntax.at(0).packageName +
                           "\n\nimport \"ostrel.dev/sdk/ostrel\"\n\nvar ostrelLogger ostrel.Logger\n";
        auto facts = front->check(glue, "ostrel.dev/sdk/ostrel");
        double check = lap();
        front->format(glue);
        double format = lap();
        front.reset();
        double total = std::chrono::duration<double, std::milli>(clock::now() - t0).count();
        std::printf("prepare %.1f start %.1f parse %.1f check %.1f format %.1f total %.1f types %zu\n", prepare, start,
                    parse, check, format, total, facts.types.size());
    } catch (const std::exception& e) {
        std::cerr << "ostrel_frontend_bench: " << e.what() << "\n";
        return 1;
    }
}
