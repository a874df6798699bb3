// Publishing checks, require by name and draft installation against the loopback test service, with
// scripted answers where a test needs a particular one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/testing/temp_dir.h"
#include "contract/lock.h"
#include "module/publish.h"
#include "module/require.h"
#include "service/client.h"
#include "service/test_service.h"

namespace fs = std::filesystem;

namespace ostrel::module {
namespace {

using ::testing::HasSubstr;
using testing::scriptedAnswer;
using testing::testService;

// Each test gets its own loopback service and a temporary directory. The settings are signed in,
// with the seeded project, on staging; tests copy and alter them for other cases.
class ServiceSide : public ::testing::Test {
protected:
    testService service;
    ostrel::testing::tempDir tmp;
    config::settings s;

    void SetUp() override {
        service.start();
        s.address = service.address();
        s.token = testService::seededToken;
        s.project = testService::seededProject;
        s.environment = "staging";
    }
    // Client connections are closed before the service stops, so no kept-alive connection outlives
    // it into the next test.
    void TearDown() override {
        service::closeConnections();
        service.stop();
    }

    std::string projectPath() const { return std::string("/content/v1/projects/") + testService::seededProject; }

    // Queues one scripted answer for the next request to path, optionally only for the given
    // method. Answers queued for the same path and method are given in turn.
    void answer(const std::string& path, int status, const std::string& body, const std::string& method = "") {
        service.answerNext(path, scriptedAnswer{status, body, "application/json", {}}, method);
    }

    // Only the working directory is set, so "." in a test names the temporary directory.
    environment env() const {
        environment e;
        e.cwd = tmp.path().string();
        return e;
    }

    // Runs f and gives the error it throws.
    template <typename F>
    error failure(F&& f) {
        try {
            f();
        } catch (const error& e) {
            return e;
        }
        // When f returns normally, the test fails and an empty error is given, so the caller's
        // expectations still run.
        ADD_FAILURE() << "no error";
        return error("");
    }
};

// An error without a classification counts as exit 1, the general failure.
int exitOf(const error& e) { return e.classification() ? e.classification()->exit : 1; }
std::string codeOf(const error& e) { return e.classification() ? e.classification()->code : ""; }

// One row per combination of sign-in, project, environment and flags. A row gives the expected
// path, or exit 3 for a missing sign-in and exit 2 for a usage failure.
TEST_F(ServiceSide, UploadPathFollowsTheFlagsAndTheSettings) {
    struct testCase {
        std::string token, project, environment;
        bool shared, release;
        std::string path;  // or the failure's exit code below
        int exit;
    };
    const std::string own = projectPath() + "/modules/versions";
    const testCase cases[] = {
        {"t", testService::seededProject, "staging", false, false, own + "?dev=true", 0},
        {"t", testService::seededProject, "staging", false, true, own, 0},
        {"t", "", "staging", true, false, "/content/v1/modules?dev=true", 0},
        {"t", testService::seededProject, "staging", true, true, "/content/v1/modules", 0},
        {"", "", "staging", true, false, "", 3},                        // shared: signed in
        {"t", "", "staging", false, false, "", 2},                      // own: a project
        {"t", testService::seededProject, "prod", false, true, "", 2},  // never prod
        {"t", "", "prod", true, true, "/content/v1/modules", 0},        // no project: no environment to refuse
    };
    // Each row works on a copy of the fixture's settings, so the rows do not leak into each other.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.project + " " + c.environment + (c.shared ? " shared" : "") + (c.release ? " release" : ""));
        config::settings t = s;
        t.token = c.token;
        t.project = c.project;
        t.environment = c.environment;
        publishOptions options;
        options.shared = c.shared;
        options.release = c.release;
        if (c.exit == 0) {
            EXPECT_EQ(uploadPath(t, options), c.path);
            continue;
        }
        error e = failure([&] { uploadPath(t, options); });
        EXPECT_EQ(exitOf(e), c.exit) << e.message();
    }
    // The refusal's text is pinned in full because it tells the user both remedies.
    config::settings prod = s;
    prod.environment = "prod";
    EXPECT_EQ(failure([&] { uploadPath(prod, {}); }).message(),
              "ostrel module publish puts the module on staging, not on prod: pass --environment staging or set it in "
              "ostrel.json; prod gets a release of staging by a promote in the Dashboard");
}

// A build whose contract has the function "grant" unless dropped.
pipeline::preparedModule buildOf(const std::string& version, bool withGrant) {
    pipeline::preparedModule b;
    b.manifest.module = "inventory";
    b.manifest.version = version;
    // Dropping "grant" against a released contract that has it is a removed function, the breaking
    // change the contract check catches.
    if (withGrant) b.lock.functions["grant"] = contract::lockedFunction{"mutation", false, true, std::nullopt, std::nullopt};
    b.lock.functions["count"] = contract::lockedFunction{"query", false, true, std::nullopt, std::nullopt};
    return b;
}

// The body of a version lookup answer, with the contract spliced in as raw JSON text, so a case
// can pass "null" or a contract that does not decode.
std::string resolved(const std::string& version, const std::string& contract) {
    return R"({"module": {"id": "mv_1", "slug": "inventory", "version": ")" + version +
           R"(", "dev": false, "shared": true}, "manifest": {"module": "inventory"}, "contract": )" + contract + "}";
}

