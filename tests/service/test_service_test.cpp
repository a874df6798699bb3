// The test service's module publishing and installation: dev numbering, range selection and the
// requires rules, spoken over HTTP as the tool speaks them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "service/test_service.h"

namespace ostrel::testing {
namespace {

using json = nlohmann::ordered_json;

// Eight bytes built with an explicit length, because the literal holds NUL bytes that would
// otherwise cut the string short. It is the default uploaded file and the content the stored
// upload is compared against.
const std::string wasmBytes("\0asm\x01\0\0\0", 8);

// A range as a path segment ("^" is escaped, as the tool's escaping does).
std::string escaped(const std::string& range) {
    // Only '^' is replaced; every other character, including '~' and '*', passes through
    // unchanged, so "^1.2" becomes "%5E1.2" and "~1.2" stays as it is.
    std::string out;
    for (char ch : range) out += ch == '^' ? std::string("%5E") : std::string(1, ch);
    return out;
}

// Each test gets its own testService, started in SetUp. The helpers reach it over loopback with
// the seeded bearer token; a test builds a bare client of its own where it needs control endpoints
// or a request without the token.
class moduleServiceTest : public ::testing::Test {
protected:
    void SetUp() override { service.start(); }

    // The seeded project's base path; every module route in these tests is appended to it.
    std::string projectPath() const { return std::string("/content/v1/projects/") + testService::seededProject; }

    // Any method other than GET or PUT goes out as a POST, so callers use it for POST as well. A
    // new client is made per request, and the body is always labelled as JSON.
    httplib::Result send(const std::string& method, const std::string& path, const std::string& body = "") {
        httplib::Client client("127.0.0.1", service.port());
        httplib::Headers headers{{"Authorization", std::string("Bearer ") + testService::seededToken}};
        if (method == "GET") return client.Get(path.c_str(), headers);
        if (method == "PUT") return client.Put(path.c_str(), headers, body, "application/json");
        return client.Post(path.c_str(), headers, body, "application/json");
    }

    // Always sends the four parts in the order wasm, manifest, samples, contract, with the
    // manifest serialized from JSON. A manifest that is an array or lacks a version therefore
    // still makes a well-formed request, and any refusal comes from the service.
    httplib::Result upload(const std::string& path, const json& manifest, const std::string& wasm = wasmBytes) {
        httplib::Client client("127.0.0.1", service.port());
        httplib::Headers headers{{"Authorization", std::string("Bearer ") + testService::seededToken}};
        httplib::MultipartFormDataItems items{
            {"wasm", wasm, "shop.wasm", "application/octet-stream"},
            {"manifest", manifest.dump(), "", ""},
            {"samples", "{}", "", ""},
            {"contract", R"({"types":{}})", "", ""},
        };
        return client.Post(path.c_str(), headers, items);
    }

    // Dereferences the result, so callers check it first with ASSERT_TRUE; a body that is not JSON
    // throws.
    static json body(const httplib::Result& r) { return json::parse(r->body); }
    // Meant for error answers: value() works only on an object, so the body must carry an "error"
    // object. It yields "" when that object has no code.
    static std::string code(const httplib::Result& r) { return body(r)["error"].value("code", ""); }

    // Builds the control payload from slug, version and manifest. Keys in extra (dev, shared,
    // project, contract) are then added or override it. The returned string is what the
    // installation test uses as the version id.
    std::string add(const std::string& slug, const std::string& version, json manifest = json::object(),
                    json extra = json::object()) {
        json v = {{"slug", slug}, {"version", version}, {"manifest", manifest}};
        for (auto& [k, x] : extra.items()) v[k] = x;
        return service.addModuleVersion(v.dump());
    }

