/*
 * Drives the administration commands through the whole tool against the recording test service of
 * serviceTest. Each test signs in, selects a project, runs the tool with command-line arguments
 * and optional stdin, and checks the exit code, the output and the requests the service saw. The
 * expectations tie outcomes to exit codes: 2 for usage errors that send no request, 4 when the
 * service has no such object, 5 for conflicts such as a stale row version, a stale draft revision
 * or a draft with problems, and 1 for other failures.
 */
#include "service/admin.h"

#include <gtest/gtest.h>

#include "service/service_test_support.h"

namespace ostrel::service {
namespace {

using testsupport::serviceTest;
using testsupport::toolRun;

// Error output can run past one line, so only its first line is compared; with no newline, find
// gives npos and the whole string is kept.
std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

// Each case must stop with exit 2 before anything is sent, which the empty request list after the
// loop proves. The currency create case names a file that does not exist, yet it fails on the
// environment, so that check comes before the file is read. The -- case lets -3 through as a
// positional argument so it reaches the version check.
TEST_F(serviceTest, gateChecksArgumentsProjectAndEnvironmentBeforeAnyRequest) {
    signIn();
    useProject();
    // A real file, so the update-row cases get past the --file check to the --expected-version
    // one.
    std::string file = writeFile("c.json", "{}");
    struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"project", "show", "x"}, "ostrel project show takes 0 arguments; run ostrel help project show"},
        {{"catalog", "get-row", "a/b"}, "ostrel catalog get-row takes 2 arguments; run ostrel help catalog get-row"},
        {{"currency", "create", "--env", "prod", "--file", "/missing"},
         "ostrel currency create requires staging; select it with --env staging"},
        {{"catalog", "rows", "a/b", "--env", "prod"}, "ostrel catalog rows reads the draft; select --env staging"},
        {{"release", "check", "--env", "prod"}, "ostrel release check reads the draft; select --env staging"},
        {{"module", "list", "--installed", "--env", "prod"}, "ostrel module list reads the draft; select --env staging"},
        {{"release", "publish", "--env", "prod"}, "ostrel release publish requires staging; select it with --env staging"},
        {{"module", "list", "--installed", "--module", "x"},
         "--module filters available versions; use module show to inspect an installed module"},
        {{"module", "list", "--limit", "0"}, "--limit must be between 1 and 200"},
        {{"catalog", "rows", "a/b", "--limit", "201"}, "--limit must be between 1 and 200"},
        {{"catalog", "rows", "ab"}, "catalog must be <module>/<catalog>"},
        {{"catalog", "rows", "a/b/c"}, "catalog must be <module>/<catalog>"},
        {{"catalog", "rows", "/b"}, "catalog must be <module>/<catalog>"},
        {{"catalog", "rows", "a/"}, "catalog must be <module>/<catalog>"},
        {{"catalog", "update-row", "a/b", "r1", "--expected-version", "3"},
         "--file is required; use --file - to read JSON from stdin"},
        {{"catalog", "update-row", "a/b", "r1", "--file", file}, "--expected-version is required and must be positive"},
        {{"catalog", "update-row", "a/b", "r1", "--file", file, "--expected-version", "0"},
         "--expected-version is required and must be positive"},
        {{"catalog", "get-row", "a/b", ""}, "row id must not be empty"},
        {{"release", "publish"}, "--expected-revision is required; run ostrel release check first"},
        {{"release", "show", "0"}, "release version must be a positive integer"},
        {{"release", "show", "x"}, "release version must be a positive integer"},
        {{"release", "show", "--", "-3"}, "release version must be a positive integer"},
        {{"module", "show", "inventory@"}, "module must be <module> or <module>@<version>"},
        {{"module", "show", "@1.0.0"}, "module must be <module> or <module>@<version>"},
        {{"module", "show", "a@1@2"}, "module must be <module> or <module>@<version>"},
        {{"image", "upload"}, "--file is required"},
    };
    for (const auto& c : cases) {
        toolRun r = run(c.args);
        EXPECT_EQ(r.exit, 2) << c.message;
        EXPECT_EQ(firstLine(r.err), "ostrel: " + c.message);
    }
    EXPECT_TRUE(service.requests().empty());

    // With ostrel.json removed from the working folder no project is selected, so even a command
    // with a valid argument count stops at the project check.
    fs::remove(work / "ostrel.json");
    toolRun r = run({"project", "show"});
    EXPECT_EQ(firstLine(r.err), "ostrel: no project: run ostrel project use <name> or pass --project");
}

