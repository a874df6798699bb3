// The fixture of black-box tests of the module commands: a temporary directory, the environment for Go
// modules, and the built tool run in a directory.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "support/process_helpers.h"

namespace ostrel::testing {

class moduleTest : public ::testing::Test {
protected:
    tempDir tmp;
    std::map<std::string, std::string> env;

    void SetUp() override {
        if (goCommand().empty()) GTEST_SKIP() << "go is not on PATH";
        env = moduleEnvironment(tmp / "config");
    }

    // A copy of the module directory in tmp, under its own name.
    std::filesystem::path copy(const std::filesystem::path& from) {
        std::filesystem::path to = tmp / from.filename();
        std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
        return to;
    }

    runOutput ostrel(const std::vector<std::string>& args, const std::filesystem::path& dir) {
        return runOstrel(args, env, dir);
    }
};

}  // namespace ostrel::testing
