// The fixture of black-box tests of the module commands that talk to the service: a temporary directory
// whose ostrel.json names the test service (run as its own process) and a project in staging, a token,
// and the environment for Go modules.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "support/process_helpers.h"
#include "support/test_service_process.h"

namespace ostrel::testing {

class serviceModuleTest : public ::testing::Test {
protected:
    tempDir tmp;
    std::optional<serviceProcess> service;
    std::map<std::string, std::string> env;

    void SetUp() override {
        if (goCommand().empty()) GTEST_SKIP() << "go is not on PATH";
        service.emplace();
        env = moduleEnvironment(tmp / "config");
        env["OSTREL_TOKEN"] = "test-token";
        // Every module directory below finds the project file here.
        std::ofstream(tmp / "ostrel.json") << nlohmann::json{{"address", service->address()},
                                                             {"project", "prj_demo"},
                                                             {"environment", "staging"}}
                                                  .dump();
    }

    runOutput ostrel(const std::vector<std::string>& args, const std::filesystem::path& dir) {
        return runOstrel(args, env, dir);
    }
};

}  // namespace ostrel::testing