TEST_F(ServiceSide, CheckPublishedComparesOnlyWithAnOlderReleaseOfTheLine) {
    // The released contract has both "grant" and "count"; the build under test (1.3.0) lacks
    // "grant".
    const std::string released = json::encode(contract::toJSON(buildOf("1.2.0", true).lock));
    // "%5E" is the URL escape of "^", so this is the lookup of the line "^1".
    const std::string lookup = projectPath() + "/modules/inventory/versions/%5E1";
    struct testCase {
        std::string name;
        int status;
        std::string body;
        int exit;  // 0: passes
    };
    // Only the older release with a contract fails, with exit 5. A prerelease, the same version, a
    // null contract and a 404 all pass. A 401 is rethrown with exit 3.
    const testCase cases[] = {
        {"older release, function dropped", 200, resolved("1.2.0", released), 5},
        {"a dev build of the line", 200, resolved("1.3.0-dev.1", released), 0},
        {"the same version", 200, resolved("1.3.0", released), 0},
        {"no contract", 200, resolved("1.2.0", "null"), 0},
        {"nothing published", 404, R"({"error": {"code": "module_not_found", "message": "none"}})", 0},
        {"signed out", 401, R"({"error": {"code": "unauthorized", "message": "no"}})", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Requests are cleared per row, so the assertion below counts exactly one lookup for each
        // row, including those that pass.
        service.clearRequests();
        answer(lookup, c.status, c.body, "GET");
        if (c.exit == 0) {
            EXPECT_NO_THROW(checkPublished(s, buildOf("1.3.0", false)));
        } else {
            error e = failure([&] { checkPublished(s, buildOf("1.3.0", false)); });
            EXPECT_EQ(exitOf(e), c.exit) << e.message();
            if (c.exit == 5) {
                EXPECT_THAT(e.message(), HasSubstr("the published 1.2.0"));
            }
        }
        ASSERT_EQ(service.requestsTo(lookup, "GET").size(), 1u);
    }

    // The line of a 0.x version is its minor version; a contract that does not decode names the version.
    answer(projectPath() + "/modules/inventory/versions/%5E0.4", 200, resolved("0.4.0", R"({"functions": 5})"), "GET");
    error e = failure([&] { checkPublished(s, buildOf("0.4.2", false)); });
    EXPECT_THAT(e.message(), HasSubstr("the contract of inventory 0.4.0: "));
}

TEST_F(ServiceSide, RequireByNameWritesTheCopyAndKeepsTheManifestsOrder) {
    const fs::path dir = tmp.path();
    // The manifest already requires inventory at "^0.9"; requiring it by name replaces that range,
    // and coins is kept.
    writeFileAtomic(dir / "manifest.json", R"({"module": "shop", "requires": {"inventory": "^0.9", "coins": "^1"},
  "version": "0.3.0"})");
    // The copy is the answer's manifest as it was written, only indented.
    answer(projectPath() + "/modules/inventory/versions/%5E1.2", 200,
           R"({"module": {"id": "mv_1", "slug": "inventory", "version": "1.4.0"},
               "manifest": {"module":"inventory","title":"<Bag> \u00e9"}, "contract": {}})",
           "GET");
    auto r = requireByName(env(), "inventory@^1.2", ".", s);
    EXPECT_EQ(r.text, "required inventory ^1.2, wrote requires/inventory.json with inventory 1.4.0");
    EXPECT_EQ(json::encode(*r.value), R"({"module":"inventory","range":"^1.2","version":"1.4.0"})");
    EXPECT_EQ(readFile(dir / "requires" / "inventory.json"),
              "{\n  \"module\": \"inventory\",\n  \"title\": \"<Bag> \\u00e9\"\n}\n");
    // The rewritten manifest is indented by two spaces, with its keys in sorted order and a final
    // newline.
    EXPECT_EQ(readFile(dir / "manifest.json"), R"({
  "module": "shop",
  "requires": {
    "coins": "^1",
    "inventory": "^1.2"
  },
  "version": "0.3.0"
}
)");
    // The requires directory and the copied manifest get the ordinary modes 0755 and 0644.
    EXPECT_EQ(fs::status(dir / "requires").permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(fs::status(dir / "requires" / "inventory.json").permissions() & fs::perms::all, fs::perms(0644));
}

