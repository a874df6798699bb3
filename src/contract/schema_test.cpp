/*
 * Tests the contract's type checks, the Go names made from contract names, the walks over a
 * checked contract and Go string literals. parseTypes turns a JSON object of named schemas into a
 * contract through decodeSchema. run catches the error a call throws, so a test can compare its
 * message and its classification. A refused contract is expected to report exit 6, code
 * invalid_module and a path types.<name> that names the top-level type, even when the problem lies
 * in one of its properties. The walk tests call check first, or build schemas by hand, before
 * asking for merged properties, inline forms, samples, progress and paths.
 */
#include "contract/schema.h"

#include <gtest/gtest.h>

#include <chrono>

#include "contract/test_support.h"

namespace ostrel::contract {
namespace {

using testing::run;

// Each top-level member becomes a named entry under its key. Shapes that check refuses get through
// here and reach check; only what decodeSchema itself refuses, such as very deep nesting, fails at
// this step.
contract parseTypes(std::string_view text) {
    contract c;
    json::value v = json::parse(text);
    for (const auto& m : v.members()) c[m.key] = decodeSchema(m.val, true);
    return c;
}

// Each case holds exactly one problem, so the message pins down which rule fires. A cycle is
// reported from the type first in name order, with the loop spelled out, and a property with no
// type reads as type "".
TEST(ContractCheck, RefusesEachShapeWithItsMessageAndPath) {
    struct {
        const char* name;
        const char* types;
        std::string message;
        std::string path;
    } cases[] = {
        {"lower-case name", R"({"item": {"type": "string"}})", R"(type "item": a type name is an exported Go identifier)",
         "types.item"},
        {"dash in name", R"({"Big-Item": {"type": "string"}})",
         R"(type "Big-Item": a type name is an exported Go identifier)", "types.Big-Item"},
        {"two types that refer to each other",
         R"({"A": {"type": "object", "properties": {"b": {"$ref": "#/types/B"}}},
             "B": {"type": "object", "properties": {"a": {"$ref": "#/types/A"}}}})",
         "type A: recursive types are not supported (A \u2192 B \u2192 A)", "types.A"},
        {"array of itself", R"({"Node": {"type": "object", "properties": {"kids": {"type": "array", "items": {"$ref": "#/types/Node"}}}}})",
         "type Node: recursive types are not supported (Node \u2192 Node)", "types.Node"},
        {"cycle through allOf",
         R"({"A": {"allOf": [{"$ref": "#/types/B"}]}, "B": {"allOf": [{"$ref": "#/types/A"}]}})",
         "type A: recursive types are not supported (A \u2192 B \u2192 A)", "types.A"},
        {"inline object property",
         R"({"Item": {"type": "object", "properties": {"size": {"type": "object", "properties": {"w": {"type": "integer"}}}}}})",
         "type Item: property size: an object or an enum is a named entry of types, point at it with $ref", "types.Item"},
        {"inline enum property", R"({"Item": {"type": "object", "properties": {"tier": {"type": "string", "enum": ["a"]}}}})",
         "type Item: property tier: an object or an enum is a named entry of types, point at it with $ref", "types.Item"},
        {"reference with a type next to it",
         R"({"Item": {"type": "object", "properties": {"t": {"type": "string", "$ref": "#/types/Tier"}}}, "Tier": {"type": "string"}})",
         "type Item: property t: $ref \"#/types/Tier\": want #/types/<a type of types> or one of ostrel:amount, "
         "ostrel:regen, ostrel:regen-state, ostrel:window, without a type next to it",
         "types.Item"},
        {"reference to a missing type", R"({"Item": {"type": "object", "properties": {"t": {"$ref": "#/types/Nope"}}}})",
         "type Item: property t: $ref \"#/types/Nope\": want #/types/<a type of types> or one of ostrel:amount, "
         "ostrel:regen, ostrel:regen-state, ostrel:window, without a type next to it",
         "types.Item"},
        {"unknown SDK reference", R"({"Item": {"type": "object", "properties": {"t": {"$ref": "ostrel:money"}}}})",
         "type Item: property t: $ref \"ostrel:money\": want #/types/<a type of types> or one of ostrel:amount, "
         "ostrel:regen, ostrel:regen-state, ostrel:window, without a type next to it",
         "types.Item"},
        {"enum values with one constant name", R"({"Kind": {"type": "string", "enum": ["a", "b", "A"]}})",
         R"(type Kind: enum value "A" does not make a unique constant name)", "types.Kind"},
        {"property starting with an underscore", R"({"Item": {"type": "object", "properties": {"_x": {"type": "string"}}}})",
         R"(type Item: property "_x": a property name is letters, digits and underscores starting with a letter)",
         "types.Item"},
        {"property starting with a digit", R"({"Item": {"type": "object", "properties": {"1x": {"type": "string"}}}})",
         R"(type Item: property "1x": a property name is letters, digits and underscores starting with a letter)",
         "types.Item"},
        {"required names an inherited property",
         R"({"A": {"type": "object", "properties": {"id": {"type": "string"}}},
             "B": {"allOf": [{"$ref": "#/types/A"}], "required": ["id"]}})",
         R"(type B: required names "id", which is not a property of the type)", "types.B"},
        {"two allOf members",
         R"({"A": {"type": "object"}, "B": {"allOf": [{"$ref": "#/types/A"}, {"$ref": "#/types/A"}]}})",
         "type B: allOf takes one $ref", "types.B"},
        {"allOf names an enum", R"({"A": {"type": "string", "enum": ["x"]}, "B": {"allOf": [{"$ref": "#/types/A"}]}})",
         "type B: allOf takes one $ref to an object type of types", "types.B"},
        {"allOf without the types prefix", R"({"A": {"type": "object"}, "B": {"allOf": [{"$ref": "A"}]}})",
         "type B: allOf takes one $ref to an object type of types", "types.B"},
        {"array of arrays without items",
         R"({"Item": {"type": "object", "properties": {"tags": {"type": "array", "items": {"type": "array"}}}}})",
         "type Item: property tags: an array needs items", "types.Item"},
        {"string format", R"({"Item": {"type": "object", "properties": {"when": {"type": "string", "format": "email"}}}})",
         R"(type Item: property when: format "email" is not supported, only date-time)", "types.Item"},
        {"unknown type", R"({"Item": {"type": "object", "properties": {"n": {"type": "float"}}}})",
         R"(type Item: property n: type "float" is not supported)", "types.Item"},
        {"no type", R"({"Item": {"type": "object", "properties": {"n": {}}}})",
         R"(type Item: property n: type "" is not supported)", "types.Item"},
        {"map of inline objects", R"({"Map": {"type": "object", "additionalProperties": {"type": "object"}}})",
         "type Map: an object is a named entry of types, point at it with $ref", "types.Map"},
        {"first problem in name order", R"({"Zed": {"type": "float"}, "Alpha": {"type": "array"}})",
         "type Alpha: an array needs items", "types.Alpha"},
    };
    // A fresh contract per case keeps one case's types out of the next. The last case, with Zed
    // written before Alpha, shows that problems are reported in name order and not in the order of
    // the text.
    for (const auto& c : cases) {
        contract types = parseTypes(c.types);
        auto o = run([&] { types.check(); });
        EXPECT_TRUE(o.failed) << c.name;
        EXPECT_EQ(o.message, c.message) << c.name;
        EXPECT_EQ(o.exit, 6) << c.name;
        EXPECT_EQ(o.code, "invalid_module") << c.name;
        EXPECT_EQ(o.path, c.path) << c.name;
    }
}

