// The service commands through the built binary against the test service running as its own process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/temp_dir.h"
#include "support/process_helpers.h"
#include "support/test_service_process.h"

namespace ostrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using json = nlohmann::json;

// Each test runs the built binary against a separate service process. Its environment has PATH
// plus a home, config and cache inside the temporary directory, and it works in a game directory
// there.
class ServiceCommandsTest : public ::testing::Test {
protected:
    tempDir dir;
    serviceProcess service;
    // Declared after dir, so dir is already built when these initializers use it; moving them
    // above dir would read an unbuilt path.
    std::map<std::string, std::string> env = cleanEnvironment(dir / "home");
    std::filesystem::path work = dir / "game";

    void SetUp() override { std::filesystem::create_directories(work); }

    // Prepends --address so every command targets the test service; input becomes standard input.
    runOutput run(std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), {"--address", service.address()});
        return runOstrel(args, env, work, input);
    }
};

TEST_F(ServiceCommandsTest, SignInSelectEditPublishAndReadLogs) {
    // With --no-browser the approval link goes to stderr and the result to stdout.
    auto login = run({"login", "--no-browser"});
    ASSERT_EQ(login.code, 0) << login.err;
    EXPECT_EQ(login.out, "signed in to " + service.address() + " as dev@example.com\n");
    EXPECT_THAT(login.err, StartsWith("Approve the sign-in in the browser: " + service.address() + "/device?code="));

    auto created = run({"project", "create", "Flow", "--json"});
    ASSERT_EQ(created.code, 0) << created.err;
    std::string project = json::parse(created.out)["id"];
    auto use = run({"project", "use", "Flow"});
    ASSERT_EQ(use.code, 0) << use.err;
    // project use writes the choice to ostrel.json in the work directory.
    EXPECT_EQ(use.out, "using Flow (" + project + ") in staging, written to " + (work / "ostrel.json").string() + "\n");
    EXPECT_EQ(run({"whoami"}).out, "signed in to " + service.address() + " as dev@example.com\n");

    // "--file -" reads the row body from standard input.
    auto added = run({"catalog", "add-row", "inventory/items", "--file", "-", "--json"}, R"({"id":"axe","name":"Axe"})");
    ASSERT_EQ(added.code, 0) << added.err;
    std::string id = json::parse(added.out)["id"];
    auto got = run({"catalog", "get-row", "inventory/items", id, "--json"});
    EXPECT_EQ(json::parse(got.out)["body"]["name"], "Axe");
    std::ofstream(dir / "row.json") << R"({"id":"axe","name":"Great Axe"})";
    auto updated = run({"catalog", "update-row", "inventory/items", id, "--expected-version", "1", "--file",
                        (dir / "row.json").string(), "--json"});
    ASSERT_EQ(updated.code, 0) << updated.err;
    EXPECT_EQ(json::parse(updated.out)["version"], 2);
    // The update has made the row version 2, so expecting 1 again is refused with exit code 5. The
    // JSON carries the row as it now stands.
    auto stale = run({"catalog", "update-row", "inventory/items", id, "--expected-version", "1", "--file",
                      (dir / "row.json").string(), "--json"});
    EXPECT_EQ(stale.code, 5);
    json conflict = json::parse(stale.out);
    EXPECT_EQ(conflict["error"]["code"], "row_changed");
    EXPECT_EQ(conflict["row"]["version"], 2);
    EXPECT_EQ(conflict["row"]["body"]["name"], "Great Axe");
    run({"catalog", "add-row", "inventory/items", "--file", "-"}, R"({"id":"bow","name":"Bow"})");
    // Moving the row puts it first, ahead of the bow row added after it.
    auto moved = run({"catalog", "move-row", "inventory/items", id, "--json"});
    EXPECT_EQ(moved.out, "{\"moved\":true}\n");
    auto rows = json::parse(run({"catalog", "rows", "inventory/items", "--json"}).out);
    ASSERT_EQ(rows["items"].size(), 2u);
    EXPECT_EQ(rows["items"][0]["id"], id);
    auto deleted = run({"catalog", "delete-row", "inventory/items", id});
    // Without --json the answer is indented JSON, unlike the compact output of move-row with
    // --json.
    EXPECT_EQ(deleted.out, "{\n  \"deleted\": true\n}\n");

    auto check = run({"release", "check", "--json"});
    ASSERT_EQ(check.code, 0) << check.err;
    // The revision from the check is passed back to publish as the expected revision.
    std::string revision = std::to_string(json::parse(check.out)["revision"].get<long>());
    auto publish = run({"release", "publish", "--expected-revision", revision, "--note", "flow", "--json"});
    ASSERT_EQ(publish.code, 0) << publish.err;
    EXPECT_EQ(json::parse(publish.out)["project"], project);

    // Injects one call into staging so that logs has an entry to print.
    service.addCall(project, "staging",
                    {{"at", "2026-10-27T14:00:00Z"}, {"source", "client"}, {"module", "inventory"}, {"function", "buy"},
                     {"outcome", "ok"}, {"ms", 4}, {"release", 1}, {"log", json::array({{{"level", "info"}, {"message", "bought"}}})}});
    // With TZ set to UTC, the printed clock time equals the record's UTC time.
    env["TZ"] = "UTC";
    auto logs = run({"logs"});
    ASSERT_EQ(logs.code, 0) << logs.err;
    EXPECT_EQ(logs.out, "14:00:00 client inventory.buy project ok 4ms r1\n    info  bought\n");

    // Queued answers are used in order. The first poll returns one call and the cursor 7; the
    // second fails with 500, which ends --follow with exit code 1 after the error is printed as a
    // JSON line.
    service.answerNext("/admin/v1/calls", 200, R"({"calls":[{"at":"2026-10-27T14:00:01Z","outcome":"ok"}],"latest":"7"})");
    service.answerNext("/admin/v1/calls", 500, "<html>down</html>");
    auto follow = run({"logs", "--follow", "--json"});
    EXPECT_EQ(follow.code, 1);
    EXPECT_EQ(follow.out, "{\"at\":\"2026-10-27T14:00:01Z\",\"outcome\":\"ok\"}\n"
                          "{\"error\":{\"code\":\"failed\",\"message\":\"Ostrel answered 500 Internal Server Error\"}}\n");
    json requests = service.requests();
    std::vector<json> callReads;
    for (const auto& r : requests)
        if (r["path"] == "/admin/v1/calls") callReads.push_back(r);
    // Three reads of calls: the plain logs run, then two polls by --follow, the last resuming
    // after cursor 7 with limit 100.
    ASSERT_EQ(callReads.size(), 3u);
    EXPECT_EQ(callReads[2]["target"], "/admin/v1/calls?after=7&limit=100");

    // No output or request ever shows a token outside the Authorization header of its own address.
    std::string secret;
    // Takes the token from the last Authorization header that starts with "Bearer pat_", dropping
    // the seven characters of "Bearer ".
    for (const auto& r : requests)
        if (headerOf(r, "Authorization").rfind("Bearer pat_", 0) == 0) secret = headerOf(r, "Authorization").substr(7);
    ASSERT_FALSE(secret.empty());
    // Both streams of each listed run are searched for the token.
    for (const auto& out : {login, created, use, added, stale, check, publish, logs, follow}) {
        EXPECT_EQ(out.out.find(secret), std::string::npos);
        EXPECT_EQ(out.err.find(secret), std::string::npos);
    }

    auto logout = run({"logout"});
    EXPECT_EQ(logout.out, "signed out of " + service.address() + "\n");
    // After logout, whoami exits with code 3.
    EXPECT_EQ(run({"whoami"}).code, 3);
}