// Each reading command sends exactly one GET. The targets show a default limit of 50 when none is
// given, query parameters in alphabetical order with the cursor's colon encoded as %3A, and that
// listing currencies or releases under prod passes the gate, since neither reads the draft.
TEST_F(serviceTest, readingCommandsSendTheirRequests) {
    signIn();
    useProject();
    const std::string p = projectPath();
    struct {
        std::vector<std::string> args;
        std::string target;
    } cases[] = {
        {{"project", "show"}, p},
        {{"module", "list"}, p + "/modules/versions/page?limit=50"},
        {{"module", "list", "--module", "inventory", "--limit", "1", "--cursor", "v:1"},
         p + "/modules/versions/page?cursor=v%3A1&limit=1&module=inventory"},
        {{"module", "list", "--installed"}, p + "/modules/page?limit=50"},
        {{"catalog", "list", "inventory"}, p + "/modules/inventory/catalogs?limit=50"},
        {{"catalog", "rows", "inventory/items", "--key", "sword", "--limit", "5"},
         p + "/modules/inventory/catalogs/items/rows?key=sword&limit=5"},
        {{"currency", "list", "--env", "prod"}, p + "/currencies"},
        {{"release", "list", "--env", "prod"}, p + "/environments/prod/releases/page?limit=50"},
        {{"environment", "show"}, p + "/environments"},
    };
    for (const auto& c : cases) {
        service.clearRequests();
        toolRun r = run(c.args);
        EXPECT_EQ(r.exit, 0) << c.target << r.err;
        auto reqs = service.requests();
        ASSERT_EQ(reqs.size(), 1u) << c.target;
        EXPECT_EQ(reqs[0].method, "GET");
        EXPECT_EQ(reqs[0].target, c.target);
    }
}

// Arguments that land in a URL path must stay one segment. The expected paths encode . and ..
// whole, and encode the slash, question mark, hash and percent sign inside a segment, so an input
// already holding %2F arrives as %252F rather than as a slash.
TEST_F(serviceTest, pathSegmentsFromTheCommandLineStayOneSegment) {
    signIn();
    useProject();
    const std::string p = projectPath();
    struct {
        std::vector<std::string> args;
        std::string path;
    } cases[] = {
        {{"catalog", "get-row", "inventory/items", ".."}, p + "/modules/inventory/catalogs/items/rows/%2E%2E"},
        {{"catalog", "get-row", "inventory/items", "."}, p + "/modules/inventory/catalogs/items/rows/%2E"},
        {{"catalog", "get-row", "inventory/items", "a/../../x?y#z%"},
         p + "/modules/inventory/catalogs/items/rows/a%2F..%2F..%2Fx%3Fy%23z%25"},
        {{"catalog", "delete-row", "..%2F/items", "r"}, p + "/modules/..%252F/catalogs/items/rows/r"},
        {{"currency", "delete", "../projects"}, p + "/currencies/..%2Fprojects"},
        {{"module", "apply-sample", "..", "a?b"}, p + "/modules/%2E%2E/samples/a%3Fb"},
        {{"catalog", "list", "../x"}, p + "/modules/..%2Fx/catalogs"},
    };
    for (const auto& c : cases) {
        service.clearRequests();
        run(c.args);
        auto reqs = service.requests();
        ASSERT_EQ(reqs.size(), 1u) << c.path;
        // Compared on path, which carries no query string, unlike the target in the previous test.
        EXPECT_EQ(reqs[0].path, c.path);
    }
    // The service sees the row "..": it answers that it has no such row.
    toolRun r = run({"catalog", "get-row", "inventory/items", "..", "--json"});
    EXPECT_EQ(r.exit, 4);
    EXPECT_EQ(r.json().find("error")->find("message")->text(), "no row ..");
}