// Two types sharing C by $ref is not a cycle, and a map of numbers and an SDK reference pass.
// check also changes the contract: nullable on a json type is cleared, so toJSON then writes no
// nullable key.
TEST(ContractCheck, AcceptsSharedTypesMapsSDKReferencesAndClearsJSONNullable) {
    contract types = parseTypes(R"({
        "A": {"type": "object", "properties": {"c": {"$ref": "#/types/C"}, "x_1": {"type": "integer"}}},
        "B": {"type": "object", "properties": {"c": {"$ref": "#/types/C"}, "extra": {"type": "json", "nullable": true}}},
        "C": {"type": "object", "properties": {
            "at": {"type": "string", "format": "date-time"},
            "cost": {"$ref": "ostrel:amount"},
            "scores": {"type": "object", "additionalProperties": {"type": "number"}},
            "tags": {"type": "array", "items": {"type": "string"}, "nullable": true}}},
        "D": {"allOf": [{"$ref": "#/types/C"}], "properties": {"more": {"type": "boolean"}}, "required": ["more"]},
        "Free": {"type": "json", "nullable": true},
        "Tier": {"type": "string", "enum": ["gold-coin", "vip_level", "user id"]}
    })");
    EXPECT_FALSE(run([&] { types.check(); }).failed) << run([&] { types.check(); }).message;
    EXPECT_FALSE(types["B"].properties["extra"].nullable);
    EXPECT_FALSE(types["Free"].nullable);
    EXPECT_EQ(json::encode(toJSON(types["B"].properties["extra"])), R"({"type":"json"})");
    // Underscores and digits are kept as they stand; only the first character is upper-cased.
    EXPECT_EQ(fieldName("x_1"), "X_1");
}

