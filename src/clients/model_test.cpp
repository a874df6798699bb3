/*
 * Tests the parts the two generate commands share: the naming and literal helpers, how resolve
 * follows type aliases, module choice and the release summary, and whole runs of client and server
 * generate against the fake service of the clientsTest fixture. The fixture's useProject signs in
 * and picks an environment, publish stores a release and returns its number, and run invokes the
 * tool and captures exit code and output. The runs pin down an exit code per failure kind: 2 for
 * usage errors, 3 when not signed in, 4 for a missing release and 1 for any other error. They also
 * check which requests reached the service and that a failed run leaves the output file as it was.
 */
#include "clients/model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "clients/clients_test_support.h"
#include "clients/go.h"
#include "clients/shape.h"
#include "clients/typescript.h"
#include "contract/records.h"

namespace ostrel::clients {
namespace {

using ::testing::HasSubstr;
using testsupport::clientsTest;
using testsupport::moduleJSON;
using testsupport::readText;
using testsupport::toolRun;
namespace fs = std::filesystem;

// Each row gives one input and its PascalCase, camelCase and Go package form. Any non-letter,
// non-digit run separates fields, so "../../etc" gives "Etc". A byte that is not UTF-8 is also a
// separator: "a\xff" "b" gives "AB". Non-ASCII letters are kept as they are. A leading digit or an
// empty text takes "Value" in the casings and "ostrel" in the package name. A package name that
// would be a Go keyword takes a "module" suffix: "map" becomes "mapmodule".
TEST(Names, CasingAndPackageNames) {
    struct row {
        std::string text, pascal, camel, package;
    };
    // "a\xff" "b" is split into two literals because a C++ hex escape swallows every hex digit
    // after it, and 'b' is one.
    for (const row& r : std::vector<row>{
             {"inventory", "Inventory", "inventory", "inventory"},
             {"daily_reward", "DailyReward", "dailyReward", "dailyreward"},
             {"gold-coins", "GoldCoins", "goldCoins", "goldcoins"},
             {"NPCState", "NPCState", "nPCState", "npcstate"},
             {"2x", "Value2x", "value2x", "ostrel2x"},
             {"", "Value", "value", "ostrel"},
             {"player__stats", "PlayerStats", "playerStats", "playerstats"},
             {"9lives", "Value9lives", "value9lives", "ostrel9lives"},
             {"ünï-cöde", "ÜnïCöde", "ünïCöde", "ünïcöde"},
             {"map", "Map", "map", "mapmodule"},
             {"type", "Type", "type", "typemodule"},
             {"game-client", "GameClient", "gameClient", "gameclient"},
             {"../../etc", "Etc", "etc", "etc"},
             {"a\xff" "b", "AB", "aB", "ab"},
         }) {
        EXPECT_EQ(pascalName(r.text), r.pascal) << r.text;
        EXPECT_EQ(camelName(r.text), r.camel) << r.text;
        EXPECT_EQ(goPackage(r.text), r.package) << r.text;
    }
    // isGoKeyword answers for Go's reserved words only; "server" is an ordinary identifier.
    EXPECT_TRUE(isGoKeyword("fallthrough"));
    EXPECT_FALSE(isGoKeyword("server"));
}

// Go's column printed by strconv.Quote. The TypeScript literals are read back by node; C#'s follow its
// escape rules (\x would take up to four digits there). No UTF-16 string holds a byte that is not UTF-8.
TEST(Names, LiteralsOfEachLanguage) {
    // A row with empty typeScript and cSharp columns holds text that is not valid UTF-8. Both of
    // those languages must throw for it, while Go still quotes the raw bytes.
    struct row {
        std::string text, go, typeScript, cSharp;  // empty: no literal in that language
    };
    const std::vector<row> rows{
        {"plain", R"("plain")", "'plain'", R"("plain")"},
        {"a\"b\\c", R"("a\"b\\c")", R"('a"b\\c')", R"("a\"b\\c")"},
        {"it's", R"("it's")", R"('it\'s')", R"("it's")"},
        {"tab\there\nnl\r\a\b\f\v", R"("tab\there\nnl\r\a\b\f\v")", R"('tab\there\nnl\r\x07\b\f\v')",
         R"("tab\there\nnl\r\a\b\f\v")"},
        {"k\al", R"("k\al")", R"('k\x07l')", R"("k\al")"},
        {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")", R"('\x00\x1f\x7f')", R"("\u0000\u001f\u007f")"},
        {"\x01" "a", R"("\x01a")", R"('\x01a')", R"("\u0001a")"},
        {"\u0085", R"("\u0085")", R"('\u0085')", R"("\u0085")"},
        {"ünï €", "\"ünï €\"", "'ünï €'", "\"ünï €\""},
        {"\u00ad\u200b\u2028\u2029", R"("\u00ad\u200b\u2028\u2029")", R"('\u00ad\u200b\u2028\u2029')",
         R"("\u00ad\u200b\u2028\u2029")"},
        {"\U0001F600\U000E0001\U0010FFFF", "\"\U0001F600\\U000e0001\\U0010ffff\"", "'\U0001F600\\u{e0001}\\u{10ffff}'",
         "\"\U0001F600\\U000e0001\\U0010ffff\""},
        {"bad\xff" "byte\xc3", R"("bad\xffbyte\xc3")", "", ""},
        {"\\\"'", R"("\\\"'")", R"('\\"\'')", R"("\\\"'")"},
    };
    // Every TypeScript literal goes into one JavaScript array that node prints back as JSON. That
    // shows node reads each literal as exactly the original text. A trailing comma inside a
    // JavaScript array literal adds no element.
    std::string script = "console.log(JSON.stringify([";
    for (const row& r : rows) {
        EXPECT_EQ(literal(r.text), r.go);
        if (r.typeScript.empty()) {
            // Invalid UTF-8 has no TypeScript or C# literal, so the row is checked for a throw and
            // left out of the node script.
            EXPECT_THROW(typeScriptString(r.text), error);
            EXPECT_THROW(cSharpLiteral(r.text), error);
            continue;
        }
        EXPECT_EQ(typeScriptString(r.text), r.typeScript);
        EXPECT_EQ(cSharpLiteral(r.text), r.cSharp);
        script += r.typeScript + ",";
    }
    script += "]));\n";

    testing::tempDir dir;
    // The script is written in binary mode so the literals' bytes reach node unchanged.
    std::ofstream(dir / "literals.js", std::ios::binary) << script;
    testsupport::checkRun node = testsupport::runChecker("node", {"literals.js"}, dir.path());
    ASSERT_EQ(node.exit, 0) << node.output;
    json::value read = json::parse(node.output);
    // i walks node's output array in step with the rows that had a TypeScript literal. ASSERT_LT
    // stops the test if node printed fewer items than expected.
    std::size_t i = 0;
    for (const row& r : rows) {
        if (r.typeScript.empty()) continue;
        ASSERT_LT(i, read.items().size());
        EXPECT_EQ(read.items()[i++].text(), r.text) << r.typeScript;
    }
}

TEST(Names, CSharpNamespaces) {
    // A keyword is accepted only after @, as in "@class".
    for (std::string_view ok : {"Game", "My.Game", "_x.Y2", "Ünï.Cöde", "@class.Game"}) EXPECT_TRUE(isCSharpNamespace(ok)) << ok;
    // A namespace is refused if it has an empty part, a leading digit, or a bare keyword in any
    // part. It is also refused if it has a newline, semicolon, space or hyphen, any of which would
    // carry text out of the namespace line of the generated file.
    for (std::string_view bad : {"", ".Game", "Game.", "My..Game", "2Game", "class", "Game.namespace", "Game\nusing X",
                                   "Game;", "Game Two", "A-B", "@"})
        EXPECT_FALSE(isCSharpNamespace(bad)) << bad;
}

// Builds a named-type contract from a JSON object: each member's value is decoded as a schema
// under its key.
contract::contract contractOf(const std::string& typesJSON) {
    contract::contract c;
    json::value v = json::parse(typesJSON);
    for (const auto& m : v.members()) c[m.key] = contract::decodeSchema(m.val, false);
    return c;
}

// Decodes a single schema from JSON text, with the same decode flag that contractOf passes.
contract::typeSchema schemaOf(const std::string& text) { return contract::decodeSchema(json::parse(text), false); }

// resolve replaces alias references with the type they stand for. Total resolves to Cost, then to
// Price, and gives integer with Cost's nullable carried along. References to records, allOf
// compositions, enums, names missing from the contract and ostrel: references are returned
// unchanged.
TEST(Resolve, AliasesResolveRecordsAndEnumsStayNames) {
    contract::contract types = contractOf(R"({
        "Price": {"type": "integer"},
        "Cost": {"$ref": "#/types/Price", "nullable": true},
        "Total": {"$ref": "#/types/Cost"},
        "Tags": {"type": "array", "items": {"type": "string"}},
        "Money": {"$ref": "ostrel:amount"},
        "Item": {"type": "object", "properties": {"id": {"type": "string"}}},
        "Sale": {"allOf": [{"$ref": "#/types/Item"}]},
        "Color": {"type": "string", "enum": ["red"]},
        "Loop": {"$ref": "#/types/Loop2"},
        "Loop2": {"$ref": "#/types/Loop"}
    })");
    // This copy lets the last check show that resolve left the contract as it was, even after the
    // looping alias threw.
    contract::contract before = types;
    auto json = [&](const std::string& s) { return json::encode(contract::toJSON(resolve(types, schemaOf(s)))); };
    EXPECT_EQ(json(R"({"$ref": "#/types/Total"})"), R"({"type":"integer","nullable":true})");
    EXPECT_EQ(json(R"({"$ref": "#/types/Price", "nullable": true})"), R"({"type":"integer","nullable":true})");
    EXPECT_EQ(json(R"({"$ref": "#/types/Tags"})"), R"({"type":"array","items":{"type":"string"}})");
    EXPECT_EQ(json(R"({"$ref": "#/types/Money"})"), R"({"$ref":"ostrel:amount"})");
    for (const char* kept : {"Item", "Sale", "Color", "Missing"})
        EXPECT_EQ(json(std::string(R"({"$ref": "#/types/)") + kept + "\"}"), std::string(R"({"$ref":"#/types/)") + kept + "\"}");
    EXPECT_EQ(json(R"({"$ref": "ostrel:window", "nullable": true})"), R"({"$ref":"ostrel:window","nullable":true})");
    // A release whose aliases loop is refused with an error, not a crash.
    EXPECT_THROW(resolve(types, schemaOf(R"({"$ref": "#/types/Loop"})")), error);
    EXPECT_EQ(json::encode(contract::toJSON(types)), json::encode(contract::toJSON(before)));
}

// Function kinds are query, mutation, on and timer. The second flag marks kick as server-only. The
// game client keeps only Alpha and zeta, and the server client adds kick, with its mutation flag
// set. Uppercase "Alpha" sorts before lowercase names because ordering is by bytes.
TEST(Model, SummaryAndModuleChoice) {
    contract::function query{"query", false, false, {}, {}};
    contract::function serverOnly{"mutation", true, false, {}, {}};
    contract::function handler{"on", false, false, {}, {}};
    contract::function timer{"timer", false, false, {}, {}};
    std::map<std::string, contract::function> functions{
        {"zeta", query}, {"Alpha", query}, {"kick", serverOnly}, {"onJoin", handler}, {"tick", timer}};
    clientModule game = moduleOf("inventory", "0.4.1-dev.3", {}, functions, false);
    clientModule server = moduleOf("inventory", "0.4.1-dev.3", {}, functions, true);
    auto names = [](const clientModule& m) {
        std::vector<std::string> out;
        for (const auto& f : m.functions) out.push_back(f.name);
        return out;
    };
    EXPECT_EQ(names(game), (std::vector<std::string>{"Alpha", "zeta"}));
    EXPECT_EQ(names(server), (std::vector<std::string>{"Alpha", "kick", "zeta"}));
    EXPECT_TRUE(server.functions[1].mutation);

    clientRelease r;
    r.environment = "staging";
    r.release = 7;
    // The quiet module has only a timer, so it has no client functions. The summary leaves it out
    // and lists the rest in the order given. chosenModules drops quiet and sorts the remaining
    // modules by slug, putting economy first.
    r.modules = {game, moduleOf("economy", "1.2.0", {}, functions, false), moduleOf("quiet", "1.0.0", {}, {{"tick", timer}}, true)};
    EXPECT_EQ(r.summary(), "Release 7 of staging: inventory 0.4.1-dev.3, economy 1.2.0.");
    std::vector<clientModule> chosen = chosenModules(r.modules);
    ASSERT_EQ(chosen.size(), 2u);
    EXPECT_EQ(chosen[0].slug, "economy");
    EXPECT_EQ(chosen[1].slug, "inventory");
    r.modules = {r.modules[2]};
    EXPECT_EQ(r.summary(), "Release 7 of staging: no modules.");
}

TEST(Model, NegativeReleaseVersionIsAUsageError) {
    // The address points at port 1 of loopback, so the usage message and exit classification 2
    // show the version was refused before any request was attempted.
    config::settings s{"http://127.0.0.1:1", "token", "prj", "staging", "", ""};
    try {
        loadReleaseVersion(-1, s);
        FAIL();
    } catch (const error& e) {
        EXPECT_EQ(e.message(), "--release-version must be a positive release version");
        ASSERT_NE(e.classification(), nullptr);
        EXPECT_EQ(e.classification()->exit, 2);
    }
}

// A minimal module with one string query, published next to the module under test so that the
// release always has something to generate.
const std::string shopQuery = moduleJSON("shop", R"({"list": {"kind": "query", "result": {"type": "string"}}})");

TEST_F(clientsTest, UsageErrorsComeBeforeAnyRequest) {
    useProject();
    struct row {
        std::vector<std::string> args;
        std::string message;
    };
    // The row with --lang go and no --output reports the missing output, so --output is checked
    // before the language. Values with newlines, a Go keyword package or a non-UTF-8 address are
    // refused. The message quotes them with Go escapes such as \n and \xff.
    for (const row& r : std::vector<row>{
             {{"client", "generate", "--lang", "go"}, "--output is required"},
             {{"client", "generate", "--lang", "go", "--output", "x.ts"}, "unknown language \"go\", want --lang csharp or ts"},
             {{"client", "generate", "--output", "x.ts"}, "unknown language \"\", want --lang csharp or ts"},
             {{"server", "generate", "--lang", "java", "--output", "x"}, "unknown language \"java\", want --lang ts, csharp or go"},
             {{"client", "generate", "--lang", "csharp", "--output", "x.cs", "--namespace", ""},
              "--namespace \"\" is not a C# namespace, want identifiers joined by dots such as Game or Studio.Game"},
             {{"server", "generate", "--lang", "csharp", "--output", "x.cs", "--namespace", "Game\n}\nclass Injected {"},
              "--namespace \"Game\\n}\\nclass Injected {\" is not a C# namespace, want identifiers joined by dots such as Game or Studio.Game"},
             {{"server", "generate", "--lang", "go", "--output", "x", "--package", "api\nimport \"os\""},
              "--package \"api\\nimport \\\"os\\\"\" is not a Go package name"},
             {{"server", "generate", "--lang", "go", "--output", "x", "--package", "type"}, "--package \"type\" is not a Go package name"},
             {{"client", "generate", "--lang", "ts", "--output", "x.ts", "--game-address", "https://g\xff"},
              "--game-address \"https://g\\xff\" is not UTF-8 text"},
         }) {
        auto args = r.args;
        // --json makes the tool print its error as an object, whose error.message the row
        // compares.
        args.push_back("--json");
        toolRun out = run(args);
        EXPECT_EQ(out.exit, 2);
        EXPECT_EQ(out.json().find("error")->find("message")->text(), r.message);
    }
    // None of these usage errors may cause a request to the service.
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(clientsTest, NotSignedInFailsBeforeAnyRequest) {
    // useProject is not called here, so there are no credentials; the run exits 3 without
    // contacting the service.
    toolRun out = run({"client", "generate", "--lang", "ts", "--output", "x.ts", "--address", service.address()});
    EXPECT_EQ(out.exit, 3);
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(clientsTest, NewestReleaseOrTheGivenOne) {
    useProject();
    publish("[" + moduleJSON("shop", R"({"list": {"kind": "query"}})", "{}", "1.0.0") + "]");
    publish("[" + moduleJSON("shop", R"({"list": {"kind": "query"}})", "{}", "2.0.0") + "]");

    // Without --release-version the tool first lists the releases, then fetches the newest one,
    // release 2. That is one request to each path, and the generated header names the fetched
    // release.
    toolRun newest = run({"client", "generate", "--lang", "ts", "--output", "gen/client.ts", "--json"});
    ASSERT_EQ(newest.exit, 0) << newest.out << newest.err;
    EXPECT_EQ(newest.out, R"({"environment":"staging","output":"gen/client.ts","release":2})" "\n");
    EXPECT_THAT(readText(work / "gen" / "client.ts"), HasSubstr("// Release 2 of staging: shop 2.0.0.\n"));
    EXPECT_EQ(service.requestsTo(releasesPath()).size(), 1u);
    EXPECT_EQ(service.requestsTo(releasesPath() + "/2").size(), 1u);

    // The request log is cleared so the next checks count only the pinned run.
    service.clearRequests();
    // With a version given, the list is skipped and exactly one request is made. Without --json,
    // the result is a plain sentence instead.
    toolRun chosen = run({"client", "generate", "--lang", "ts", "--output", "gen/client.ts", "--release-version", "1"});
    ASSERT_EQ(chosen.exit, 0) << chosen.err;
    EXPECT_EQ(chosen.out, "wrote gen/client.ts from release 1 of staging\n");
    EXPECT_THAT(readText(work / "gen" / "client.ts"), HasSubstr("// Release 1 of staging: shop 1.0.0.\n"));
    ASSERT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(service.requests()[0].path, releasesPath() + "/1");
    for (const auto& req : service.requests()) EXPECT_EQ(req.header("Authorization"), "Bearer test-token");

    // A release number that was never published exits 4 with code release_not_found.
    toolRun missing = run({"client", "generate", "--lang", "ts", "--output", "gen/client.ts", "--release-version", "9", "--json"});
    EXPECT_EQ(missing.exit, 4);
    EXPECT_EQ(missing.json().find("error")->find("code")->text(), "release_not_found");
}

TEST_F(clientsTest, AnEnvironmentWithoutReleases) {
    // The prod environment has nothing published, so the list is empty. The run exits 4 before
    // anything is written.
    useProject("prod");
    toolRun out = run({"server", "generate", "--lang", "ts", "--output", "server.ts", "--json"});
    EXPECT_EQ(out.exit, 4);
    EXPECT_EQ(out.out, R"({"error":{"code":"release_not_found","message":"prod has no release yet, publish one first"}})" "\n");
    EXPECT_FALSE(fs::exists(work / "server.ts"));
}

TEST_F(clientsTest, NameClashesWriteNothing) {
    useProject();
    // This file must keep "previous" after every failing row, showing that a clash is found before
    // anything is written.
    std::ofstream(work / "client.ts") << "previous";
    struct row {
        std::string modules;
        std::string command;  // client or server
        std::string lang;
        std::string message;  // empty: the command succeeds
    };
    const std::string session = moduleJSON("session", R"({"kick": {"kind": "query"}})");
    const std::string serverOnlySession = moduleJSON("session", R"({"kick": {"kind": "query", "server": true}})");
    const std::string ostrelModule = moduleJSON("ostrel", R"({"a": {"kind": "query"}})");
    const std::string ostrelServer = moduleJSON("ostrel_server", R"({"a": {"kind": "query"}})");
    const std::string serverModule = moduleJSON("server", R"({"a": {"kind": "query"}})");
    // A session module clashes with the game client's session member in both languages but not
    // with the server client. It also does not clash when its only function is server-only,
    // because then it is left out of the game client. The ostrel_server module clashes only in the
    // server client, and server clashes in the C# server client but not the TypeScript one.
    for (const row& r : std::vector<row>{
             {session, "client", "ts", "module session: its name is taken by the client itself"},
             {session, "client", "csharp", "module session: its name is taken by the client itself"},
             {ostrelModule, "client", "ts", "module ostrel: its name is taken by the client itself"},
             {session, "server", "ts", ""},
             {serverOnlySession, "client", "ts", ""},
             {ostrelServer, "server", "ts", "module ostrel_server: its name is taken by the server client"},
             {ostrelServer, "server", "csharp", "module ostrel_server: its name is taken by the server client"},
             {ostrelServer, "client", "csharp", ""},
             {serverModule, "server", "csharp", "module server: its name is taken by the server client"},
             {serverModule, "server", "ts", ""},
         }) {
        // Each row publishes its own release with shop and its module, and pins it with
        // --release-version. Successful rows write to ok.<lang> so client.ts is never touched.
        std::int64_t n = publish("[" + shopQuery + ", " + r.modules + "]");
        std::string output = r.message.empty() ? "ok." + r.lang : "client.ts";
        toolRun out = run({r.command, "generate", "--lang", r.lang, "--output", output, "--release-version",
                           std::to_string(n), "--json"});
        if (r.message.empty()) {
            EXPECT_EQ(out.exit, 0) << r.modules << out.out;
            continue;
        }
        EXPECT_EQ(out.exit, 1) << r.modules;
        EXPECT_EQ(out.json().find("error")->find("message")->text(), r.message);
        EXPECT_EQ(readText(work / "client.ts"), "previous");
    }
}

TEST_F(clientsTest, AddressesAndDirectories) {
    useProject();
    publish("[" + shopQuery + "]");
    // Missing parent directories are made; the test expects mode 0755 for them and 0644 for the
    // file.
    ASSERT_EQ(run({"client", "generate", "--lang", "ts", "--output", "a/b/game.ts"}).exit, 0);
    EXPECT_THAT(readText(work / "a" / "b" / "game.ts"), HasSubstr("Session.signInDevice(key, deviceId, options));"));
    EXPECT_EQ(fs::status(work / "a" / "b").permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(fs::status(work / "a" / "b" / "game.ts").permissions() & fs::perms::all, fs::perms(0644));

    // A quote in --game-address is escaped inside the TypeScript literal, so the address stays one
    // string.
    ASSERT_EQ(run({"client", "generate", "--lang", "ts", "--output", "game.ts", "--game-address", "https://g.example/x'y"}).exit, 0);
    EXPECT_THAT(readText(work / "game.ts"), HasSubstr("{ address: 'https://g.example/x\\'y', ...options }"));

    // With no --game-address, the server client's address is the service address the tool was
    // configured with. With one given, the C# server client uses that value instead.
    ASSERT_EQ(run({"server", "generate", "--lang", "ts", "--output", "server.ts"}).exit, 0);
    EXPECT_THAT(readText(work / "server.ts"), HasSubstr("super({ address: '" + service.address() + "', ...options });"));
    ASSERT_EQ(run({"server", "generate", "--lang", "csharp", "--output", "Server.cs", "--game-address", "https://g"}).exit, 0);
    EXPECT_THAT(readText(work / "Server.cs"), HasSubstr("options.Address = \"https://g\";"));
}

// Releases are checked when their modules are built; one that was not still ends in a clear error, and
// nothing is written.
TEST_F(clientsTest, BrokenReleasesAreErrors) {
    useProject();
    // A go.mod is put in the working directory so that the go rows run the same way as the others.
    std::ofstream(work / "go.mod") << "module example/game\n";
    struct row {
        std::string modules, message;
        std::vector<std::string> langs;
    };
    const std::vector<std::string> all{"ts", "csharp", "go"};
    // The failures covered are an array schema without items and an alias loop reached through a
    // property, reported with the whole chain. They also include a manifest whose functions are an
    // array, not a map, and a release body that is a bare number. Each is tried in every language
    // and must leave no "out" file.
    for (const row& r : std::vector<row>{
             {"[" + moduleJSON("shop", R"({"a": {"kind": "query", "result": {"type": "array"}}})") + "]",
              "module shop: function a: an array needs items", all},
             {"[" + moduleJSON("shop", R"({"a": {"kind": "query"}})",
                               R"({"T": {"type": "object", "properties": {"p": {"$ref": "#/types/L"}}},
                                   "L": {"$ref": "#/types/M"}, "M": {"$ref": "#/types/L"}})") + "]",
              "module shop: type L: recursive types are not supported (L \u2192 M \u2192 L)", all},
             {R"([{"slug": "shop", "manifest": {"functions": []}}])",
              "decode release: json: cannot unmarshal array into Go struct field manifest.functions of type map", all},
             {"1",
              "decode release: json: cannot unmarshal number into Go struct field releaseContent.modules of type []main.releaseModule",
              all},
         }) {
        std::int64_t n = publish(r.modules);
        for (const std::string& lang : r.langs) {
            toolRun out = run({"server", "generate", "--lang", lang, "--output", "out", "--release-version", std::to_string(n), "--json"});
            EXPECT_EQ(out.exit, 1) << lang;
            EXPECT_EQ(out.json().find("error")->find("message")->text(), r.message) << lang;
            EXPECT_FALSE(fs::exists(work / "out")) << lang;
        }
    }
}

// Answers are decoded as Go decodes them into the release records: a member of the wrong kind fails naming
// it, no further request follows, and the output stays as it was. Expected messages printed by Go 1.27.
TEST_F(clientsTest, MistypedAnswersFailNamingTheMember) {
    // answerNext makes the service return the given body once for that path. Each body puts one
    // member in the wrong JSON kind, and the message gives that member's path.
    useProject();
    std::ofstream(work / "client.ts") << "previous";
    struct row {
        std::string release;  // the path after releases; empty for the list of releases
        std::string body, message;
    };
    for (const row& r : std::vector<row>{
             {"/7", R"({"version": "7", "modules": []})",
              "decode release: json: cannot unmarshal string into Go struct field releaseContent.version of type int64"},
             {"/7", R"({"version": 1.5})",
              "decode release: json: cannot unmarshal number 1.5 into Go struct field releaseContent.version of type int64"},
             {"/7", R"({"version": 7, "modules": {}})",
              "decode release: json: cannot unmarshal object into Go struct field releaseContent.modules of type []main.releaseModule"},
             {"/7", R"({"version": 7, "modules": [5]})",
              "decode release: json: cannot unmarshal number into releaseContent.modules.0 of type main.releaseModule"},
             {"/7", R"({"version": 7, "modules": [{"slug": "a", "version": "1"}, {"slug": 5}]})",
              "decode release: json: cannot unmarshal number into Go struct field releaseContent.modules.1.slug of type string"},
             {"/7", R"({"version": 7, "modules": [{"slug": "a", "version": 1}]})",
              "decode release: json: cannot unmarshal number into Go struct field releaseContent.modules.0.version of type string"},
             {"/7", R"({"version": 7, "modules": [{"slug": "a", "manifest": []}]})",
              "decode release: json: cannot unmarshal array into Go struct field releaseContent.modules.0.manifest of type main.builtFunctions"},
             {"", R"([{"version": "7"}])",
              "decode releases: json: cannot unmarshal string into Go struct field .0.version of type int64"},
             {"", R"([{"version": 8}, 5])", "decode releases: json: cannot unmarshal number into .1 of type main.releaseEntry"},
         }) {
        service.clearRequests();
        service.answerNext(releasesPath() + r.release, {200, r.body, "application/json", {}});
        std::vector<std::string> args{"client", "generate", "--lang", "ts", "--output", "client.ts", "--json"};
        // r.release is "/7", so substr(1) yields the version number passed to --release-version.
        if (!r.release.empty()) args.insert(args.end(), {"--release-version", r.release.substr(1)});
        toolRun out = run(args);
        EXPECT_EQ(out.exit, 1) << r.body;
        EXPECT_EQ(out.json().find("error")->find("message")->text(), r.message);
        // A failed decode stops the command: a bad list is never followed by a release request.
        EXPECT_EQ(service.requests().size(), 1u) << r.body;
        EXPECT_EQ(readText(work / "client.ts"), "previous");
    }
}

TEST_F(clientsTest, AnUnwritableOutputIsAnError) {
    useProject();
    publish("[" + shopQuery + "]");
    // A regular file named "file" blocks making the output directory. The run fails with exit 1
    // and leaves that file's content as it was.
    std::ofstream(work / "file") << "x";
    toolRun out = run({"client", "generate", "--lang", "ts", "--output", "file/client.ts", "--json"});
    EXPECT_EQ(out.exit, 1);
    EXPECT_EQ(readText(work / "file"), "x");
}

}  // namespace
}  // namespace ostrel::clients
