/*
 * Tests the C# rendering at three levels. Small contracts check the type name and the JSON write
 * and read expressions that cSharpTypes gives each schema, and how a member is named when it
 * clashes with its own type. A full test publishes two releases to the test service and runs
 * client generate and server generate in-process for each. It compares every file with a golden
 * file under tests/fixtures/golden/csharp and parses them all with a tree-sitter C# grammar
 * through node.
 */
#include "clients/csharp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "clients/clients_test_support.h"

namespace ostrel::clients {
namespace {

using ::testing::HasSubstr;
using testsupport::clientsTest;
using testsupport::moduleJSON;
using testsupport::readText;
namespace fs = std::filesystem;

contract::typeSchema schemaOf(const std::string& text) { return contract::decodeSchema(json::parse(text), false); }

// Item is a record, Color an enum, Tags a nullable list and Count an integer. M and E are
// placeholders for the value written and the JSON element read.
TEST(CSharp, TypesAndConversions) {
    contract::contract types;
    types["Item"] = schemaOf(R"({"type": "object", "properties": {"id": {"type": "string"}}})");
    types["Color"] = schemaOf(R"({"type": "string", "enum": ["red"]})");
    types["Tags"] = schemaOf(R"({"type": "array", "items": {"type": "string"}, "nullable": true})");
    types["Count"] = schemaOf(R"({"type": "integer"})");
    cSharpTypes t{types, "Game.Shop", "global::OstrelSdk", "global::OstrelSdk.Json"};
    const std::string j = "global::OstrelSdk.Json";
    const std::string list = "global::System.Collections.Generic.List";

    struct row {
        std::string schema, nullableType, write, read;
    };
    // A $ref takes its nullability from the type it names: Count with nullable gives long?, and
    // Tags is nullable by itself, so it gives a list type with ? and null guards. A nullable long
    // is written as plain M, while a nullable DateTimeOffset needs a guard and .Value. The depth
    // argument numbers the lambda parameters, item0 and then item1, as lists nest.
    for (const row& r : std::vector<row>{
             {R"({"type": "array", "items": {"type": "array", "items": {"type": "integer"}}})",
              list + "<" + list + "<long>>", j + ".WriteList(M, item0 => " + j + ".WriteList(item0, item1 => item1))",
              j + ".ReadList(E, item0 => " + j + ".ReadList(item0, item1 => " + j + ".ReadLong(item1)))"},
             {R"({"type": "string", "format": "date-time", "nullable": true})", "global::System.DateTimeOffset?",
              "M == null ? null : (object?)" + j + ".WriteTime(M.Value)",
              "E == null ? (global::System.DateTimeOffset?)null : " + j + ".ReadTime(E)"},
             {R"({"type": "integer", "nullable": true})", "long?", "M", "E == null ? (long?)null : " + j + ".ReadLong(E)"},
             {R"({"$ref": "#/types/Count", "nullable": true})", "long?", "M", "E == null ? (long?)null : " + j + ".ReadLong(E)"},
             {R"({"$ref": "#/types/Tags"})", list + "<string>?", "M == null ? null : (object?)" + j + ".WriteList(M, item0 => item0)",
              "E == null ? (" + list + "<string>?)null : " + j + ".ReadList(E, item0 => " + j + ".ReadString(item0))"},
             {R"({"$ref": "#/types/Color"})", "string", "M", j + ".ReadString(E)"},
             {R"({"$ref": "#/types/Item", "nullable": true})", "global::Game.Shop.Item?",
              "M == null ? null : (object?)M.ToJson()", "E == null ? (global::Game.Shop.Item?)null : global::Game.Shop.Item.FromJson(E)"},
             {R"({"$ref": "ostrel:regen"})", "global::OstrelSdk.RegenRule", "M.ToJson()", "global::OstrelSdk.RegenRule.FromJson(E)"},
             {R"({"type": "json"})", "object?", "M", "E"},
             {R"({"type": "object", "additionalProperties": {"type": "number", "nullable": true}})",
              "global::System.Collections.Generic.Dictionary<string, double?>", j + ".WriteMap(M, item0 => item0)",
              j + ".ReadMap(E, item0 => item0 == null ? (double?)null : " + j + ".ReadDouble(item0))"},
         }) {
        contract::typeSchema s = schemaOf(r.schema);
        EXPECT_EQ(t.cSharpNullableType(s), r.nullableType) << r.schema;
        EXPECT_EQ(t.cSharpWriteMaybe(s, 0, "M"), r.write) << r.schema;
        EXPECT_EQ(t.cSharpReadMaybe(s, 0, "E", false), r.read) << r.schema;
    }
    // An optional value is read as null when it is missing.
    EXPECT_EQ(t.cSharpReadMaybe(schemaOf(R"({"type": "boolean"})"), 0, "E", true), "E == null ? (bool?)null : " + j + ".ReadBool(E)");
    // Count resolves to long, a C# value type; a string does not.
    EXPECT_TRUE(t.cSharpValueType(schemaOf(R"({"$ref": "#/types/Count"})")));
    EXPECT_FALSE(t.cSharpValueType(schemaOf(R"({"type": "string"})")));

    // Tags and Count are aliases, so cSharpDeclaration emits nothing for them; as the rows show,
    // references use the target type directly.
    lines aliases;
    t.cSharpDeclaration(aliases, "Tags");
    t.cSharpDeclaration(aliases, "Count");
    EXPECT_EQ(aliases.text, "");
}

// C# forbids a member named like its enclosing type. So the property item of Item becomes
// ItemValue, and the enum value Mode of Mode becomes ModeValue, while fast simply becomes Fast.
TEST(CSharp, NamesLikeTheirType) {
    contract::contract types;
    types["Item"] = schemaOf(R"({"type": "object", "properties": {"item": {"type": "string"}, "at": {"type": "string", "format": "date-time"}}, "required": ["item"]})");
    types["Mode"] = schemaOf(R"({"type": "string", "enum": ["Mode", "fast"]})");
    cSharpTypes t{types, "Game.Shop", "global::OstrelSdk", "global::OstrelSdk.Json"};
    lines out;
    t.cSharpDeclaration(out, "Item");
    t.cSharpDeclaration(out, "Mode");
    // The required string property starts as an empty string, and the optional date-time property
    // at is written only when it has a value.
    EXPECT_THAT(out.text, HasSubstr("        public string ItemValue { get; set; } = \"\";\n"));
    EXPECT_THAT(out.text, HasSubstr("            json[\"item\"] = ItemValue;\n"));
    EXPECT_THAT(out.text, HasSubstr("            if (At != null)\n            {\n"
                                    "                json[\"at\"] = global::OstrelSdk.Json.WriteTime(At.Value);\n            }\n"));
    EXPECT_THAT(out.text, HasSubstr("        public const string ModeValue = \"Mode\";\n"
                                    "        public const string Fast = \"fast\";\n"));
}

// The generated files of representative releases, kept as golden files; OSTREL_UPDATE_GOLDEN=1 rewrites them.
void expectGolden(const fs::path& generated, const std::string& name) {
    // The variable needs only to exist, even empty. When it is set, the golden file is rewritten
    // before the comparison, which then passes.
    fs::path golden = testsupport::sourceDir() / "tests" / "fixtures" / "golden" / name;
    std::string text = readText(generated);
    if (getenv("OSTREL_UPDATE_GOLDEN")) {
        fs::create_directories(golden.parent_path());
        std::ofstream(golden, std::ios::binary) << text;
    }
    // A missing golden file reads as empty, so the test fails with this message instead of
    // throwing.
    EXPECT_EQ(text, readText(golden)) << "differs from " << golden << " (OSTREL_UPDATE_GOLDEN=1 rewrites it)";
}

// Runs tree-sitter's C# grammar over the files; the output lists every syntax error.
testsupport::checkRun checkCSharp(const std::vector<std::string>& files, const fs::path& directory) {
    // The checker script lives in tests/npm, beside the node_modules it needs; NODE_PATH lets it
    // load its packages from there. The file names are resolved against directory.
    fs::path tools = testsupport::npmTools();
    std::vector<std::string> args{(tools.parent_path() / "check_csharp.cjs").string()};
    args.insert(args.end(), files.begin(), files.end());
    return testsupport::runChecker("node", args, directory, {{"NODE_PATH", tools.string()}});
}

// Two releases are published: the shapes fixture, and a release with one module that has no types.
// That module has a mutation, claim, and a query, grant, marked server.
TEST_F(clientsTest, GeneratedCSharpMatchesGoldenFilesAndParses) {
    useProject();
    std::int64_t shapes = publish(testsupport::releaseFixture("shapes"));
    std::int64_t bare = publish("[" + moduleJSON("daily_reward", R"({"claim": {"kind": "mutation"}, "grant": {"kind": "query", "server": true}})") + "]");
    struct row {
        std::vector<std::string> args;
        std::string file;
    };
    std::vector<std::string> files;
    // Each row renders one file with --lang csharp into work/cs. The first game address holds
    // quote characters, so the golden file and the parse check both cover how the generated
    // literal escapes them.
    for (const row& r : std::vector<row>{
             {{"client", "generate", "--release-version", std::to_string(shapes), "--game-address", "https://game.example/\"q\""},
              "shapes_game.cs"},
             {{"server", "generate", "--release-version", std::to_string(shapes), "--namespace", "My.Game"}, "shapes_server.cs"},
             {{"client", "generate", "--release-version", std::to_string(bare)}, "bare_game.cs"},
             {{"server", "generate", "--release-version", std::to_string(bare), "--game-address", "https://g"}, "bare_server.cs"},
         }) {
        std::vector<std::string> args = r.args;
        args.insert(args.end(), {"--lang", "csharp", "--output", "cs/" + r.file});
        auto out = run(args);
        ASSERT_EQ(out.exit, 0) << out.err;
        std::string text = readText(work / "cs" / r.file);
        // The service's address is the test's own port; the golden file holds a fixed one.
        std::string address = service.address();
        for (std::size_t at; (at = text.find(address)) != std::string::npos;) text.replace(at, address.size(), "http://127.0.0.1:1");
        // The file is written back, so the golden comparison and the syntax check both see the
        // text with the fixed address.
        std::ofstream(work / "cs" / r.file, std::ios::binary) << text;
        expectGolden(work / "cs" / r.file, "csharp/" + r.file);
        files.push_back(r.file);
    }
    // This line is checked directly, apart from the golden file, so rewriting the golden files
    // cannot hide a change in how the game client builds its root object.
    EXPECT_THAT(readText(work / "cs" / "bare_game.cs"),
                HasSubstr("        {\n            return new Ostrel(await global::OstrelSdk.Session.SignInDevice("));

    // One checker run parses all four files; exit status 0 means it found no syntax error in any
    // of them.
    testsupport::checkRun parsed = checkCSharp(files, work / "cs");
    EXPECT_EQ(parsed.exit, 0) << parsed.output;

    // The checker itself finds a syntax error.
    std::ofstream(work / "cs" / "broken.cs") << "namespace A { public class B { public int X { get; set } } }\n";
    // The accessor lacks a semicolon after set. Exit status 1, and a location that starts with
    // broken.cs:1:, show that the checker reports a parse failure rather than passing every input.
    testsupport::checkRun broken = checkCSharp({"broken.cs"}, work / "cs");
    EXPECT_EQ(broken.exit, 1);
    EXPECT_THAT(broken.output, HasSubstr("broken.cs:1:"));
}

}  // namespace
}  // namespace ostrel::clients
