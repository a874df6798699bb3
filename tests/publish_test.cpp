// Publishing, requiring and installing modules as a user does it: the built binary, the real Go (modules
// are built for wasip1 with --compiler go) and the test service as a separate process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/files.h"
#include "base/testing/temp_dir.h"
#include "support/process_helpers.h"
#include "support/service_module_test.h"

namespace fs = std::filesystem;

namespace ostrel::testing {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;

const fs::path fixtures = fs::path(OSTREL_SOURCE_DIR) / "tests" / "generate";

class Publishing : public serviceModuleTest {
protected:
    fs::path copy(const std::string& fixture, const std::string& as) {
        fs::path to = tmp / as;
        fs::copy(fixtures / fixture, to, fs::copy_options::recursive);
        return to;
    }
};

// The member names of a JSON object text, in the order written.
std::vector<std::string> memberOrder(const std::string& text) {
    std::vector<std::string> out;
    const auto object = nlohmann::ordered_json::parse(text);
    for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
    return out;
}

TEST_F(Publishing, PublishRequireGenerateTestAndInstall) {
    // The inventory module in a directory of another name: the file part is named after the directory.
    const fs::path bag = copy("inventory", "bag");

    auto dev = ostrel({"module", "publish", "--compiler", "go"}, bag);
    ASSERT_EQ(dev.code, 0) << dev.out << dev.err;
    EXPECT_THAT(dev.out, ::testing::MatchesRegex("published inventory 1\\.2\\.0-dev\\.1 for the project\n"
                                                 "installed into the draft\n"
                                                 "staging is at version [0-9]+\n"));
    EXPECT_FALSE(fs::exists(bag / "ostrel.lock.json")) << "a dev build writes no lock";

    json uploads = service->uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0]["target"], "/content/v1/projects/prj_demo/modules/versions?dev=true");
    const json& parts = uploads[0]["parts"];
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[0]["name"], "wasm");
    EXPECT_EQ(parts[0]["filename"], "bag.wasm");
    EXPECT_EQ(parts[0]["text"], "0061736d");
    EXPECT_EQ(parts[1]["name"], "manifest");
    EXPECT_EQ(json::parse(parts[1]["text"].get<std::string>()), json::parse(readFile(bag / "bag.manifest.json")));
    EXPECT_EQ(parts[2]["name"], "samples");
    EXPECT_EQ(parts[3]["name"], "contract");
    EXPECT_TRUE(json::parse(parts[3]["text"].get<std::string>())["functions"].contains("grantItem"))
        << parts[3]["text"];

    auto release = ostrel({"module", "publish", "--release", "--compiler", "go", "--json"}, bag);
    ASSERT_EQ(release.code, 0) << release.out << release.err;
    json published = json::parse(release.out);
    EXPECT_EQ(published["module"], "inventory");
    EXPECT_EQ(published["version"], "1.2.0");
    EXPECT_EQ(published["shared"], false);
    EXPECT_TRUE(published["release"].is_number_integer());
    EXPECT_EQ(json::parse(readFile(bag / "ostrel.lock.json")), json::parse(parts[3]["text"].get<std::string>()));
    EXPECT_EQ(service->uploads()[1]["target"], "/content/v1/projects/prj_demo/modules/versions");

    // The service refuses a dev build of a released version; nothing changes here.
    // With a lock there is no lookup of the published line.
    const std::string lock = readFile(bag / "ostrel.lock.json");
    service->clearRequests();
    auto refused = ostrel({"module", "publish", "--compiler", "go"}, bag);
    EXPECT_EQ(refused.code, 5) << refused.out << refused.err;
    EXPECT_EQ(readFile(bag / "ostrel.lock.json"), lock);
    for (const auto& r : service->requests())
        EXPECT_THAT(r["path"].get<std::string>(), ::testing::Not(HasSubstr("/versions/"))) << r.dump();

    // A next version without a lock that drops the query count is refused before anything is uploaded.
    const fs::path next = copy("inventory", "next");
    {
        std::string manifest = readFile(next / "manifest.json");
        manifest.replace(manifest.find("\"1.2.0\""), 7, "\"1.3.0\"");
        writeFileAtomic(next / "manifest.json", manifest);
        std::string code = readFile(next / "bag.go");
        const std::string query = "//ostrel:query\nfunc (b *Bag) Count(";
        code.replace(code.find(query), query.size(), "func (b *Bag) count(");
        writeFileAtomic(next / "bag.go", code);
    }
    auto breaking = ostrel({"module", "publish", "--release", "--compiler", "go"}, next);
    EXPECT_EQ(breaking.code, 5) << breaking.out << breaking.err;
    EXPECT_THAT(breaking.err, HasSubstr("the published 1.2.0"));
    EXPECT_EQ(service->uploads().size(), 3u);

    // The shop requires the inventory by name: the copy comes from the service, the range goes into its
    // manifest, whose members keep their order.
    const fs::path shop = copy("shop", "shop");
    fs::remove_all(shop / "requires");
    const auto order = memberOrder(readFile(shop / "manifest.json"));
    auto byName = ostrel({"module", "require", "inventory@^1.2"}, shop);
    ASSERT_EQ(byName.code, 0) << byName.out << byName.err;
    EXPECT_EQ(byName.out, "required inventory ^1.2, wrote requires/inventory.json with inventory 1.2.0\n");
    EXPECT_EQ(memberOrder(readFile(shop / "manifest.json")), order);
    EXPECT_EQ(json::parse(readFile(shop / "manifest.json"))["requires"], (json{{"inventory", "^1.2"}}));
    EXPECT_EQ(json::parse(readFile(shop / "requires" / "inventory.json")), json::parse(readFile(bag / "bag.manifest.json")));

    auto tested = ostrel({"module", "test"}, shop);
    ASSERT_EQ(tested.code, 0) << tested.out << tested.err;

    // From the inventory's directory: the result names the required module.
    fs::remove(shop / "requires" / "inventory.json");
    auto fromDirectory = ostrel({"module", "require", "../bag", "--json"}, shop);
    ASSERT_EQ(fromDirectory.code, 0) << fromDirectory.out << fromDirectory.err;
    EXPECT_EQ(json::parse(fromDirectory.out), (json{{"module", "inventory"}, {"version", "1.2.0"}}));
    EXPECT_EQ(readFile(shop / "requires" / "inventory.json"), readFile(bag / "bag.manifest.json"));

    // A directory whose name looks like a module reference is still a directory.
    copy("inventory", "inventory@^9");
    service->clearRequests();
    auto lookalike = ostrel({"module", "require", "inventory@^9", "shop", "--json"}, tmp.path());
    ASSERT_EQ(lookalike.code, 0) << lookalike.out << lookalike.err;
    EXPECT_EQ(json::parse(lookalike.out), (json{{"module", "inventory"}, {"version", "1.2.0"}}));
    EXPECT_TRUE(service->requests().empty());

    auto shopRelease = ostrel({"module", "publish", "--release", "--compiler", "go"}, shop);
    ASSERT_EQ(shopRelease.code, 0) << shopRelease.out << shopRelease.err;
    EXPECT_THAT(shopRelease.out, HasSubstr("published shop 0.3.0 for the project\n"));

    // Both are in the draft already; installing again changes nothing and says so.
    auto install = ostrel({"module", "install", "shop", "--json"}, shop);
    ASSERT_EQ(install.code, 0) << install.out << install.err;
    json installation = json::parse(install.out);
    ASSERT_FALSE(installation["modules"].empty()) << install.out;
    EXPECT_EQ(installation["modules"][0], (json{{"module", "shop"}, {"version", "0.3.0"}, {"previous", "0.3.0"},
                                                 {"shared", false}}));
    EXPECT_TRUE(installation["problems"].is_array());
    auto again = ostrel({"module", "install", "inventory"}, shop);
    ASSERT_EQ(again.code, 0) << again.out << again.err;
    EXPECT_THAT(again.out, HasSubstr("inventory 1.2.0 was installed already"));

    // A shared module new to the draft, while a shop row without its key is a problem of the draft.
    const std::string row = service->addRow("prj_demo", "shop", "items", json{{"kind", "tool"}, {"price", 3}});
    service->addModuleVersion(json{{"slug", "badges"}, {"version", "0.2.0"}, {"shared", true}});
    auto fresh = ostrel({"module", "install", "badges"}, shop);
    ASSERT_EQ(fresh.code, 0) << fresh.out << fresh.err;
    EXPECT_EQ(fresh.out, "installed badges 0.2.0\n"
                         "problem in shop/items: row " + row + " has no id\n"
                         "problem in shop/items: row " + row + " misses the required id\n"
                         "fix the draft catalog problems before releasing\n");

    // The newest release of staging holds both modules at their released versions.
    auto releases = ostrel({"release", "list", "--json"}, shop);
    ASSERT_EQ(releases.code, 0) << releases.out << releases.err;
    json newest = json::parse(releases.out)["items"][0];
    std::map<std::string, std::string> held;
    for (const auto& m : newest["modules"]) held[m["slug"]] = m["version"];
    EXPECT_EQ(held, (std::map<std::string, std::string>{{"inventory", "1.2.0"}, {"shop", "0.3.0"}})) << newest.dump();
}