TEST_F(serviceTest, projectCreateAndModuleShow) {
    signIn();
    useProject();
    toolRun r = run({"project", "create", "Space"});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(service.requests().back().body, R"({"description":"","name":"Space"})");
    run({"project", "create", "Space", "--description", "a <b>", "--day-start", "04:00"});
    EXPECT_EQ(service.requests().back().body,
              R"({"dayStart":"04:00","description":"a \u003cb\u003e","name":"Space"})");

    // Each case records the last request the lookup sent. An installed module (inventory) resolves
    // to its installed version id, and one not installed (quests) ends at the selection.
    // name@version finds that version's id, and an unpublished version ends at the version list
    // with exit 4.
    struct {
        std::string arg;
        std::string lastTarget;
        int exit;
    } cases[] = {
        {"inventory", projectPath() + "/module-versions/mv_inventory_1.0.0", 0},
        {"quests", projectPath() + "/modules/quests/selection", 0},
        {"inventory@1.1.0", projectPath() + "/module-versions/mv_inventory_1.1.0", 0},
        {"inventory@9.9.9", projectPath() + "/modules/versions", 4},
    };
    for (const auto& c : cases) {
        toolRun s = run({"module", "show", c.arg, "--json"});
        EXPECT_EQ(s.exit, c.exit) << c.arg;
        EXPECT_EQ(service.requests().back().target, c.lastTarget) << c.arg;
    }
    EXPECT_EQ(run({"module", "show", "inventory@9.9.9"}).err, "ostrel: no published module inventory@9.9.9\n");

    // An empty version id in the service's answer is a plain failure, without the usage text.
    service.answerNext(projectPath() + "/modules", {200, R"([{"slug": "inventory", "versionId": ""}])", "application/json", {}});
    toolRun empty = run({"module", "show", "inventory"});
    EXPECT_EQ(empty.exit, 1);
    EXPECT_EQ(empty.err, "ostrel: module version id must not be empty\n");
}

TEST_F(serviceTest, catalogShowNeedsAnInstalledModuleThatDeclaresTheCatalog) {
    signIn();
    useProject();
    toolRun r = run({"catalog", "show", "inventory/items", "--json"});
    ASSERT_EQ(r.exit, 0) << r.err;
    json::value v = r.json();
    EXPECT_EQ(json::encode(*v.find("declaration")), R"({"schema":{"$ref":"Item"},"key":"id"})");
    EXPECT_NE(v.find("types")->find("Item"), nullptr);
    // A prefix check: the output opens with module, catalog and declaration in that order, and the
    // declaration's keys come as schema then key, not sorted.
    EXPECT_EQ(r.out.rfind("{\"module\":\"inventory\",\"catalog\":\"items\",\"declaration\"", 0), 0u);

    // A module that is not installed and a catalog its module does not declare each exit 4, with
    // distinct error codes.
    struct {
        std::string arg, code, message;
    } cases[] = {
        {"quests/items", "module_not_found", "module quests is not installed in the draft"},
        {"inventory/nope", "catalog_not_found", "module inventory declares no catalog nope"},
    };
    for (const auto& c : cases) {
        toolRun f = run({"catalog", "show", c.arg, "--json"});
        EXPECT_EQ(f.exit, 4);
        EXPECT_EQ(f.json().find("error")->find("code")->text(), c.code);
        EXPECT_EQ(f.json().find("error")->find("message")->text(), c.message);
    }
}

