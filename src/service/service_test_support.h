// In-process runs of the service commands against the loopback test service: the real dispatcher with fake
// streams, a private home and working directory, a fixed clock and a sleep that only advances it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/files.h"
#include "base/os/files.h"
#include "base/json.h"
#include "cli/run.h"
#include "config/settings.h"
#include "service/client.h"
#include "service/commands.h"
#include "service/test_service.h"

namespace ostrel::service::testsupport {

namespace fs = std::filesystem;

// One in-process run: the exit code and everything written to stdout and stderr. json() parses
// stdout as JSON.
struct toolRun {
    int exit = 0;
    std::string out, err;
    json::value json() const { return json::parse(out); }
};

// Registers every service command name as a notBuilt placeholder with arity -1, then hands the
// table to addCommands.
inline cli::commandTable serviceTable() {
    cli::commandTable t;
    for (const char* name :
         {"login", "logout", "whoami", "logs", "project list", "project use", "agent init", "project create",
          "project show", "module list", "module show", "module apply-sample", "catalog list", "catalog show",
          "catalog rows", "catalog get-row", "catalog add-row", "catalog update-row", "catalog delete-row",
          "catalog move-row", "currency list", "currency create", "currency update", "currency delete",
          "environment show", "environment set-origins", "release check", "release publish", "release list",
          "release show", "image upload"})
        t.commands.push_back(cli::command{name, true, cli::notBuilt(name), -1, {}, {}, false, {}});
    // Index 5 is "project use" in the list above. Reordering the names breaks this arity and
    // message.
    t.commands[5].arity = 1;
    t.commands[5].arityMessage = "ostrel project use takes the name or the id of one project";
    addCommands(t);
    return t;
}

class serviceTest : public ::testing::Test {
protected:
    // Each test gets a fresh unique temporary root with work and home directories, and its own
    // running loopback service.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "ostrel-service-test-XXXXXX").string();
        ASSERT_EQ(os::makeUniqueDirectory(pattern), 0);
        root = pattern;
        work = root / "work";
        fs::create_directories(work);
        fs::create_directories(root / "home");
        service.start();
        // The clock starts at a fixed 1,800,000,000 seconds after the epoch, so times in output
        // are reproducible.
        now = clock_time(std::chrono::seconds(1800000000));
    }
    void TearDown() override {
        // Open client connections are closed before the service stops. Removal errors are ignored
        // through the error_code overload.
        closeConnections();
        service.stop();
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    environment makeEnv(std::istream& in, std::ostream& out, std::ostream& err) {
        environment env;
        env.in = &in;
        env.out = &out;
        env.err = &err;
        env.vars = {{"HOME", (root / "home").string()}, {"XDG_CONFIG_HOME", (root / "config").string()},
                    {"PATH", "/usr/bin:/bin"}};
        // Test-set vars are applied after the defaults, so a test can override HOME,
        // XDG_CONFIG_HOME or PATH.
        for (const auto& [k, v] : vars) env.vars[k] = v;
        env.cwd = work.string();
        env.hostname = "testhost";
        env.platform = "linux";
        env.defaultAddress = service.address();
        env.now = [this] { return now; };
        // Each sleep returns at once. It records the requested duration, advances the fake clock
        // by it, then runs the onSleep hook, so retry waits cost no real time.
        env.sleep = [this](std::chrono::milliseconds d) {
            sleeps.push_back(d);
            now += d;
            if (onSleep) onSleep();
        };
        return env;
    }

    toolRun run(std::vector<std::string> args, const std::string& input = "") {
        // The table is built once per process and shared by every run in every test.
        static const cli::commandTable table = serviceTable();
        std::istringstream in(input);
        std::ostringstream out, err;
        environment env = makeEnv(in, out, err);
        toolRun r;
        r.exit = cli::run(args, env, table);
        r.out = out.str();
        r.err = err.str();
        return r;
    }

    // Keeps the seeded token for the service's address, as a finished login would.
    void signIn() {
        // Writes the credentials file directly, keyed by the service's address, without running
        // login against the service.
        std::istringstream in;
        std::ostringstream out, err;
        environment env = makeEnv(in, out, err);
        config::credentials creds;
        creds[service.address()] = {testing::testService::operatorEmail, testing::testService::seededTokenID,
                                    testing::testService::seededToken};
        config::writeCredentials(env, creds);
    }

    void useProject(const std::string& project = testing::testService::seededProject, const std::string& env = "staging") {
        // Writes ostrel.json in the working directory the runs use. The values are inserted
        // without JSON escaping, so they must contain no quotes or backslashes.
        std::ofstream(work / "ostrel.json") << "{\"address\": \"" << service.address() << "\", \"project\": \"" << project
                                             << "\", \"environment\": \"" << env << "\"}\n";
    }

    std::string writeFile(const std::string& name, const std::string& data) {
        // Files go under root, not work. They are written in binary so the bytes stay exactly as
        // given, and the full path is returned for use as an argument.
        fs::path p = root / name;
        std::ofstream(p, std::ios::binary) << data;
        return p.string();
    }

    config::credentials credentials() {
        std::istringstream in;
        std::ostringstream out, err;
        environment env = makeEnv(in, out, err);
        // Reads through the same environment layout, so it sees what signIn or a login run stored.
        return config::readCredentials(env);
    }

    std::string projectPath(const std::string& project = testing::testService::seededProject) {
        return "/content/v1/projects/" + project;
    }

    testing::testService service;
    fs::path root, work;
    // Extra environment variables for later runs, overriding the defaults in makeEnv.
    std::map<std::string, std::string> vars;
    clock_time now;
    // Every duration passed to sleep, in call order.
    std::vector<std::chrono::milliseconds> sleeps;
    // Runs after each fake sleep has advanced the clock, for example to change the service's state
    // in the middle of a wait.
    std::function<void()> onSleep;
};

}  // namespace ostrel::service::testsupport