TEST_F(Publishing, LaterStepsKeepWhatEarlierStepsDid) {
    const fs::path bag = copy("inventory", "bag");
    auto first = ostrel({"module", "publish", "--release", "--compiler", "go"}, bag);
    ASSERT_EQ(first.code, 0) << first.out << first.err;

    // The same version again from another directory without a lock: the service refuses it, no lock.
    const fs::path again = copy("inventory", "again");
    auto refused = ostrel({"module", "publish", "--release", "--compiler", "go"}, again);
    EXPECT_EQ(refused.code, 5) << refused.out << refused.err;
    EXPECT_FALSE(fs::exists(again / "ostrel.lock.json"));

    // A release step that fails leaves the upload and the lock, and says so.
    std::string manifest = readFile(again / "manifest.json");
    manifest.replace(manifest.find("\"1.2.0\""), 7, "\"1.2.1\"");
    writeFileAtomic(again / "manifest.json", manifest);
    service->answerNext("/content/v1/projects/prj_demo/modules/inventory/release", 500,
                        R"({"error": {"code": "internal", "message": "the release store is down"}})", "POST");
    auto failed = ostrel({"module", "publish", "--release", "--compiler", "go"}, again);
    EXPECT_EQ(failed.code, 1) << failed.out << failed.err;
    EXPECT_EQ(failed.err, "ostrel: published inventory 1.2.1, but it was not released on staging: the release store is down\n");
    EXPECT_TRUE(fs::exists(again / "ostrel.lock.json"));
    EXPECT_EQ(service->uploads().back()["status"], 201);
}