TEST_F(ServiceSide, RequireByNameWritesTheCopyBeforeItReadsTheManifest) {
    const fs::path dir = tmp.path();
    // The manifest is valid JSON but not an object: the copy is still written, the manifest is
    // left as it was, and the failure is classified invalid_module with exit 6.
    writeFileAtomic(dir / "manifest.json", "[1]\n");
    answer(projectPath() + "/modules/inventory/versions/%5E1", 200, resolved("1.0.0", "{}"), "GET");
    error e = failure([&] { requireByName(env(), "inventory@^1", ".", s); });
    EXPECT_EQ(e.message(), "manifest.json: want a JSON object");
    EXPECT_EQ(exitOf(e), 6);
    EXPECT_EQ(codeOf(e), "invalid_module");
    EXPECT_TRUE(fs::exists(dir / "requires" / "inventory.json"));
    EXPECT_EQ(readFile(dir / "manifest.json"), "[1]\n");
}

TEST_F(ServiceSide, RequireByNameRefusesWhatIsNotAModuleReference) {
    // Each reference lacks a name or a range, or names a path; all are usage failures, exit 2.
    for (const char* reference : {"inventory", "@^1", "inventory@", "../up@^1", "a/b@^1"}) {
        SCOPED_TRACE(reference);
        error e = failure([&] { requireByName(env(), reference, ".", s); });
        EXPECT_EQ(exitOf(e), 2) << e.message();
    }
    // Refused before any request, with nothing written in the module or beside it.
    EXPECT_TRUE(service.requests().empty());
    EXPECT_FALSE(fs::exists(tmp.path() / "requires"));
    EXPECT_FALSE(fs::exists(tmp.path().parent_path() / "up.json"));
}

TEST_F(ServiceSide, RequireByNameIntoAMissingDirectoryAsksAndWritesNothing) {
    // A directory that does not exist fails with exit 6 before the service is asked, and it is not
    // created.
    error e = failure([&] { requireByName(env(), "inventory@^1", "nosuchdir", s); });
    EXPECT_EQ(e.message(), "the module directory " + (tmp.path() / "nosuchdir").string() + " does not exist");
    EXPECT_EQ(exitOf(e), 6);
    EXPECT_TRUE(service.requests().empty());
    EXPECT_FALSE(fs::exists(tmp.path() / "nosuchdir"));
}