TEST_F(serviceTest, rowEditsSendTheFileBytesInTheirEnvelope) {
    signIn();
    useProject();
    std::string rows = projectPath() + "/modules/inventory/catalogs/items/rows";
    std::string file = writeFile("row.json", "{ \"id\": \"axe\",\n  \"name\": \"Axe <1>\" }\n");
    // add-row must send the file's bytes as they are, as the value of body, with spaces, line
    // breaks and an unescaped < included.
    toolRun r = run({"catalog", "add-row", "inventory/items", "--file", file, "--json"});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(service.requests().back().body, "{\"body\":{ \"id\": \"axe\",\n  \"name\": \"Axe <1>\" }\n}");
    std::string id = r.json().find("id")->text();

    // --file - reads the row from the stdin text given as run's second argument; the body adds the
    // expected version.
    r = run({"catalog", "update-row", "inventory/items", id, "--expected-version", "1", "--file", "-"},
            R"({"id":"axe","name":"Big Axe"})");
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(service.requests().back().body, R"({"body":{"id":"axe","name":"Big Axe"},"version":1})");

    // The first update moved the row to version 2, so repeating version 1 is a conflict: exit 5,
    // and the output carries the row as it now stands.
    r = run({"catalog", "update-row", "inventory/items", id, "--expected-version", "1", "--file", "-", "--json"},
            R"({"id":"axe","name":"Stale"})");
    EXPECT_EQ(r.exit, 5);
    json::value v = r.json();
    EXPECT_EQ(v.find("error")->find("code")->text(), "row_changed");
    EXPECT_EQ(json::encode(*v.find("row")),
              "{\"id\":\"" + id + "\",\"version\":2,\"body\":{\"id\":\"axe\",\"name\":\"Big Axe\"}}");

    // Without --json the output is indented JSON; with it, as elsewhere, it is one compact line.
    // move-row with no --after sends an empty object.
    r = run({"catalog", "move-row", "inventory/items", id});
    EXPECT_EQ(r.out, "{\n  \"moved\": true\n}\n");
    EXPECT_EQ(service.requests().back().body, "{}");
    run({"catalog", "move-row", "inventory/items", id, "--after", id});
    EXPECT_EQ(service.requests().back().body, "{\"after\":\"" + id + "\"}");

    r = run({"catalog", "delete-row", "inventory/items", id});
    EXPECT_EQ(r.out, "{\n  \"deleted\": true\n}\n");
    // The row is gone, so a second delete exits 4.
    EXPECT_EQ(run({"catalog", "delete-row", "inventory/items", id, "--json"}).exit, 4);
}