// Depth is bounded at 200 levels in two stages: check refuses a long chain of references, and
// decodeSchema refuses deeply nested items.
TEST(ContractCheck, DeepContractsAreRefusedWithoutExhaustingTheStack) {
    // A chain of a thousand types, each holding the next.
    std::string chain = "{";
    // T0000 through T0999 each refer to the next; a leading comma is written for every entry but
    // the first.
    for (int i = 0; i < 1000; i++)
        chain += fmt::format(R"({}"T{:04}": {{"type": "object", "properties": {{"next": {{"$ref": "#/types/T{:04}"}}}}}})",
                             i ? "," : "", i, i + 1);
    // T1000 closes the chain, so every reference resolves and depth is the only problem left; the
    // message names the first type of the chain.
    chain += R"(, "T1000": {"type": "object"}})";
    contract types = parseTypes(chain);
    auto o = run([&] { types.check(); });
    EXPECT_EQ(o.message, "type T0000: nested more than 200 levels deep");
    EXPECT_EQ(o.path, "types.T0000");
    EXPECT_EQ(o.exit, 6);

    // Arrays of arrays a few thousand levels deep are refused while decoding.
    std::string deep;
    // 3000 openings, the innermost string and then 3000 closing braces make a balanced document
    // that decodeSchema must refuse before any check runs.
    for (int i = 0; i < 3000; i++) deep += R"({"type": "array", "items": )";
    deep += R"({"type": "string"})";
    for (int i = 0; i < 3000; i++) deep += "}";
    auto decoded = run([&] { decodeSchema(json::parse(deep), true); });
    EXPECT_EQ(decoded.message, "json: type schema nested deeper than 200 levels");
}

// Levels of diamonds: each type refers to the next twice, so that written out in full the first one holds
// about 2^levels values.
std::string diamonds(int levels) {
    std::string text = "{";
    // Every D entry ends with a comma, so the final D<levels>, an empty object, is what closes the
    // document. For example, diamonds(2) yields D00 and D01, each with a and b pointing at the
    // next, and an empty D02.
    for (int i = 0; i < levels; i++)
        text += fmt::format(R"("D{:02}": {{"type": "object", "properties": {{"a": {{"$ref": "#/types/D{:02}"}}, "b": {{"$ref": "#/types/D{:02}"}}}}}},)",
                            i, i + 1, i + 1);
    return text + fmt::format(R"("D{:02}": {{"type": "object"}}}})", levels);
}

