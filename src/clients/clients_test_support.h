// In-process runs of client generate and server generate against the loopback test service, the release
// fixtures, and the outside checkers of generated code (tsc, go, tree-sitter's C# grammar).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/files.h"
#include "base/environment.h"
#include "base/json.h"
#include "base/process.h"
#include "base/testing/temp_dir.h"
#include "cli/run.h"
#include "clients/commands.h"
#include "config/settings.h"
#include "service/client.h"
#include "service/test_service.h"

namespace ostrel::clients::testsupport {

namespace fs = std::filesystem;

struct toolRun {
    int exit = 0;
    std::string out, err;
    json::value json() const { return json::parse(out); }
};

inline cli::commandTable clientsTable() {
    cli::commandTable t;
    for (const char* name : {"client generate", "server generate"})
        t.commands.push_back(cli::command{name, true, cli::notBuilt(name), -1, {}});
    addCommands(t);
    return t;
}

inline std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline fs::path sourceDir() { return fs::path(OSTREL_SOURCE_DIR); }

// The modules of a release fixture under tests/fixtures/releases.
inline std::string releaseFixture(const std::string& name) {
    return readText(sourceDir() / "tests" / "fixtures" / "releases" / (name + ".json"));
}

// A release module from a slug and its functions (and types) as JSON text.
inline std::string moduleJSON(const std::string& slug, const std::string& functions, const std::string& types = "{}",
                              const std::string& version = "1.0.0") {
    return R"({"slug": ")" + slug + R"(", "version": ")" + version + R"(", "manifest": {"types": )" + types +
           R"(, "functions": )" + functions + "}}";
}

class clientsTest : public ::testing::Test {
protected:
    void SetUp() override {
        service.start();
        work = dir / "work";
        fs::create_directories(work);
        fs::create_directories(dir / "home");
    }
    void TearDown() override {
        service::closeConnections();
        service.stop();
    }

    environment makeEnv(std::istream& in, std::ostream& out, std::ostream& err) {
        environment env;
        env.in = &in;
        env.out = &out;
        env.err = &err;
        env.vars = {{"HOME", (dir / "home").string()}, {"XDG_CONFIG_HOME", (dir / "config").string()},
                    {"PATH", getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"}};
        for (const auto& [k, v] : vars) env.vars[k] = v;
        env.cwd = work.string();
        env.platform = "linux";
        env.defaultAddress = service.address();
        return env;
    }

    toolRun run(std::vector<std::string> args) {
        static const cli::commandTable table = clientsTable();
        std::istringstream in;
        std::ostringstream out, err;
        environment env = makeEnv(in, out, err);
        toolRun r;
        r.exit = cli::run(args, env, table);
        r.out = out.str();
        r.err = err.str();
        return r;
    }

    // Signed in with the seeded token, the seeded project selected in staging.
    void useProject(const std::string& environmentName = "staging") {
        std::istringstream in;
        std::ostringstream out, err;
        environment env = makeEnv(in, out, err);
        config::credentials creds;
        creds[service.address()] = {testing::testService::operatorEmail, testing::testService::seededTokenID,
                                    testing::testService::seededToken};
        config::writeCredentials(env, creds);
        std::ofstream(work / "ostrel.json") << "{\"address\": \"" << service.address() << "\", \"project\": \""
                                             << testing::testService::seededProject << "\", \"environment\": \""
                                             << environmentName << "\"}\n";
    }

    std::int64_t publish(const std::string& modulesJSON, const std::string& environmentName = "staging") {
        return service.addRelease(testing::testService::seededProject, environmentName, modulesJSON);
    }

    std::string releasesPath(const std::string& environmentName = "staging") {
        return std::string("/content/v1/projects/") + testing::testService::seededProject + "/environments/" +
               environmentName + "/releases";
    }

    testing::tempDir dir;
    testing::testService service;
    fs::path work;
    std::map<std::string, std::string> vars;
};

// The outside checkers: a command line run in a directory, with its combined output for the failure message.
struct checkRun {
    int exit = 0;
    std::string output;
};

inline checkRun runChecker(const std::string& program, const std::vector<std::string>& args, const fs::path& directory,
                           std::map<std::string, std::string> extraEnv = {}) {
    processSpec spec;
    spec.program = program;
    spec.args = args;
    spec.dir = directory.string();
    spec.env = environment::process().vars;
    for (const auto& [k, v] : extraEnv) spec.env[k] = v;
    spec.nullInput = true;
    spec.out = outputSink::capture();
    spec.err = outputSink::capture();
    processResult r = runProcess(spec);
    return {r.exitCode, r.out + r.err};
}

// tests/npm/node_modules, installed from the pinned lock the first time a test needs it.
inline fs::path npmTools() {
    static const fs::path modules = [] {
        fs::path npm = sourceDir() / "tests" / "npm";
        checkRun r = runChecker((npm / "install").string(), {}, npm);
        if (r.exit != 0) throw std::runtime_error("tests/npm/install failed:\n" + r.output);
        return npm / "node_modules";
    }();
    return modules;
}

}  // namespace ostrel::clients::testsupport