// An upload answer that does not name what was uploaded fails the upload step: nothing is released (there
// is no version to release) and no lock is written.
TEST_F(Publishing, AnUploadAnswerThatNamesNoVersionReleasesNothing) {
    const fs::path bag = copy("inventory", "bag");
    struct {
        std::string body, missing;
    } cases[] = {
        {"null", "id, slug, version"},
        {"{}", "id, slug, version"},
        {R"({"id": "mv_1", "slug": "inventory", "version": ""})", "version"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        service->clearRequests();
        service->answerNext("/content/v1/projects/prj_demo/modules/versions", 201, c.body, "POST");
        auto r = ostrel({"module", "publish", "--release", "--compiler", "go"}, bag);
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_EQ(r.err, "ostrel: decode upload answer: no " + c.missing + "\n");
        EXPECT_FALSE(fs::exists(bag / "ostrel.lock.json"));
        int uploads = 0;
        for (const auto& req : service->requests()) {
            EXPECT_THAT(req["path"].get<std::string>(), ::testing::Not(HasSubstr("/release"))) << req.dump();
            if (req["method"] == "POST") uploads++;
        }
        EXPECT_EQ(uploads, 1);
    }
}

TEST_F(Publishing, SharedWithoutAProject) {
    tempDir elsewhere;
    fs::copy(fixtures / "inventory", elsewhere / "inventory", fs::copy_options::recursive);
    auto shared = runOstrel({"module", "publish", "--shared", "--compiler", "go", "--address", service->address()}, env,
                            elsewhere / "inventory");
    ASSERT_EQ(shared.code, 0) << shared.out << shared.err;
    EXPECT_EQ(shared.out, "published inventory 1.2.0-dev.1 for every project\n");
    EXPECT_EQ(service->uploads()[0]["target"], "/content/v1/modules?dev=true");
    for (const auto& r : service->requests()) EXPECT_THAT(r["path"].get<std::string>(), ::testing::Not(HasSubstr("/release")));
}

TEST_F(Publishing, ProdAndMissingSettingsFailBeforeTheBuild) {
    const fs::path bag = copy("inventory", "bag");
    auto prod = ostrel({"module", "publish", "--environment", "prod", "--compiler", "go"}, bag);
    EXPECT_EQ(prod.code, 2) << prod.out << prod.err;
    EXPECT_THAT(prod.err, HasSubstr("ostrel module publish puts the module on staging, not on prod"));
    EXPECT_FALSE(fs::exists(bag / "bag.wasm"));

    auto install = ostrel({"module", "install", "inventory", "--env", "prod"}, bag);
    EXPECT_EQ(install.code, 2) << install.out << install.err;
    EXPECT_THAT(install.err, HasSubstr("module installation changes the draft; select --env staging"));

    auto usage = ostrel({"module", "require", "inventory"}, bag);
    EXPECT_EQ(usage.code, 2) << usage.out << usage.err;
    EXPECT_THAT(usage.err, HasSubstr("ostrel module require takes the directory of a module or <module>@<range>"));
    EXPECT_TRUE(service->requests().empty());
}

}  // namespace
}  // namespace ostrel::testing