TEST(ContractCheck, SharedTypesAreWalkedOncePerRoot) {
    // Forty levels of diamonds: every path through them is a separate branch, 2^40 of them. The check
    // measures each type once and refuses the first type, which could never be written out.
    contract types = parseTypes(diamonds(40));
    // A wall-clock bound: a check that expanded each of the 2^40 paths would run far past it.
    auto start = std::chrono::steady_clock::now();
    auto o = run([&] { types.check(); });
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(o.message,
              "type D00: written out in full, with every type it refers to at each reference, it holds more than "
              "100000 values; refer to fewer types more than once");
    EXPECT_EQ(o.path, "types.D00");
    EXPECT_EQ(o.exit, 6);
}

// The diamond cases place the bound between 14 levels, accepted, and 15, refused at D00. The large
// contract shows that a long, wide contract without shared references stays under the bound.
TEST(ContractCheck, TheSizeOfATypeWrittenOutInFullIsBounded) {
    struct {
        const char* name;
        std::string types;
        std::string refused;  // "" when accepted
    } cases[] = {
        {"14 levels of diamonds", diamonds(14), ""},
        {"15 levels: the first holds more than the bound", diamonds(15), "D00"},
        {"21 levels", diamonds(21), "D00"},
    };
    // A large real contract: 400 types of 21 properties, each type holding the next in chains of 100.
    std::string large = "{";
    for (int i = 0; i < 400; i++) {
        large += fmt::format(R"({}"L{:03}": {{"type": "object", "properties": {{)", i ? "," : "", i);
        // Each type gets twenty string properties, p00 to p19, and a next property: 21 in all.
        for (int p = 0; p < 20; p++) large += fmt::format(R"("p{:02}": {{"type": "string"}},)", p);
        // When i + 1 is a multiple of 100 (L099, L199, L299, L399), next is a plain integer
        // instead of a reference. This makes four chains of 100 types each.
        large += (i + 1) % 100 ? fmt::format(R"("next": {{"$ref": "#/types/L{:03}"}}}}}})", i + 1)
                               : std::string(R"("next": {"type": "integer"}}})");
    }
    large += "}";
    for (const auto& c : cases) {
        contract types = parseTypes(c.types);
        auto o = run([&] { types.check(); });
        // outcome.path stays empty when check passes, so an empty refused means the contract must
        // be accepted. The message is printed to show why a case went wrong.
        EXPECT_EQ(o.path, c.refused.empty() ? "" : "types." + c.refused) << c.name << ": " << o.message;
    }
    contract types = parseTypes(large);
    EXPECT_FALSE(run([&] { types.check(); }).failed);
    // The inline form of L000 writes L001 out in place of the reference, so next holds L001's 21
    // properties.
    EXPECT_EQ(types.inlineForm(typeReference("L000")).find("properties")->find("next")->find("properties")->members().size(), 21u);
}

TEST(GoNames, FieldAndConstantNames) {
    struct {
        const char* in;
        const char* field;
        const char* constant;
    } cases[] = {
        {"price", "Price", "Price"},       {"playerId", "PlayerID", "PlayerID"},
        {"iconUrl", "IconURL", "IconURL"}, {"id", "ID", "ID"},
        {"", "", ""},                      {"gold-coin", "Gold-coin", "GoldCoin"},
        {"vip_level", "Vip_level", "VipLevel"}, {"user id", "User id", "UserID"},
        {"élan", "Élan", "Élan"},          {"--", "--", ""},
        // Go's unicode.ToUpper: ß has no single upper-case letter and stays.
        {"ßeta", "ßeta", "ßeta"},          {"ǆemal", "Ǆemal", "Ǆemal"},
    };
    // fieldName only upper-cases the first character and an Id or Url ending, keeping dashes,
    // underscores and spaces. constantName splits on them and upper-cases each word, so gold-coin
    // gives GoldCoin, and "--", having no words, gives the empty string.
    for (const auto& c : cases) {
        EXPECT_EQ(fieldName(c.in), c.field) << c.in;
        EXPECT_EQ(constantName(c.in), c.constant) << c.in;
    }
    // An identifier may start with an underscore or a non-ASCII letter. A keyword, a leading
    // digit, or a byte that is not valid UTF-8 is refused.
    EXPECT_TRUE(isGoIdentifier("_x1"));
    EXPECT_TRUE(isGoIdentifier("Ärger"));
    EXPECT_FALSE(isGoIdentifier("map"));
    EXPECT_FALSE(isGoIdentifier("1x"));
    EXPECT_FALSE(isGoIdentifier("a\xff"));
    EXPECT_TRUE(isExported("Item"));
    EXPECT_FALSE(isExported("item"));
}

TEST(ContractWalks, PropertiesAndRequiredIncludeTheExtendedType) {
    contract types = parseTypes(R"({
        "A": {"type": "object", "properties": {"p": {"type": "string"}, "q": {"type": "integer"}}, "required": ["p", "q"]},
        "B": {"allOf": [{"$ref": "#/types/A"}], "properties": {"p": {"type": "boolean"}}, "required": ["p"]}
    })");
    // properties merges the extended type's properties with the type's own, and B's boolean p
    // takes the place of A's string p.
    auto props = types.properties(types["B"]);
    ASSERT_EQ(props.size(), 2u);
    EXPECT_EQ(props["p"]->type, "boolean");
    EXPECT_EQ(props["q"]->type, "integer");
    // required lists A's names and then B's, keeping the duplicate p.
    EXPECT_EQ(types.required(types["B"]), (std::vector<std::string>{"p", "q", "p"}));
}

