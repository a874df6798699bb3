// The command frame seen from outside: the real binary, its exit codes and its two output streams.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/temp_dir.h"
#include "support/process_helpers.h"

namespace ostrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class CliTest : public ::testing::Test {
protected:
    tempDir dir;
    std::map<std::string, std::string> env = cleanEnvironment(dir / "home");
    runOutput run(const std::vector<std::string>& args) { return runOstrel(args, env, dir.path()); }
};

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
        {{"--json", "module", "new"}, 2, "{\"error\":{\"code\":\"usage\",\"message\":\"ostrel module new takes the name of one module\"}}\n", ""},
    };
    for (const auto& c : cases) {
        auto r = run(c.args);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_THAT(r.err, StartsWith(c.errStart));
        if (c.errStart.empty()) {
            EXPECT_EQ(r.err, "");
        }
    }
}

TEST_F(CliTest, MalformedCredentialsStopServiceCommandsButNotHelp) {
    std::filesystem::create_directories(dir / "home/.config/ostrel");
    std::ofstream(dir / "home/.config/ostrel/credentials.json") << "[]";
    auto r = run({"whoami"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "ostrel: " + (dir / "home/.config/ostrel/credentials.json").string() +
                         ": json: cannot unmarshal array into Go value of type map[string]main.credential\n");
    EXPECT_EQ(run({"help", "whoami"}).code, 0);
    env["OSTREL_TOKEN"] = "secret-token";
    r = run({"whoami"});
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("secret-token")));
}

}  // namespace
}  // namespace ostrel::testing