TEST_F(serviceTest, currenciesAndEnvironments) {
    signIn();
    useProject();
    std::string body = "{\"slug\":\"gold\",\"name\":\"Gold\",\"clientVisible\":true}";
    std::string file = writeFile("gold.json", body);
    // currency create must send the file's bytes unchanged; update uses PUT.
    ASSERT_EQ(run({"currency", "create", "--file", file}).exit, 0);
    EXPECT_EQ(service.requests().back().body, body);
    ASSERT_EQ(run({"currency", "update", "gold", "--file", "-"}, R"({"name":"Shiny"})").exit, 0);
    EXPECT_EQ(service.requests().back().method, "PUT");
    EXPECT_EQ(run({"currency", "delete", "gold", "--json"}).out, "{\"deleted\":true}\n");

    toolRun r = run({"environment", "show", "--env", "prod", "--json"});
    EXPECT_EQ(r.out, "{\"name\":\"prod\",\"sdkKey\":\"sdk_prod_prj_demo\",\"allowedOrigins\":[\"http://localhost:3000\"]}\n");
    // For one answer the environment list lacks prod, so environment show finds no match and exits
    // 4.
    service.answerNext(projectPath() + "/environments", {200, R"([{"name":"staging"}])", "application/json", {}});
    r = run({"environment", "show", "--env", "prod"});
    EXPECT_EQ(r.exit, 4);
    EXPECT_EQ(r.err, "ostrel: no environment prod\n");

    // No --env is given and the staging gate passes, so the default environment is staging, as the
    // path shows.
    r = run({"environment", "set-origins", "--file", "-"}, R"({"allowedOrigins":["https://game.example"]})");
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(service.requests().back().path, projectPath() + "/environments/staging/allowed-origins");
}

TEST_F(serviceTest, releaseCheckAndPublish) {
    signIn();
    useProject();
    // A valid draft exits 0 and reports revision 1, the value publish succeeds with below.
    toolRun r = run({"release", "check", "--json"});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, "{\"valid\":true,\"revision\":1,\"problems\":[]}\n");

    // Problems are expected one per line after a heading, each prefixed with module/catalog, the
    // module alone, or nothing, depending on which of the two are set.
    service.answerNext(projectPath() + "/draft/validation",
                       {200, R"({"valid":false,"revision":7,"problems":[{"message":"bad price","module":"m","catalog":"c"},{"message":"no shop","module":"","catalog":""},{"message":"missing","module":"m","catalog":""}]})",
                        "application/json", {}});
    r = run({"release", "check", "--json"});
    EXPECT_EQ(r.exit, 5);
    json::value v = r.json();
    EXPECT_EQ(v.find("error")->find("code")->text(), "release_refused");
    EXPECT_EQ(v.find("error")->find("message")->text(), "the draft has problems\nm/c: bad price\nno shop\nm: missing");
    EXPECT_EQ(v.find("revision")->text(), "7");
    EXPECT_FALSE(v.find("valid")->asBool());

    // Revision 0 is stale against the service's 1, so publish is refused with draft_changed; the
    // note defaults to an empty string.
    r = run({"release", "publish", "--expected-revision", "0", "--json"});
    EXPECT_EQ(r.exit, 5);
    EXPECT_EQ(service.requests().back().body, R"({"expectedDraftRevision":0,"note":""})");
    EXPECT_EQ(r.json().find("error")->find("code")->text(), "draft_changed");

    r = run({"release", "publish", "--expected-revision", "1", "--note", "first"});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, "{\n  \"environment\": \"staging\",\n  \"number\": 1,\n  \"project\": \"prj_demo\",\n  \"revision\": 1\n}\n");
    EXPECT_EQ(run({"release", "show", "1"}).exit, 0);
    EXPECT_EQ(service.requests().back().path, projectPath() + "/environments/staging/releases/1");
    // Only release 1 exists, so release 12 exits 4.
    EXPECT_EQ(run({"release", "show", "12"}).exit, 4);
}

TEST_F(serviceTest, imageUploadSendsOneFilePart) {
    signIn();
    useProject();
    // The limit is exactly 1 << 20 bytes: the file at that size is accepted, and one byte more
    // exits 2 before any request.
    const std::size_t mb = 1 << 20;
    std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(mb - 8, '\0');
    std::string file = writeFile("logo.png", png);
    toolRun r = run({"image", "upload", "--file", file, "--json"});
    ASSERT_EQ(r.exit, 0) << r.err;
    auto req = service.requests().back();
    EXPECT_EQ(req.header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u);
    EXPECT_EQ(req.header("Authorization"), "Bearer test-token");
    EXPECT_EQ(r.json().find("fileName")->text(), "logo.png");
    // The part type is octet-stream even though the file name ends in .png.
    EXPECT_EQ(r.json().find("partType")->text(), "application/octet-stream");
    // EXPECT_TRUE with == keeps a failure from printing both megabyte strings.
    EXPECT_TRUE(service.lastUpload() == png);
    EXPECT_EQ(r.json().find("size")->text(), std::to_string(mb));

    service.clearRequests();
    r = run({"image", "upload", "--file", writeFile("big.png", png + "x")});
    EXPECT_EQ(r.exit, 2);
    EXPECT_EQ(firstLine(r.err), "ostrel: image must be at most 1 MB");
    EXPECT_TRUE(service.requests().empty());

    // When read from stdin, the upload's file name is -.
    r = run({"image", "upload", "--file", "-", "--json"}, "\xff\xd8\xff\xe0jpeg");
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.json().find("fileName")->text(), "-");
}

}  // namespace
}  // namespace ostrel::service
