// The command frame seen from outside: the real binary, its exit codes and its two output streams.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testing/temp_dir.h"
#include "support/process_helpers.h"

namespace ostrel::testing {
namespace fs = std::filesystem;
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test gets a fresh temporary directory and a home below it, so a run sees only what the test
// itself puts there.
class CliTest : public ::testing::Test {
protected:
    tempDir dir;
    // Tests change this map in place (PATH, OSTREL_TOKEN), and every later call of run() passes
    // the changed map.
    std::map<std::string, std::string> env = cleanEnvironment(dir / "home");
    // Runs the built binary with the temporary directory as its working directory and returns its
    // exit code, stdout and stderr.
    runOutput run(const std::vector<std::string>& args) { return runOstrel(args, env, dir.path()); }
};

// The version line is compared whole and stderr must stay empty; help is checked only by its
// opening and one line of its text.
TEST_F(CliTest, VersionAndHelp) {
    auto v = run({"version"});
    EXPECT_EQ(v.code, 0);
    EXPECT_EQ(v.out, "ostrel dev, module ABI level 16\n");
    EXPECT_EQ(v.err, "");

    auto help = run({"help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_THAT(help.out, StartsWith("usage:\n  ostrel login"));
    EXPECT_THAT(help.out, HasSubstr("7 build failed\n"));
}

// Usage errors exit 2. Without --json the message goes to stderr, prefixed "ostrel: " and mostly
// followed by usage, and stdout stays empty. With --json the error is one JSON object on stdout
// and stderr stays empty.
TEST_F(CliTest, ExitCodesAndStreams) {
    struct {
        std::vector<std::string> args;
        int code;
        std::string out;
        std::string errStart;
    } cases[] = {
        {{}, 2, "", "ostrel: no command\nusage:\n"},
        {{"--json"}, 2, "{\"error\":{\"code\":\"usage\",\"message\":\"no command\"}}\n", ""},
        {{"module"}, 2, "", "ostrel: unknown command \"module\"\nusage:"},
        {{"client", "generate"}, 2, "", "ostrel: --output is required\nusage:"},
        {{"module", "install"}, 2, "", "ostrel: ostrel module install takes one module, <slug> or <slug>@<version>\n"},
        {{"doctor", "now"}, 2, "", "ostrel: ostrel doctor takes no arguments\nusage:"},
        {{"--json", "module", "new"}, 2, "{\"error\":{\"code\":\"usage\",\"message\":\"ostrel module new takes the name of one module\"}}\n", ""},
    };
    for (const auto& c : cases) {
        auto r = run(c.args);
        // Printing stderr on a mismatch shows what the binary complained about.
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_THAT(r.err, StartsWith(c.errStart));
        // StartsWith("") matches any text, so an empty expected prefix needs this exact check to
        // prove stderr is empty.
        if (c.errStart.empty()) {
            EXPECT_EQ(r.err, "");
        }
    }
}

TEST_F(CliTest, DoctorExitsOneWhileTheDefaultBuildCannotRun) {
    // Only stand-ins on PATH: a suitable go, and TinyGo and wasm-opt only in the second round.
    fs::path bin = dir / "bin";
    fs::create_directories(bin);
    // The file must be executable (0755), or the binary cannot run it through the PATH lookup.
    auto script = [&](const std::string& name, const std::string& body) {
        std::ofstream(bin / name) << "#!/bin/sh\n" << body;
        fs::permissions(bin / name, fs::perms(0755));
    };
    script("go", "echo go1.27.1; echo /go/root; echo /go/modcache\n");
    // PATH is replaced rather than extended, so only the scripts in bin can be found, and TinyGo
    // is reported missing.
    env["PATH"] = bin.string();

    auto r = run({"doctor", "--json"});
    EXPECT_EQ(r.code, 1) << r.err;
    // With --json, the first check listed is ostrel itself and "ready" is false, matching exit
    // code 1.
    EXPECT_THAT(r.out, StartsWith("{\"ready\":false,\"checks\":[{\"name\":\"ostrel\",\"status\":\"ok\""));
    EXPECT_THAT(r.out, HasSubstr("{\"name\":\"TinyGo\",\"status\":\"missing\",\"detail\":\"no tinygo on PATH, and no "
                                 "pinned SHA-256 for tinygo0.42.0.linux-"));
    EXPECT_EQ(r.err, "");

    // Once tinygo and wasm-opt are also on PATH, every check passes and doctor exits 0 with a text
    // report.
    script("tinygo", "echo tinygo version 0.42.0\n");
    script("wasm-opt", "echo wasm-opt version 133\n");
    r = run({"doctor"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("\nok            Go: go1.27.1, the go on PATH\n"));
    EXPECT_THAT(r.out, HasSubstr("\nready: module test and module build can run\n"));
    // Doctor only inspects: it must not create the cache directory under home.
    EXPECT_FALSE(fs::exists(dir / "home/.cache/ostrel"));  // it changed nothing

    auto help = run({"help", "doctor"});
    EXPECT_EQ(help.code, 0);
    EXPECT_THAT(help.out, StartsWith("ostrel doctor [--online] "));
    EXPECT_THAT(help.out, HasSubstr("\n\nCheck which Go, TinyGo and wasm-opt the module commands would use and why"));
}

// A credentials file holding a JSON array instead of an object stops whoami with exit 1 and the
// decode error, prefixed by the file's path. Help for the same command still succeeds.
TEST_F(CliTest, MalformedCredentialsStopServiceCommandsButNotHelp) {
    std::filesystem::create_directories(dir / "home/.config/ostrel");
    std::ofstream(dir / "home/.config/ostrel/credentials.json") << "[]";
    auto r = run({"whoami"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "ostrel: " + (dir / "home/.config/ostrel/credentials.json").string() +
                         ": json: cannot unmarshal array into Go value of type map[string]main.credential\n");
    EXPECT_EQ(run({"help", "whoami"}).code, 0);
    // Even with a token in the environment, its value must never appear in stderr.
    env["OSTREL_TOKEN"] = "secret-token";
    r = run({"whoami"});
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("secret-token")));
}

}  // namespace
}  // namespace ostrel::testing
