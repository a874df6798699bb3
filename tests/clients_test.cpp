// client generate and server generate through the built binary against the test service process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/testing/temp_dir.h"
#include "support/process_helpers.h"
#include "support/test_service_process.h"

namespace ostrel::testing {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;

// An unopenable file yields an empty string, so a missing output shows up as a failed match rather
// than an exception.
std::string readAll(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The release holds one module with a query, items, and a mutation, grant, marked "server". The
// client output must expose Items and omit Grant, while the server output must include grant.
TEST(ClientsCommands, GenerateFromTheNewestRelease) {
    tempDir dir;
    serviceProcess service;
    auto env = cleanEnvironment(dir / "home");
    env["OSTREL_TOKEN"] = "test-token";
    std::filesystem::create_directories(dir / "game");
    json modules = json::parse(R"([{"slug": "inventory", "version": "1.0.0", "manifest": {
        "types": {"Item": {"type": "object", "properties": {"id": {"type": "string"}}, "required": ["id"]}},
        "functions": {"items": {"kind": "query", "result": {"type": "array", "items": {"$ref": "#/types/Item"}}},
                      "grant": {"kind": "mutation", "server": true}}}}])");
    // The release number returned here must reappear in both the JSON and the text summaries.
    std::int64_t release = service.addRelease("prj_demo", "staging", modules);
    std::vector<std::string> common{"--address", service.address(), "--project", "prj_demo"};

    // The address and project flags are appended after each command's own arguments. The working
    // directory is game, so relative --output paths land below it.
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.end(), common.begin(), common.end());
        return runOstrel(args, env, dir / "game");
    };
    auto game = run({"client", "generate", "--lang", "csharp", "--output", "Client/Game.cs", "--json"});
    ASSERT_EQ(game.code, 0) << game.err;
    // With --json, stdout is exactly one object naming the output path, the environment and the
    // release.
    EXPECT_EQ(json::parse(game.out), (json{{"output", "Client/Game.cs"}, {"environment", "staging"}, {"release", release}}));
    std::string cs = readAll(dir / "game" / "Client" / "Game.cs");
    EXPECT_THAT(cs, HasSubstr("public async global::System.Threading.Tasks.Task<global::System.Collections.Generic.List<global::Game.Inventory.Item>> Items("));
    EXPECT_THAT(cs, ::testing::Not(HasSubstr("Grant(")));

    auto server = run({"server", "generate", "--lang", "ts", "--output", "server.ts"});
    ASSERT_EQ(server.code, 0) << server.err;
    // Without --json, stdout is a single summary line.
    EXPECT_EQ(server.out, "wrote server.ts from release " + std::to_string(release) + " of staging\n");
    EXPECT_THAT(readAll(dir / "game" / "server.ts"), HasSubstr("grant(playerId: string, options?: sdk.MutationOptions): Promise<void> {"));
}

// A release is outside input: a version that would end the header comment and a mistyped answer are both
// refused, and the file that was there stays.
TEST(ClientsCommands, HostileReleasesWriteNothing) {
    tempDir dir;
    serviceProcess service;
    auto env = cleanEnvironment(dir / "home");
    env["OSTREL_TOKEN"] = "test-token";
    std::filesystem::create_directories(dir / "game");
    // The existing file lets the test prove that neither failing run touches it.
    std::ofstream(dir / "game" / "client.ts") << "previous";
    // The version string carries a line break followed by code. Generation must refuse it with
    // exit 1, quoting the version with the break escaped.
    json modules = json::parse(R"([{"slug": "shop", "version": "1.0.0\nexport const injected = globalThis;//",
        "manifest": {"functions": {"items": {"kind": "query"}}}}])");
    service.addRelease("prj_demo", "staging", modules);
    std::vector<std::string> args{"client", "generate", "--lang", "ts", "--output", "client.ts", "--address",
                                  service.address(), "--project", "prj_demo"};

    auto injected = runOstrel(args, env, dir / "game");
    EXPECT_EQ(injected.code, 1);
    EXPECT_THAT(injected.err, HasSubstr("module shop: version \"1.0.0\\nexport const injected = globalThis;//\": it holds a "
                                        "line break or a control character"));

    // The next releases request gets a version given as a string, which the binary decodes as
    // int64 and must reject.
    service.answerNext("/content/v1/projects/prj_demo/environments/staging/releases", 200, R"([{"version": "7"}])");
    auto mistyped = runOstrel(args, env, dir / "game");
    EXPECT_EQ(mistyped.code, 1);
    EXPECT_THAT(mistyped.err, HasSubstr("decode releases: json: cannot unmarshal string into Go struct field .0.version of type int64"));
    // Both failures left the earlier file exactly as it was.
    EXPECT_EQ(readAll(dir / "game" / "client.ts"), "previous");
}

}  // namespace
}  // namespace ostrel::testing
