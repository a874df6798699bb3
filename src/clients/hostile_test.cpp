// Releases that a compromised service or a shared module published without the contract checks could
// send. Every target either refuses one with a message that names what meets (exit 1, nothing written) or
// writes files that the real checkers accept: tsc --strict, tree-sitter's C# grammar, go vet and go build.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/failure.h"
#include "clients/clients_test_support.h"
#include "clients/model.h"

namespace ostrel::clients {
namespace {

using testsupport::goServerTest;
using testsupport::moduleJSON;
using testsupport::toolRun;
namespace fs = std::filesystem;

// "client ts", "server ts", "client csharp", "server csharp", "server go".
const std::vector<std::string> targets{"client ts", "server ts", "client csharp", "server csharp", "server go"};

std::string query(const std::string& name, const std::string& result = "") {
    return "\"" + name + "\": {\"kind\": \"query\"" + (result.empty() ? "" : ", \"result\": " + result) + "}";
}

std::string shop(const std::string& functions, const std::string& types = "{}", const std::string& version = "1.0.0") {
    return moduleJSON("shop", "{" + functions + "}", types, version);
}

const std::string itemResult = R"({"$ref": "#/types/Item"})";

std::string item(const std::string& properties) {
    return R"({"Item": {"type": "object", "properties": {)" + properties + "}}}";
}

struct hostile {
    std::string what;
    std::string modules;                         // the modules of the release, as JSON list members
    std::map<std::string, std::string> refused;  // target to message; the other targets compile
};

std::string injectedVersion(const std::string& lineEnd) {
    return "1.0.0" + lineEnd + "export const injected = globalThis;//";
}

std::vector<hostile> hostileReleases() {
    auto everywhere = [](const std::string& message) {
        std::map<std::string, std::string> m;
        for (const std::string& t : targets) m[t] = message;
        return m;
    };
    auto on = [](std::initializer_list<std::string> ts, const std::string& message) {
        std::map<std::string, std::string> m;
        for (const std::string& t : ts) m[t] = message;
        return m;
    };
    std::vector<hostile> rows;
    for (const auto& [name, lineEnd] : std::vector<std::pair<std::string, std::string>>{
             {"\\n", "\\n"}, {"\\r", "\\r"}, {"\\u2028", "\\u2028"}, {"\\u2029", "\\u2029"}, {"\\u0085", "\\u0085"}}) {
        std::string shown = json::parse("\"" + injectedVersion(lineEnd) + "\"").text();
        rows.push_back({"a version ending its line with " + name, shop(query("a"), "{}", injectedVersion(lineEnd)),
                        everywhere("module shop: version " + quote(shown) + ": it holds a line break or a control character")});
    }
    rows.push_back({"a slug with a line break", moduleJSON("shop\\nexport const x = 1;//", "{" + query("a") + "}"),
                    everywhere("module \"shop\\nexport const x = 1;//\": its name holds a line break or a control character")});
    rows.push_back({"code in a type name",
                    shop(query("a", R"({"$ref": "#/types/Item {}\nexport const X = 1;\nexport interface Z"})"),
                         R"({"Item {}\nexport const X = 1;\nexport interface Z": {"type": "object", "properties": {}}})"),
                    everywhere("module shop: type \"Item {}\\nexport const X = 1;\\nexport interface Z\": a type name is an "
                               "exported Go identifier")});
    rows.push_back({"code in a property name", shop(query("a", itemResult), item(R"("x: string; y": {"type": "string"})")),
                    everywhere("module shop: type Item: property \"x: string; y\": a property name is letters, digits and "
                               "underscores starting with a letter")});
    rows.push_back({"an array of itself",
                    shop(query("a", R"({"$ref": "#/types/T"})"), R"({"T": {"type": "array", "items": {"$ref": "#/types/T"}}})"),
                    everywhere("module shop: type T: recursive types are not supported (T \u2192 T)")});
    rows.push_back({"a map of a list of itself",
                    shop(query("a", R"({"$ref": "#/types/M"})"),
                         R"({"L": {"type": "array", "items": {"$ref": "#/types/M"}},
                             "M": {"type": "object", "additionalProperties": {"$ref": "#/types/L"}}})"),
                    everywhere("module shop: type L: recursive types are not supported (L \u2192 M \u2192 L)")});
    rows.push_back({"a result of an unknown type", shop(query("a", R"({"$ref": "#/types/Nope"})")),
                    everywhere("module shop: function a: $ref \"#/types/Nope\": want #/types/<a type of types> or one of "
                               "ostrel:amount, ostrel:regen, ostrel:regen-state, ostrel:window, without a type next to it")});
    for (const std::string global : {"record", "promise"}) {
        std::string cls = pascalName(global);
        rows.push_back({"module " + global, moduleJSON(global, "{" + query("a", R"({"type": "object", "additionalProperties": {"type": "integer"}})") + "}"),
                        on({"client ts", "server ts"}, "TypeScript's " + cls + " and module " + global + " are both " + cls + " in TypeScript")});
    }
    rows.push_back({"module constructor", moduleJSON("constructor", "{" + query("a") + "}"),
                    {{"client ts", "the constructor of Ostrel and module constructor are both constructor in TypeScript"},
                     {"server ts", "the constructor of OstrelServer and module constructor are both constructor in TypeScript"}}});
    rows.push_back({"module query", moduleJSON("query", "{" + query("a") + "}"),
                    on({"server ts"}, "the method query of sdk.Server and module query are both query in TypeScript")});
    rows.push_back({"a property without upper case", shop(query("a", itemResult), item(R"("名前": {"type": "string"})")),
                    on({"server go"}, "module shop: property 名前 of type Item: its Go field 名前 is not exported, "
                                      "and JSON would skip it")});
    rows.push_back({"a type Record beside a map",
                    shop(query("a", itemResult), R"({"Item": {"type": "object", "properties": {"m": {"$ref": "#/types/Counts"}}},
                                                    "Counts": {"type": "object", "additionalProperties": {"type": "integer"}},
                                                    "Record": {"type": "object", "properties": {"id": {"type": "string"}}}})"),
                    on({"client ts", "server ts"},
                       "module shop: type Record and TypeScript's Record of the maps in its namespace are both Record in TypeScript")});
    rows.push_back({"a type Record without maps", shop(query("a", R"({"$ref": "#/types/Record"})"), R"({"Record": {"type": "object", "properties": {"id": {"type": "string"}}}})"), {}});
    rows.push_back({"a function constructor", shop(query("constructor")),
                    on({"client ts", "server ts"},
                       "module shop: the class constructor and function constructor are both constructor in TypeScript")});
    rows.push_back({"functions get_x and getX", shop(query("get_x") + ", " + query("getX")),
                    {{"client ts", "module shop: function getX and function get_x are both getX in TypeScript"},
                     {"server ts", "module shop: function getX and function get_x are both getX in TypeScript"},
                     {"client csharp", "module shop: function getX and function get_x are both GetX in C#"},
                     {"server csharp", "module shop: function getX and function get_x are both GetX in C#"},
                     {"server go", "module shop: function getX and function get_x are both GetX in Go"}}});
    rows.push_back({"properties foo_bar and fooBar",
                    shop(query("a", itemResult), item(R"("foo_bar": {"type": "string"}, "fooBar": {"type": "string"})")),
                    {{"client csharp", "module shop: type Item: property fooBar and property foo_bar are both FooBar in C#"},
                     {"server csharp", "module shop: type Item: property fooBar and property foo_bar are both FooBar in C#"},
                     {"server go", "module shop: property fooBar of type Item and property foo_bar of type Item are both FooBar in Go"}}});
    rows.push_back({"properties item and itemValue of Item",
                    shop(query("a", itemResult), item(R"("item": {"type": "string"}, "itemValue": {"type": "string"})")),
                    {{"client csharp", "module shop: type Item: property item and property itemValue are both ItemValue in C#"},
                     {"server csharp", "module shop: type Item: property item and property itemValue are both ItemValue in C#"}}});
    rows.push_back({"enum values aId_x and aIdX",
                    shop(query("a", R"({"$ref": "#/types/Kind"})"), R"({"Kind": {"type": "string", "enum": ["aId_x", "aIdX"]}})"),
                    {{"client csharp", "module shop: type Kind: enum value \"aId_x\" and enum value \"aIdX\" are both AIdX in C#"},
                     {"server csharp", "module shop: type Kind: enum value \"aId_x\" and enum value \"aIdX\" are both AIdX in C#"},
                     {"server go", "module shop: enum value \"aId_x\" of type Kind and enum value \"aIdX\" of type Kind are both KindAIdX in Go"}}});
    rows.push_back({"enum constants of two types that meet",
                    shop(query("a", R"({"$ref": "#/types/A"})") + ", " + query("b", R"({"$ref": "#/types/AB"})"),
                         R"({"A": {"type": "string", "enum": ["bC"]}, "AB": {"type": "string", "enum": ["c"]}})"),
                    on({"server go"}, "module shop: enum value \"bC\" of type A and enum value \"c\" of type AB are both ABC in Go")});
    rows.push_back({"a property toJson", shop(query("a", itemResult), item(R"("toJson": {"type": "string"})")),
                    on({"client csharp", "server csharp"}, "module shop: type Item: the method ToJson and property toJson are both ToJson in C#")});
    rows.push_back({"a function shopModule", shop(query("shopModule")),
                    on({"client csharp", "server csharp"},
                       "module shop: the module class ShopModule and function shopModule are both ShopModule in C#")});
    rows.push_back({"a type ShopModule", shop(query("a", R"({"$ref": "#/types/ShopModule"})"), R"({"ShopModule": {"type": "object", "properties": {}}})"),
                    on({"client csharp", "server csharp"},
                       "module shop: the module class ShopModule and type ShopModule are both ShopModule in C#")});
    rows.push_back({"types Client and ClientValue",
                    shop(query("a", R"({"$ref": "#/types/Client"})"),
                         R"({"Client": {"type": "object", "properties": {}}, "ClientValue": {"type": "object", "properties": {}}})"),
                    on({"server go"}, "module shop: type Client and type ClientValue are both ClientValue in Go")});
    rows.push_back({"a slug with non-ASCII letters", moduleJSON("b\u00f6se", "{" + query("a") + "}"),
                    on({"server go"}, "module b\u00f6se: its Go package name b\u00f6se is not ASCII, which an import path must be")});
    for (const std::string local : {"options", "core"})
        rows.push_back({"module " + local, moduleJSON(local, "{" + query("a") + "}"),
                        on({"server go"}, "module " + local + ": its Go package name " + local +
                                              " is taken by a variable of the root package's New")});
    rows.push_back({"texts that need escapes",
                    shop(query("a\\u0007b", R"({"$ref": "#/types/Kind"})"),
                         R"({"Kind": {"type": "string", "enum": ["k\u0007l", "\u0001a", "\udbff\udfff", "it's \"q\" \\ \u2028"]}})"),
                    {}});
    return rows;
}

TEST_F(goServerTest, HostileReleasesAreRefusedOrCompile) {
    std::vector<std::string> tsFiles, csFiles;
    bool goWritten = false;
    int n = 0;
    for (const hostile& h : hostileReleases()) {
        std::int64_t release = publish("[" + h.modules + "]");
        for (const std::string& target : targets) {
            std::string command = target.substr(0, target.find(' '));
            std::string lang = target.substr(target.find(' ') + 1);
            std::string output = lang == "go" ? "api/r" + std::to_string(n) : lang + "/r" + std::to_string(n) + "." + (lang == "ts" ? "ts" : "cs");
            n++;
            toolRun out = run({command, "generate", "--lang", lang, "--output", output, "--release-version",
                               std::to_string(release), "--json"});
            auto refused = h.refused.find(target);
            if (refused != h.refused.end()) {
                EXPECT_EQ(out.exit, 1) << h.what << ", " << target << ": " << out.out;
                if (out.exit == 1) {
                    EXPECT_EQ(out.json().find("error")->find("message")->text(), refused->second) << h.what << ", " << target;
                }
                EXPECT_FALSE(fs::exists(work / output)) << h.what << ", " << target;
                continue;
            }
            ASSERT_EQ(out.exit, 0) << h.what << ", " << target << ": " << out.out << out.err;
            if (lang == "ts") tsFiles.push_back(output.substr(3));
            if (lang == "csharp") csFiles.push_back(output.substr(7));
            if (lang == "go") goWritten = true;
        }
    }

    std::ofstream(work / "ts" / "runtime.d.ts") << testsupport::runtimeDeclarations;
    std::vector<std::string> tsc{(testsupport::npmTools() / "typescript" / "bin" / "tsc").string(), "--strict", "--noEmit",
                                 "--target", "es2022", "--module", "es2022", "--lib", "es2022,dom", "runtime.d.ts"};
    tsc.insert(tsc.end(), tsFiles.begin(), tsFiles.end());
    testsupport::checkRun ts = testsupport::runChecker("node", tsc, work / "ts");
    EXPECT_EQ(ts.exit, 0) << ts.output;

    fs::path tools = testsupport::npmTools();
    std::vector<std::string> parse{(tools.parent_path() / "check_csharp.cjs").string()};
    parse.insert(parse.end(), csFiles.begin(), csFiles.end());
    testsupport::checkRun cs = testsupport::runChecker("node", parse, work / "csharp", {{"NODE_PATH", tools.string()}});
    EXPECT_EQ(cs.exit, 0) << cs.output;

    ASSERT_TRUE(goWritten);
    testsupport::checkRun vet = go({"vet", "./..."});
    EXPECT_EQ(vet.exit, 0) << vet.output;
    testsupport::checkRun build = go({"build", "./..."});
    EXPECT_EQ(build.exit, 0) << build.output;
}

}  // namespace
}  // namespace ostrel::clients