TEST_F(ServiceSide, InstallTriesCandidatesNewestFirstPastConflicts) {
    const std::string p = projectPath();
    // The dev build of shop is listed between the releases but is never a candidate; inventory
    // 1.2.0 is a shared version.
    answer(p + "/modules/versions", 200, R"([
        {"id": "mv_s3", "slug": "shop", "version": "0.3.0", "dev": false, "shared": false},
        {"id": "mv_s2d", "slug": "shop", "version": "0.2.1-dev.1", "dev": true, "shared": false},
        {"id": "mv_s2", "slug": "shop", "version": "0.2.0", "dev": false, "shared": false},
        {"id": "mv_i", "slug": "inventory", "version": "1.2.0", "dev": false, "shared": true}])", "GET");
    // Two answers are queued for this GET: this first one is the listing before installation, and
    // the one below is the listing after it. Comparing the two gives "changed inventory from 1.0.0
    // to 1.2.0".
    answer(p + "/modules", 200, R"([{"slug": "inventory", "version": "1.0.0", "shared": true,
        "manifest": {"content": {"items": {}}}}])", "GET");
    // The newest release, 0.3.0, conflicts with 409; the next PUT, for 0.2.0, succeeds.
    answer(p + "/modules/shop", 409, R"({"error": {"code": "requires_conflict", "message": "shop 0.3.0 needs inventory ^2"}})", "PUT");
    answer(p + "/modules/shop", 200, R"([
        {"slug": "shop", "version": "0.2.0", "shared": false, "manifest": {"content": {"settings": {}, "goods": {}}}},
        {"slug": "inventory", "version": "1.2.0", "shared": true, "manifest": {"content": {"items": {}}}}])", "PUT");
    answer(p + "/modules", 200, R"([
        {"slug": "inventory", "version": "1.2.0", "shared": true, "manifest": {"content": {"items": {}}}},
        {"slug": "shop", "version": "0.2.0", "shared": false, "manifest": {"content": {"settings": {}, "goods": {}}}}])", "GET");
    answer(p + "/modules/inventory/catalogs/items", 200, R"({"problems": []})", "GET");
    answer(p + "/modules/shop/catalogs/goods", 200,
           R"({"problems": [{"message": "row row_4 has no id", "rows": ["row_4"]}]})", "GET");
    // A null problem list counts as none, like the empty list of inventory's catalog.
    answer(p + "/modules/shop/catalogs/settings", 200, R"({"problems": null})", "GET");

    auto r = installModule("shop", s);
    EXPECT_EQ(r.text,
              "installed shop 0.2.0\n"
              "changed inventory from 1.0.0 to 1.2.0\n"
              "problem in shop/goods: row row_4 has no id\n"
              "fix the draft catalog problems before releasing");
    EXPECT_EQ(json::encode(*r.value),
              R"({"modules":[{"module":"shop","version":"0.2.0","shared":false},)"
              R"({"module":"inventory","version":"1.2.0","previous":"1.0.0","shared":true}],)"
              R"("problems":[{"module":"shop","catalog":"goods","message":"row row_4 has no id","rows":["row_4"]}]})");
    // Exactly two PUTs, newest first, and no PUT for the dev build between them.
    auto puts = service.requestsTo(p + "/modules/shop", "PUT");
    ASSERT_EQ(puts.size(), 2u);
    EXPECT_EQ(puts[0].body, R"({"versionId":"mv_s3"})");
    EXPECT_EQ(puts[1].body, R"({"versionId":"mv_s2"})");  // the dev build is not a candidate
}

