/*
 * Checks how contract records are written to JSON and read back from it: built manifests, admin
 * records, source manifests and lock files. Each test either builds a record in code and compares
 * its encoding with exact expected text, or decodes a fixture and checks the decoded fields or a
 * re-encoding. json::encode gives the compact form, and json::encodeFile gives the two-space
 * indented form ending in a newline.
 */
#include "contract/records.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "contract/test_support.h"

namespace ostrel::contract {
namespace {

using testing::fixture;
using testing::run;

TEST(ManifestJSON, BuiltManifestFieldOrderAndOmissions) {
    manifest m;
    m.module = "shop";
    m.version = "0.4.1";
    m.abi = 16;
    m.types["Item"] = decodeSchema(json::parse(R"({"description": "d", "title": "t", "nullable": true, "type": "object",
        "properties": {"b": {"type": "string"}, "a": {"type": "integer"}}, "required": ["b"]})"),
                                   true);
    m.primitives["coins"] = primitive{"counter", false, "day", "", false, false, ""};
    m.primitives["inv.count"] = primitive{"counter", true, "", "", false, true, "project"};
    m.functions["buy"] = function{"mutation", true, true, typeReference("Item"), std::nullopt};
    catalog c;
    c.row = typeReference("Item");
    c.key = "b";
    c.defaultValue = json::parse(R"({"z": 1.0, "a": [true]})");
    m.content["items"] = c;
    m.events["levelUp"] = event{typeReference("Item")};
    m.on = {"inventory.granted"};
    m.errors["sold_out"] = "sold out";
    // The expected text shows the writer's rules. Top-level and schema keys come in a fixed order
    // whatever the input order, and properties come out sorted by name. False and empty primitive
    // fields are left out. The catalog default keeps its own key order ("z" before "a") and keeps
    // 1.0 as written.
    EXPECT_EQ(json::encode(toJSON(m)),
              R"({"module":"shop","version":"0.4.1","abi":16,)"
              R"("types":{"Item":{"type":"object","properties":{"a":{"type":"integer"},"b":{"type":"string"}},"required":["b"],"nullable":true,"title":"t","description":"d"}},)"
              R"("primitives":{"coins":{"type":"counter","period":"day"},"inv.count":{"type":"counter","keyed":true,"fast":true,"owner":"project"}},)"
              R"("functions":{"buy":{"kind":"mutation","server":true,"export":true,"arguments":{"$ref":"#/types/Item"}}},)"
              R"("content":{"items":{"row":{"$ref":"#/types/Item"},"key":"b","default":{"z":1.0,"a":[true]}}},)"
              R"("events":{"levelUp":{"payload":{"$ref":"#/types/Item"}}},"on":["inventory.granted"],)"
              R"("errors":{"sold_out":"sold out"}})");

    // A manifest with only module, version and abi still writes an empty "functions" object, while
    // the other empty maps and lists are dropped.
    manifest empty;
    empty.module = "m";
    empty.version = "1";
    empty.abi = 16;
    EXPECT_EQ(json::encodeFile(toJSON(empty)),
              "{\n  \"module\": \"m\",\n  \"version\": \"1\",\n  \"abi\": 16,\n  \"functions\": {}\n}\n");
}

TEST(ManifestJSON, AdminRecordsWriteAlwaysKeysAndOmitEmptyOnes) {
    admin a = decodeAdmin(json::parse(R"({
        "pages": [{"slug": "p", "detail": {"children": [{"catalog": "c"}], "sections": [{"title": "s"}]}}],
        "player": [{"type": "view", "actions": [{"title": "a", "function": "f"}], "fields": {"x": {"of": "n"}}}],
        "settings": {"catalog": "c"}
    })"),
                          true);
    // Here empty strings, the empty "fields" list and the empty "match" object are all written
    // out. Detail writes "sections" before "children", though the input gives them the other way
    // round.
    EXPECT_EQ(json::encode(toJSON(a)),
              R"({"pages":[{"slug":"p","title":"","section":"","detail":{"sections":[{"title":"s","fields":[]}],)"
              R"("children":[{"title":"","catalog":"c","match":{}}]}}],)"
              R"("player":[{"type":"view","fields":{"x":{"of":"n"}},"actions":[{"title":"a","function":"f"}]}],)"
              R"("settings":{"catalog":"c"}})");
}

TEST(ManifestJSON, SourceRoundTripsThroughItsJSONForm) {
    std::string text = readFile(fixture("shop/manifest.json"));
    // The fixture goes through decode, encode, decode, encode, and the second encoding must equal
    // the first, so the written form is stable. The find checks the exact indented layout of the
    // requires map.
    source once = decodeSource(json::parse(text));
    std::string written = json::encodeFile(toJSON(once));
    source twice = decodeSource(json::parse(written));
    EXPECT_EQ(json::encodeFile(toJSON(twice)), written);
    EXPECT_EQ(written.back(), '\n');
    EXPECT_NE(written.find("\"requires\": {\n    \"inventory\": \"^1.0\"\n  }"), std::string::npos);
}

TEST(ManifestJSON, BuiltManifestOfARequiredModuleIsReadLeniently) {
    json::value v = json::parse(readFile(fixture("shop/inventory.json")));
    // Without the second argument, the unknown "futureKey" in the fixture is ignored. With it set
    // to true, the same input fails, and run captures the error's message.
    manifest m = decodeManifest(v);
    EXPECT_EQ(m.content["bags"].key, "id");
    EXPECT_EQ(m.content["bags"].row.ref, "#/types/Bag");
    EXPECT_EQ(run([&] { decodeManifest(v, true); }).message, R"(json: unknown field "futureKey")");
}

TEST(LockJSON, FileFormAndLenientRead) {
    lock l;
    l.fields["coins"] = lockedField{"counter", false, "day", "", false, false, "", std::nullopt};
    l.fields["tier"] = lockedField{"value", true, "", "", false, false, "project", json::parse(R"({"nullable":false,"type":"string"})")};
    // A locked field's schema is kept as the JSON it was given, so its keys stay in input order
    // ("nullable" before "type"), unlike the sorted keys of built types.
    EXPECT_EQ(json::encodeFile(toJSON(l)),
              "{\n  \"fields\": {\n    \"coins\": {\n      \"type\": \"counter\",\n      \"period\": \"day\"\n    },\n"
              "    \"tier\": {\n      \"type\": \"value\",\n      \"keyed\": true,\n      \"owner\": \"project\",\n"
              "      \"schema\": {\n        \"nullable\": false,\n        \"type\": \"string\"\n      }\n    }\n  }\n}\n");
    // An empty lock still writes its "fields" object.
    EXPECT_EQ(json::encode(toJSON(lock{})), R"({"fields":{}})");
    // Unknown keys such as "later" and "next" are skipped on read, and a function given no
    // arguments is left with no arguments value.
    lock read = decodeLock(json::parse(R"({"fields": {"x": {"type": "set", "member": "integer", "later": 1}},
        "functions": {"f": {"kind": "query", "result": {"type": "string"}}}, "timers": {"t": {"payload": {}}}, "next": []})"));
    EXPECT_EQ(read.fields["x"].member, "integer");
    EXPECT_TRUE(read.functions["f"].result.has_value());
    EXPECT_FALSE(read.functions["f"].arguments.has_value());
    EXPECT_EQ(json::encode(toJSON(read.timers["t"])), R"({"payload":{}})");
}

}  // namespace
}  // namespace ostrel::contract