    // One service per test, so versions, rows and recorded uploads never carry over from one test
    // to the next.
    testService service;
};

TEST_F(moduleServiceTest, uploadsAreNumberedAndRefusedByTheirVersions) {
    const std::string own = projectPath() + "/modules/versions";
    const json manifest = {{"module", "shop"}, {"version", "0.4.1"}, {"functions", json::object()}};
    // Each upload changes what the next one sees, so the order matters. Two dev builds of 0.4.1
    // take dev.1 and dev.2, then the release 0.4.1 is made. After that, a repeat release, a new
    // dev build and a shared 0.4.1 are all refused.
    struct step {
        std::string path;
        int status;
        std::string versionOrCode;
    } steps[] = {
        {own + "?dev=true", 201, "0.4.1-dev.1"},
        {own + "?dev=true", 201, "0.4.1-dev.2"},
        {own, 201, "0.4.1"},
        {own, 409, "version_exists"},
        {own + "?dev=true", 409, "version_released"},
        // A shared version is seen by every project, so it may not repeat the project's own 0.4.1 either.
        {"/content/v1/modules", 409, "version_exists"},
    };
    for (const auto& s : steps) {
        auto r = upload(s.path, manifest);
        ASSERT_TRUE(r) << s.path;
        EXPECT_EQ(r->status, s.status) << s.path << " " << r->body;
        // On success the response echoes the slug and the assigned version. shared is false
        // because every 201 here comes from the project route, and dev is true exactly when the
        // path carried dev=true.
        if (s.status == 201) {
            EXPECT_EQ(body(r)["version"], s.versionOrCode);
            EXPECT_EQ(body(r)["slug"], "shop");
            EXPECT_EQ(body(r)["shared"], false);
            EXPECT_EQ(body(r)["dev"], s.path.find("dev=true") != std::string::npos);
        } else {
            EXPECT_EQ(code(r), s.versionOrCode) << r->body;
        }
    }
    // Another line is numbered on its own; a shared dev build counts the dev builds seen by every project.
    auto shared = upload("/content/v1/modules?dev=true", {{"module", "shop"}, {"version", "0.5.0"}});
    EXPECT_EQ(body(shared)["version"], "0.5.0-dev.1");
    EXPECT_EQ(body(shared)["shared"], true);

    // Seven attempts were made, the six steps plus the shared dev build, and each one is recorded,
    // refusals included. Index 4 is the version_released refusal.
    auto uploads = service.uploads();
    ASSERT_EQ(uploads.size(), 7u);
    EXPECT_EQ(uploads[0].target, own + "?dev=true");
    EXPECT_EQ(uploads[4].status, 409);
    std::vector<std::string> names;
    for (const auto& p : uploads[0].parts) names.push_back(p.name);
    EXPECT_THAT(names, ::testing::ElementsAre("wasm", "manifest", "samples", "contract"));
    EXPECT_EQ(uploads[0].parts[0].filename, "shop.wasm");
    EXPECT_EQ(uploads[0].parts[0].content, wasmBytes);
    // The manifest part round-trips: its stored text parses back to the JSON that was sent.
    EXPECT_EQ(json::parse(uploads[0].parts[1].content), manifest);

    // The same through the control endpoint: fields as text, files as their first bytes in hex.
    httplib::Client client("127.0.0.1", service.port());
    // Read with a client that sends no Authorization header.
    json listed = json::parse(client.Get("/_test/uploads")->body);
    // A file part is shown as the hex of its opening bytes, and its size 8 is the full length of
    // wasmBytes.
    EXPECT_EQ(listed[0]["parts"][0]["text"], "0061736d");
    EXPECT_EQ(listed[0]["parts"][0]["size"], 8);
    // A text field such as samples comes back verbatim.
    EXPECT_EQ(listed[0]["parts"][2]["text"], "{}");
}

TEST_F(moduleServiceTest, badUploadsAreRefusedAndAddNothing) {
    const std::string own = projectPath() + "/modules/versions";
    const json manifest = {{"module", "shop"}, {"version", "1.0.0"}};
    httplib::Client client("127.0.0.1", service.port());
    httplib::Headers auth{{"Authorization", std::string("Bearer ") + testService::seededToken}};
    struct refusal {
        std::string name;
        std::function<httplib::Result()> send;
        int status;
        std::string code;
    } cases[] = {
        {"not a WebAssembly file", [&] { return upload(own, manifest, "PK\x03\x04"); }, 422, "invalid_upload"},
        {"an empty file", [&] { return upload(own, manifest, ""); }, 422, "invalid_upload"},
        {"no version", [&] { return upload(own, {{"module", "shop"}}); }, 422, "invalid_upload"},
        {"a version that is no version", [&] { return upload(own, {{"module", "shop"}, {"version", "one"}}); }, 422,
         "invalid_upload"},
        {"a manifest array", [&] { return upload(own, json::array()); }, 422, "invalid_upload"},
        {"a missing part",
         [&] {
             // Only two of the four parts are sent, so the refusal is for the missing samples and
             // contract.
             return client.Post(own.c_str(), auth,
                                httplib::MultipartFormDataItems{{"wasm", wasmBytes, "shop.wasm", ""},
                                                                {"manifest", manifest.dump(), "", ""}});
         },
         422, "invalid_upload"},
        {"a JSON body", [&] { return send("POST", own, manifest.dump()); }, 422, "invalid_upload"},
        {"no token",
         [&] {
             // A request without headers, so it is refused with 401 no matter what its parts hold.
             return client.Post(own.c_str(), httplib::MultipartFormDataItems{{"wasm", wasmBytes, "shop.wasm", ""}});
         },
         401, "unauthorized"},
    };
    for (const auto& c : cases) {
        auto r = c.send();
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->status, c.status) << c.name << " " << r->body;
        EXPECT_EQ(code(r), c.code) << c.name;
    }
    // Refused uploads are still recorded, one per case, including the one without a token.
    EXPECT_EQ(service.uploads().size(), std::size(cases));
    // '*' matches any version, so a 404 shows that no case stored a shop version.
    EXPECT_EQ(send("GET", projectPath() + "/modules/shop/versions/*")->status, 404);
}

TEST_F(moduleServiceTest, aRangeSelectsTheHighestReleaseElseTheHighestDevBuild) {
    // 1.9.0 and 1.10.0 together check that version parts compare as numbers: compared as text,
    // "10" would sort before "9".
    for (const char* v : {"0.0.3", "0.0.4", "0.4.0", "0.4.2", "0.5.0", "1.0.0", "1.2.0", "1.9.0", "1.10.0"}) add("shop", v);
    add("shop", "2.0.0-dev.2", json::object(), {{"dev", true}});
    // dev.10 beside dev.2 checks the same numeric comparison for the dev counter.
    add("shop", "2.0.0-dev.10", json::object(), {{"dev", true}});
    add("shop", "1.11.0-dev.1", json::object(), {{"dev", true}});
    std::string other = service.addProject("Other");
    add("shop", "1.12.0", json::object(), {{"shared", false}, {"project", other}});  // not seen by the demo project
    // Added last, with a manifest that lacks its version and with a contract. The lookups below
    // expect the version filled into every manifest, and 1.0.1 is the only version with a
    // contract.
    add("shop", "1.0.1", {{"module", "shop"}}, {{"contract", {{"types", json::object()}}}});

    // "^0.0" gives 0.0.4, while "^0.0.3" gives only 0.0.3. "^1.2" keeps major 1 and gives 1.10.0,
    // while "~1.2" stays in 1.2.x. "1.0" acts as 1.0.x and gives 1.0.1. "^1" prefers the release
    // 1.10.0 over 1.11.0-dev.1. "^2" and "~1.11" match only dev builds, so the highest dev build
    // wins. "1.12.0" belongs to the other project, and "^0.6" is above every version.
    struct lookup {
        std::string range, version;
    } cases[] = {
        {"^0.4", "0.4.2"},   {"^0.0.3", "0.0.3"}, {"^0.0", "0.0.4"},   {"^1", "1.10.0"},
        {"^1.2", "1.10.0"},  {"~1.2", "1.2.0"},   {"1.0", "1.0.1"},    {"1.2.0", "1.2.0"},
        {"*", "1.10.0"},     {"latest", "1.10.0"}, {"^2", "2.0.0-dev.10"}, {"2.0.0-dev.2", "2.0.0-dev.2"},
        {"~1.11", "1.11.0-dev.1"}, {"1.12.0", ""}, {"^3", ""},       {"^0.6", ""},
    };
    for (const auto& c : cases) {
        auto r = send("GET", projectPath() + "/modules/shop/versions/" + escaped(c.range));
        ASSERT_TRUE(r);
        // An empty expected version marks a range that must find nothing.
        if (c.version.empty()) {
            EXPECT_EQ(r->status, 404) << c.range << " " << r->body;
            EXPECT_EQ(code(r), "module_not_found") << c.range;
            continue;
        }
        ASSERT_EQ(r->status, 200) << c.range << " " << r->body;
        EXPECT_EQ(body(r)["module"]["version"], c.version) << c.range;
        // The dev flag is expected exactly when the version has a "-dev." suffix.
        EXPECT_EQ(body(r)["module"]["dev"], c.version.find("-dev.") != std::string::npos) << c.range;
        EXPECT_EQ(body(r)["manifest"]["version"], c.version) << c.range;
    }
    // The contract comes back as it was sent; a version added without one returns null.
    EXPECT_EQ(body(send("GET", projectPath() + "/modules/shop/versions/1.0.1"))["contract"], json({{"types", json::object()}}));
    EXPECT_TRUE(body(send("GET", projectPath() + "/modules/shop/versions/1.0.0"))["contract"].is_null());
    // A range that does not parse gets 422, apart from the 404 for a valid range that matches
    // nothing.
    EXPECT_EQ(send("GET", projectPath() + "/modules/shop/versions/%5Ebanana")->status, 422);

    // The list is every visible version, by module, the newest first.
    std::vector<std::string> listed;
    // Filtering on slug limits the check to shop, whatever other modules the seeded project sees.
    for (const auto& v : body(send("GET", projectPath() + "/modules/versions")))
        if (v["slug"] == "shop") listed.push_back(v["version"]);
    // Versions run newest first by precedence: the 2.0.0 dev builds (dev.10 above dev.2), then
    // 1.11.0-dev.1 above the 1.10.0 release. The other project's 1.12.0 is absent.
    EXPECT_THAT(listed, ::testing::ElementsAre("2.0.0-dev.10", "2.0.0-dev.2", "1.11.0-dev.1", "1.10.0", "1.9.0",
                                               "1.2.0", "1.0.1", "1.0.0", "0.5.0", "0.4.2", "0.4.0", "0.0.4", "0.0.3"));
}

TEST_F(moduleServiceTest, installingBringsRequirementsAndRefusesConflicts) {
    add("lib", "1.0.0");
    add("lib", "1.1.0");
    std::string lib2 = add("lib", "2.0.0");
    // ~1.0 admits only lib 1.0.x, so once other is installed, any lib 2 is blocked.
    std::string other = add("other", "1.0.0", {{"requires", {{"lib", "~1.0"}}}});
    std::string app1 = add("app", "1.0.0", {{"requires", {{"lib", "^1.0"}}}});
    std::string app2 = add("app", "2.0.0", {{"requires", {{"lib", "^2.0"}}}});
    // Requires a module that has no versions at all.
    std::string broken = add("app", "3.0.0", {{"requires", {{"nothing", "^1"}}}});
    // The service-side map of installed module to version, compared whole before and after each
    // refusal.
    auto installed = [&] { return service.installed(testService::seededProject); };
    auto put = [&](const std::string& module, const std::string& id) {
        return send("PUT", projectPath() + "/modules/" + module, json{{"versionId", id}}.dump());
    };
    auto slugsAndVersions = [](const json& list) {
        std::vector<std::string> out;
        for (const auto& m : list) out.push_back(m["slug"].get<std::string>() + " " + m["version"].get<std::string>());
        return out;
    };

    // Installing other pulls in lib at 1.0.0, the only version ~1.0 admits. The answer lists the
    // requested module first, then what it brought along.
    auto r = put("other", other);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_THAT(slugsAndVersions(body(r)), ::testing::ElementsAre("other 1.0.0", "lib 1.0.0"));
    // The first entry's versionId is the id that add returned.
    EXPECT_EQ(body(r)[0]["versionId"], other);

    // lib 1.0.0 is installed and fits ^1.0, so it stays although 1.1.0 would fit too.
    r = put("app", app1);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_THAT(slugsAndVersions(body(r)), ::testing::ElementsAre("app 1.0.0", "lib 1.0.0"));
    auto before = installed();
    EXPECT_EQ(before["lib"], "1.0.0");

    // mv_none is an id that no add returned. Passing other's id under app names a version of a
    // different module, hence module_mismatch.
    struct conflict {
        std::string module, id;
        int status;
        std::string code;
    } refused[] = {
        {"app", app2, 409, "requires_conflict"},    // needs lib 2, which the installed other refuses
        {"lib", lib2, 409, "requires_conflict"},    // installed app and other require lib 1
        {"app", broken, 409, "requires_conflict"},  // nothing fits its requirement
        {"app", "mv_none", 404, "module_not_found"},
        {"app", other, 422, "module_mismatch"},
        {"ghost", app1, 404, "module_not_found"},
    };
    // Every refusal must leave the installed set exactly as it was, so a failed install never
    // applies part of itself.
    for (const auto& c : refused) {
        r = put(c.module, c.id);
        EXPECT_EQ(r->status, c.status) << c.module << " " << c.id << " " << r->body;
        EXPECT_EQ(code(r), c.code) << c.module << " " << c.id;
        EXPECT_EQ(installed(), before) << c.module << " " << c.id;
    }

    // The release of a module installs it the same way and publishes the draft with every installed module.
    r = send("POST", projectPath() + "/modules/app/release", json{{"versionId", app2}}.dump());
    EXPECT_EQ(r->status, 409) << r->body;
    r = send("POST", projectPath() + "/modules/lib/release", json{{"versionId", lib2}}.dump());
    EXPECT_EQ(code(r), "requires_conflict");
    // Both releases were refused, so nothing reached staging.
    auto releases = body(send("GET", projectPath() + "/environments/staging/releases"));
    EXPECT_TRUE(releases.empty());
}

TEST_F(moduleServiceTest, aModuleReleasePublishesTheDraftWithManifests) {
    // lib requires nothing, so the release goes through; the function entry checks that manifests
    // reach the release.
    std::string id = add("lib", "1.0.0", {{"functions", {{"get", {{"kind", "query"}}}}}});
    auto r = send("POST", projectPath() + "/modules/lib/release", json{{"versionId", id}}.dump());
    ASSERT_EQ(r->status, 201) << r->body;
    // The first release of staging is numbered 1.
    EXPECT_EQ(body(r), json({{"version", 1}}));
    json release = body(send("GET", projectPath() + "/environments/staging/releases/1"));
    EXPECT_EQ(release["version"], 1);
    std::vector<std::string> slugs;
    for (const auto& m : release["modules"]) {
        slugs.push_back(m["slug"]);
        EXPECT_TRUE(m["manifest"].is_object());
    }
    // The release holds every installed module: the seeded inventory, then the newly released lib.
    EXPECT_THAT(slugs, ::testing::ElementsAre("inventory", "lib"));
    EXPECT_EQ(release["modules"][1]["manifest"]["functions"]["get"]["kind"], "query");
}

TEST_F(moduleServiceTest, theCatalogCheckNamesTheRowsOfEachProblem) {
    const std::string project = testService::seededProject;
    // a and b share the id sword, c has no id, d is marked invalid and e lacks a name. The
    // settings catalog gets two rows.
    std::string a = service.addRow(project, "inventory", "items", R"({"id": "sword", "name": "Sword"})");
    std::string b = service.addRow(project, "inventory", "items", R"({"id": "sword", "name": "Other sword"})");
    std::string c = service.addRow(project, "inventory", "items", R"({"name": "Nameless"})");
    std::string d = service.addRow(project, "inventory", "items", R"({"id": "axe", "name": "Axe", "invalid": true})");
    std::string e = service.addRow(project, "inventory", "items", R"({"id": "bow"})");
    std::string s1 = service.addRow(project, "inventory", "settings", R"({})");
    std::string s2 = service.addRow(project, "inventory", "settings", R"({})");

    // Checks the frame of a catalog's answer, then returns each problem's message with the ids of
    // its rows. Inside this lambda, b is the response body and shadows the row id b.
    auto problems = [&](const std::string& catalog) {
        auto r = send("GET", projectPath() + "/modules/inventory/catalogs/" + catalog);
        EXPECT_EQ(r->status, 200) << r->body;
        json b = body(r);
        EXPECT_EQ(b["module"], "inventory");
        EXPECT_EQ(b["catalog"], catalog);
        EXPECT_TRUE(b["declaration"].is_object());
        std::vector<std::pair<std::string, std::vector<std::string>>> out;
        for (const auto& p : b["problems"]) out.emplace_back(p["message"], p["rows"]);
        return out;
    };
    using problem = std::pair<std::string, std::vector<std::string>>;
    // Unordered, since the order of problems is not fixed. Row c appears twice: once for lacking
    // an id, and once for missing the declared required id.
    EXPECT_THAT(problems("items"),
                ::testing::UnorderedElementsAre(problem{"row " + c + " has no id", {c}},
                                                problem{"2 rows have the id \"sword\"", {a, b}},
                                                problem{"row " + d + " is marked invalid", {d}},
                                                problem{"row " + c + " misses the required id", {c}},
                                                problem{"row " + e + " misses the required name", {e}}));
    // settings is reported as a single catalog, so its two rows make one problem that names both.
    EXPECT_THAT(problems("settings"),
                ::testing::ElementsAre(problem{"the single catalog settings holds 2 rows", {s1, s2}}));
    // An unknown catalog name and the quests module's items both answer 404.
    EXPECT_EQ(send("GET", projectPath() + "/modules/inventory/catalogs/nothing")->status, 404);
    EXPECT_EQ(send("GET", projectPath() + "/modules/quests/catalogs/items")->status, 404);
}

TEST_F(moduleServiceTest, theControlEndpointsAddVersionsAndRowsAndShowTheDraft) {
    httplib::Client control("127.0.0.1", service.port());
    auto post = [&](const std::string& path, const json& b) { return control.Post(path.c_str(), b.dump(), "application/json"); };
    std::string other = service.addProject("Other");

    // A version that is not shared, owned by the other project.
    auto r = post("/_test/module-versions", {{"slug", "lib"}, {"version", "1.0.0"}, {"shared", false}, {"project", other}});
    ASSERT_EQ(r->status, 200) << r->body;
    std::string id = body(r)["id"];
    // Only its project sees a version that is not shared; the manifest got the module name and version.
    EXPECT_EQ(send("GET", projectPath() + "/modules/lib/versions/1.0.0")->status, 404);
    auto seen = send("GET", std::string("/content/v1/projects/") + other + "/modules/lib/versions/1.0.0");
    ASSERT_EQ(seen->status, 200) << seen->body;
    // The module object has exactly these five fields, and its id is the one the control endpoint
    // returned.
    EXPECT_EQ(body(seen)["module"], json({{"id", id}, {"slug", "lib"}, {"version", "1.0.0"}, {"dev", false}, {"shared", false}}));
    // No manifest was sent, so the stored one holds only the module name and version the service
    // filled in.
    EXPECT_EQ(body(seen)["manifest"], json({{"module", "lib"}, {"version", "1.0.0"}}));

    // Each is refused with 422: one has no slug, one a version that does not parse, and one is not
    // shared but names no project.
    for (const json& bad : {json{{"version", "1.0.0"}}, json{{"slug", "lib"}, {"version", "one"}},
                            json{{"slug", "lib"}, {"version", "1.0.0"}, {"shared", false}}})
        EXPECT_EQ(post("/_test/module-versions", bad)->status, 422) << bad.dump();

    // A row without an id is still stored, and the catalog lists it under the id this call
    // returns.
    r = post("/_test/rows", {{"project", testService::seededProject}, {"module", "inventory"}, {"catalog", "items"},
                             {"body", {{"name", "Keyless"}}}});
    ASSERT_EQ(r->status, 200) << r->body;
    auto rows = body(send("GET", projectPath() + "/modules/inventory/catalogs/items/rows"));
    ASSERT_EQ(rows["items"].size(), 1u);
    EXPECT_EQ(rows["items"][0]["id"], body(r)["id"]);

    // The seeded project starts with inventory 1.0.0 installed and nothing else.
    auto installed = json::parse(control.Get((std::string("/_test/projects/") + testService::seededProject + "/installed").c_str())->body);
    EXPECT_EQ(installed, json::parse(R"([{"slug": "inventory", "versionId": "mv_inventory_1.0.0", "version": "1.0.0"}])"));
}

}  // namespace
}  // namespace ostrel::testing