TEST_F(ServiceCommandsTest, EveryAdministrationCommandAnswers) {
    // A token from the environment and a project in ostrel.json stand in for login and project
    // use.
    env["OSTREL_TOKEN"] = "test-token";
    std::ofstream(work / "ostrel.json") << R"({"project": "prj_demo"})";
    // Binary mode writes the bytes to the file unchanged.
    std::ofstream(dir / "logo.png", std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8) << "data";
    struct {
        std::vector<std::string> args;
        std::string input;
        int code;
        std::string outContains;
    } cases[] = {
        {{"project", "list"}, "", 0, "Demo  owner  prj_demo"},
        {{"project", "show"}, "", 0, "\"plan\": \"free\""},
        {{"module", "list"}, "", 0, "\"quests\""},
        {{"module", "list", "--installed", "--json"}, "", 0, "\"versionId\":\"mv_inventory_1.0.0\""},
        {{"module", "show", "inventory@1.1.0", "--json"}, "", 0, "\"version\":\"1.1.0\""},
        {{"module", "apply-sample", "inventory", "starter", "--json"}, "", 0, "\"added\":2"},
        {{"module", "apply-sample", "inventory", "starter", "--json"}, "", 0, "\"skipped\":2"},
        {{"catalog", "list", "inventory", "--limit", "1", "--json"}, "", 0, "\"next\":\"c:1\""},
        {{"catalog", "show", "inventory/items"}, "", 0, "\"declaration\": {"},
        {{"catalog", "rows", "inventory/items", "--key", "sword", "--json"}, "", 0, "\"name\":\"Sword\""},
        {{"catalog", "rows", "inventory/items", "--cursor", "0:1", "--json"}, "", 5, "\"code\":\"cursor_expired\""},
        {{"currency", "create", "--file", "-", "--json"}, R"({"slug":"gold","name":"Gold"})", 0, "\"slug\":\"gold\""},
        {{"currency", "create", "--file", "-", "--json"}, R"({"slug":"gold","name":"Gold"})", 5, "currency_exists"},
        {{"currency", "update", "gold", "--file", "-", "--json"}, R"({"name":"Shiny"})", 0, "\"name\":\"Shiny\""},
        {{"currency", "list", "--json"}, "", 0, "\"Shiny\""},
        {{"currency", "delete", "gold", "--json"}, "", 0, "{\"deleted\":true}"},
        {{"environment", "show", "--json"}, "", 0, "\"sdkKey\":\"sdk_staging_prj_demo\""},
        {{"environment", "set-origins", "--file", "-", "--json"}, R"({"allowedOrigins":["https://a.example"]})", 0,
         "https://a.example"},
        {{"release", "list", "--json"}, "", 0, "{\"items\":[]}"},
        {{"release", "show", "1"}, "", 4, ""},
        {{"image", "upload", "--file", (dir / "logo.png").string(), "--json"}, "", 0, "\"fileName\":\"logo.png\""},
        {{"agent", "init"}, "", 0, "wrote .agents/skills/ostrel/SKILL.md\nwrote AGENTS.md\n"},
    };
    // Order matters: apply-sample runs twice to see two rows added and then skipped, and gold is
    // created, refused, updated, listed and deleted in turn. An empty outContains always matches,
    // so release show 1 is judged by its exit code 4 alone.
    for (const auto& c : cases) {
        auto r = run(c.args, c.input);
        std::string name = c.args[0] + " " + c.args[1];
        EXPECT_EQ(r.code, c.code) << name << r.err << r.out;
        EXPECT_THAT(r.out, HasSubstr(c.outContains)) << name;
    }
    // agent init writes into the work directory the tool runs in.
    EXPECT_TRUE(std::filesystem::exists(work / ".agents/skills/ostrel/SKILL.md"));
}

}  // namespace
}  // namespace ostrel::testing