TEST_F(ServiceSide, InstallFailures) {
    const std::string p = projectPath();
    const std::string versions = R"([{"id": "mv_d", "slug": "shop", "version": "0.2.1-dev.1", "dev": true, "shared": false},
        {"id": "mv_a", "slug": "shop", "version": "0.2.0", "dev": false, "shared": false},
        {"id": "mv_b", "slug": "shop", "version": "0.1.0", "dev": false, "shared": false}])";
    const std::string conflict = R"({"error": {"code": "requires_conflict", "message": "first"}})";

    // Only dev builds: none without a version.
    answer(p + "/modules/versions", 200, R"([{"id": "mv_d", "slug": "shop", "version": "0.2.1-dev.1", "dev": true}])", "GET");
    error e = failure([&] { installModule("shop", s); });
    EXPECT_EQ(e.message(), "no published module shop for the project, shared or of its own");
    EXPECT_EQ(exitOf(e), 4);
    EXPECT_EQ(codeOf(e), "module_not_found");

    answer(p + "/modules/versions", 200, versions, "GET");
    e = failure([&] { installModule("shop@0.9.0", s); });
    EXPECT_EQ(e.message(), "no published module shop 0.9.0 for the project, shared or of its own");

    // Every candidate conflicts: the first conflict is the failure.
    answer(p + "/modules/versions", 200, versions, "GET");
    // Both candidates conflict; the failure reported is the first conflict's message, with exit 5.
    answer(p + "/modules/shop", 409, conflict, "PUT");
    answer(p + "/modules/shop", 409, R"({"error": {"code": "requires_conflict", "message": "second"}})", "PUT");
    e = failure([&] { installModule("shop", s); });
    EXPECT_EQ(e.message(), "first");
    EXPECT_EQ(exitOf(e), 5);

    // Another failure ends the trial at once.
    service.clearRequests();
    answer(p + "/modules/versions", 200, versions, "GET");
    // A 403 is not a conflict, so the trial stops after one PUT with exit 3.
    answer(p + "/modules/shop", 403, R"({"error": {"code": "forbidden", "message": "no"}})", "PUT");
    e = failure([&] { installModule("shop", s); });
    EXPECT_EQ(exitOf(e), 3);
    EXPECT_EQ(service.requestsTo(p + "/modules/shop", "PUT").size(), 1u);

    // Outside staging nothing is asked, signed in or not.
    service.clearRequests();
    // On prod the command is refused with exit 2 even without a token, before any request.
    config::settings prod = s;
    prod.environment = "prod";
    prod.token.clear();
    e = failure([&] { installModule("shop", prod); });
    EXPECT_EQ(e.message(), "module installation changes the draft; select --env staging");
    EXPECT_EQ(exitOf(e), 2);
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(ServiceSide, InstallOfAnExactDevBuildAndOfTheInstalledVersion) {
    const std::string p = projectPath();
    // Named exactly, a dev build is installable even though it is never a candidate when the
    // version is left out.
    answer(p + "/modules/versions", 200,
           R"([{"id": "mv_d", "slug": "shop", "version": "0.2.1-dev.1", "dev": true},
               {"id": "mv_a", "slug": "shop", "version": "0.2.0"}])", "GET");
    answer(p + "/modules", 200, R"([{"slug": "shop", "version": "0.2.1-dev.1"}])", "GET");
    answer(p + "/modules/shop", 200, R"([{"slug": "shop", "version": "0.2.1-dev.1"}])", "PUT");
    // The installed version before and after is the same, so the result reports it as installed
    // already, with "previous" equal to the version.
    answer(p + "/modules", 200, R"([{"slug": "shop", "version": "0.2.1-dev.1"}])", "GET");
    auto r = installModule("shop@0.2.1-dev.1", s);
    EXPECT_EQ(r.text, "shop 0.2.1-dev.1 was installed already");
    EXPECT_EQ(json::encode(*r.value),
              R"({"modules":[{"module":"shop","version":"0.2.1-dev.1","previous":"0.2.1-dev.1","shared":false}],"problems":[]})");
    EXPECT_EQ(service.requestsTo(p + "/modules/shop", "PUT").at(0).body, R"({"versionId":"mv_d"})");
}

}  // namespace
}  // namespace ostrel::module