TEST(ContractWalks, InlineFormAndSample) {
    contract types = parseTypes(R"({
        "Item": {"type": "object", "title": "An item", "properties": {
            "id": {"type": "string"},
            "price": {"type": "integer", "nullable": true},
            "tier": {"$ref": "#/types/Tier"},
            "at": {"type": "string", "format": "date-time"},
            "cost": {"$ref": "ostrel:amount"},
            "tags": {"type": "array", "items": {"type": "string"}, "nullable": true},
            "scores": {"type": "object", "additionalProperties": {"type": "number"}},
            "extra": {"type": "json"}}, "required": ["id"]},
        "Special": {"allOf": [{"$ref": "#/types/Item"}], "properties": {"window": {"$ref": "ostrel:window"}}},
        "Tier": {"type": "string", "enum": ["gold", "silver"]}
    })");
    ASSERT_FALSE(run([&] { types.check(); }).failed);
    // inlineForm writes every reference out in place: the Tier reference becomes its enum, and
    // ostrel:amount becomes an object of amount and asset. Scalars carry nullable either way,
    // while the map and array entries shown carry no nullable key, even tags, which is declared
    // nullable.
    EXPECT_EQ(json::encode(types.inlineForm(typeReference("Item"))),
              R"({"properties":{"at":{"format":"date-time","nullable":false,"type":"string"},)"
              R"("cost":{"properties":{"amount":{"type":"integer"},"asset":{"type":"string"}},"type":"object"},)"
              R"("extra":{"nullable":false,"type":"json"},"id":{"nullable":false,"type":"string"},)"
              R"("price":{"nullable":true,"type":"integer"},)"
              R"("scores":{"additionalProperties":{"nullable":false,"type":"number"},"type":"object"},)"
              R"("tags":{"items":{"nullable":false,"type":"string"},"type":"array"},)"
              R"("tier":{"enum":["gold","silver"],"nullable":false,"type":"string"}},"required":["id"],"type":"object"})");
    // For a type built with allOf, the inline form is a plain object: it opens with properties and
    // keeps Item's required list.
    EXPECT_EQ(json::encode(types.inlineForm(types["Special"])).substr(0, 14), R"({"properties":)");
    EXPECT_NE(json::encode(types.inlineForm(types["Special"])).find(R"("required":["id"])"), std::string::npos);
    // sample gives one value per property: s for strings, 1 for integers, 1.5 for numbers, one
    // element per array, one key per map, the first enum value, {} for json, and one fixed time
    // for date-time strings.
    EXPECT_EQ(json::encode(types.sample(typeReference("Item"))),
              R"({"at":"2026-01-02T03:04:05+03:00","cost":{"amount":1,"asset":"a"},"extra":{},"id":"s",)"
              R"("price":1,"scores":{"key":1.5},"tags":["s"],"tier":"gold"})");
    EXPECT_EQ(json::encode(types.sample(types["Special"])).find(R"("window":{"end":"2026-01-02T03:04:05+03:00","start":)") !=
                  std::string::npos,
              true);
    // A schema that holds only an SDK reference, and is not an entry of the contract, can be
    // sampled on its own.
    typeSchema regenState;
    regenState.ref = "ostrel:regen-state";
    EXPECT_EQ(json::encode(types.sample(regenState)),
              R"({"at":"2026-01-02T03:04:05+03:00","every":1,"fullAt":"2026-01-02T03:04:05+03:00","max":1,)"
              R"("nextAt":"2026-01-02T03:04:05+03:00","value":1})");
}

TEST(ContractWalks, ProgressAndPaths) {
    contract types = parseTypes(R"({
        "Progress": {"type": "object", "properties": {"done": {"type": "integer"}, "of": {"type": "integer"}}},
        "Half": {"type": "object", "properties": {"done": {"type": "integer"}, "of": {"type": "string"}}},
        "Row": {"type": "object", "properties": {
            "items": {"type": "array", "items": {"$ref": "#/types/Ref"}},
            "p": {"$ref": "#/types/Progress"}}},
        "Ref": {"type": "object", "properties": {"id": {"type": "string"}}}
    })");
    typeSchema list;
    list.type = "array";
    list.items = typeReference("Progress");
    // progress holds for an object whose done and of are both integers, and for an array of such
    // objects. Half, whose of is a string, does not, and neither does Ref.
    EXPECT_TRUE(types.progress(typeReference("Progress")));
    EXPECT_TRUE(types.progress(list));
    EXPECT_FALSE(types.progress(typeReference("Half")));
    EXPECT_FALSE(types.progress(typeReference("Ref")));

    const typeSchema& row = types["Row"];
    struct {
        const char* path;
        bool holds;
    } cases[] = {
        {"items.0.id", true}, {"items.-1.id", true}, {"items.+2", true}, {"items.first.id", false},
        {"items.0.name", false}, {"p.done", true}, {"p.done.x", false}, {"missing", false},
        {"", false}, {"items", true}, {"items.99999999999999999999", false},
    };
    // path walks a dotted path through properties and array items. A signed index such as -1 or +2
    // is accepted. A word used as an index, an index too large for a number, a step into a scalar,
    // a missing name and the empty path all fail.
    for (const auto& c : cases) EXPECT_EQ(types.path(row, c.path), c.holds) << c.path;
}

TEST(GoString, RawWhenItCanHoldTheText) {
    struct {
        std::string in;
        std::string want;
    } cases[] = {
        {R"({"id":"s"})", R"(`{"id":"s"}`)"},
        {"", "``"},
        {"a`b", R"("a`b")"},
        {"say \"hi\"\\`", R"("say \"hi\"\\`")"},
        {"cr\r\n", R"("cr\r\n")"},
        {std::string("nul\0", 4), R"("nul\x00")"},
        {"bad\xff", R"("bad\xff")"},
        {"tab\tbell\a`", R"("tab\tbell\a`")"},
        {"é\u00a0`", "\"é\\u00a0`\""},
        {"\U0001F600`", "\"\U0001F600`\""},
    };
    for (const auto& c : cases) EXPECT_EQ(goString(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace ostrel::contract
