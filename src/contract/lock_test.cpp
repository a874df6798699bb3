/*
 * Table-driven tests of the lock comparison, its failure messages, the lock file round trip and
 * the version helpers. Locks are built from JSON text through the same decoder used on the lock
 * file. run executes a call and reports its message, exit status, code and whether it failed, and
 * scratch supplies a directory for lock files. Expected problem lists are exact, so both order and
 * count are asserted.
 */
#include "contract/lock.h"

#include <gtest/gtest.h>


#include "base/files.h"
#include "contract/test_support.h"

namespace ostrel::contract {
namespace {

using testing::run;
using testing::scratch;

// Decoding happens outside run, so each lock text in these tables has to decode successfully.
lock L(std::string_view text) { return decodeLockText(text); }

// One case per kind of problem, plus cases for ordering, for schema recursion and for changes that
// must pass.
TEST(CompareContracts, EachProblem) {
    // Each case has a name used as the failure note, old and current lock texts, and the exact
    // problems expected; an empty list means the change is compatible.
    struct {
        const char* name;
        const char* old;
        const char* current;
        std::vector<std::string> problems;
    } cases[] = {
        {"field disappeared", R"({"fields": {"coins": {"type": "counter"}}})", R"({"fields": {"gold": {"type": "counter"}}})",
         {R"(field "coins" disappeared)"}},
        {"field type", R"({"fields": {"coins": {"type": "counter"}}})", R"({"fields": {"coins": {"type": "value"}}})",
         {R"(field "coins" changed from counter to value)"}},
        {"field owner", R"({"fields": {"coins": {"type": "counter"}}})", R"({"fields": {"coins": {"type": "counter", "owner": "project"}}})",
         {R"(field "coins" moved from the player type to the shared type)"}},
        {"field keyed", R"({"fields": {"coins": {"type": "counter", "keyed": true}}})", R"({"fields": {"coins": {"type": "counter"}}})",
         {R"(field "coins" changed keyed from true to false)"}},
        {"field period", R"({"fields": {"coins": {"type": "counter", "period": "day"}}})",
         R"({"fields": {"coins": {"type": "counter", "period": "week"}}})", {R"(field "coins" changed its period from day to week)"}},
        {"field period dropped", R"({"fields": {"coins": {"type": "counter", "period": "day"}}})",
         R"({"fields": {"coins": {"type": "counter"}}})", {R"(field "coins" changed its period from day to none)"}},
        {"set member", R"({"fields": {"tags": {"type": "set", "member": "string"}}})",
         R"({"fields": {"tags": {"type": "set", "member": "integer"}}})", {R"(field "tags" changed its member type from string to integer)"}},
        {"fast", R"({"fields": {"coins": {"type": "counter"}}})", R"({"fields": {"coins": {"type": "counter", "fast": true}}})",
         {R"(field "coins" changed fast from false to true; it starts empty, the values written before the change are not carried over)"}},
        {"total", R"({"fields": {"top": {"type": "sortedSet", "total": true}}})", R"({"fields": {"top": {"type": "sortedSet"}}})",
         {R"(field "top" changed total from true to false; a total counts the scores written after it was declared)"}},
        {"one problem per field, the first", R"({"fields": {"coins": {"type": "counter", "period": "day"}}})",
         R"({"fields": {"coins": {"type": "counter", "keyed": true, "fast": true}}})", {R"(field "coins" changed keyed from false to true)"}},
        {"enum value dropped", R"({"fields": {"tier": {"type": "value", "schema": {"enum": ["gold", "silver"], "nullable": false, "type": "string"}}}})",
         R"({"fields": {"tier": {"type": "value", "schema": {"enum": ["silver", "bronze"], "nullable": false, "type": "string"}}}})",
         {"tier dropped the value gold"}},
        {"enum values other than texts, as Go's %v prints them",
         R"({"fields": {"tier": {"type": "value", "schema": {"enum": [1.5, 1e21, 2000000, null, true, ["a", 1]], "type": "string"}}}})",
         R"({"fields": {"tier": {"type": "value", "schema": {"enum": [], "type": "string"}}}})",
         {"tier dropped the value 1.5", "tier dropped the value 1e+21", "tier dropped the value 2e+06",
          "tier dropped the value <nil>", "tier dropped the value true", "tier dropped the value [a 1]"}},
        {"struct to map", R"({"fields": {"prize": {"type": "value", "schema": {"properties": {}, "required": [], "type": "object"}}}})",
         R"({"fields": {"prize": {"type": "value", "schema": {"additionalProperties": {"nullable": false, "type": "integer"}, "type": "object"}}}})",
         {"prize changed between a map and a struct"}},
        {"value type", R"({"fields": {"level": {"type": "value", "schema": {"nullable": false, "type": "string"}}}})",
         R"({"fields": {"level": {"type": "value", "schema": {"nullable": false, "type": "integer"}}}})",
         {"level changed type from string to integer"}},
        {"missing type is any", R"({"fields": {"level": {"type": "value", "schema": {"type": "string"}}}})",
         R"({"fields": {"level": {"type": "value", "schema": {}}}})", {"level changed type from string to any"}},
        {"became nullable", R"({"fields": {"note": {"type": "value", "schema": {"nullable": false, "type": "string"}}}})",
         R"({"fields": {"note": {"type": "value", "schema": {"nullable": true, "type": "string"}}}})", {"note became nullable"}},
        {"format", R"({"fields": {"at": {"type": "value", "schema": {"format": "date-time", "type": "string"}}}})",
         R"({"fields": {"at": {"type": "value", "schema": {"format": "date", "type": "string"}}}})",
         {"at changed format from date-time to date"}},
        {"nested properties, lists and maps",
         R"({"fields": {"r": {"type": "value", "schema": {"type": "object", "required": ["id", "n"], "properties": {
             "id": {"type": "string"}, "gone": {"type": "string"},
             "list": {"type": "array", "items": {"type": "string"}},
             "scores": {"type": "object", "additionalProperties": {"type": "integer"}}}}}}})",
         R"({"fields": {"r": {"type": "value", "schema": {"type": "object", "required": ["n"], "properties": {
             "id": {"type": "string"}, "added": {"type": "string"},
             "list": {"type": "array", "items": {"type": "integer"}},
             "scores": {"type": "object", "additionalProperties": {"type": "string"}}}}}}})",
         {"r.gone was removed", "r.list[] changed type from string to integer", "r.scores[*] changed type from integer to string",
          "r.id is no longer required"}},
        {"function disappeared", R"({"fields": {}, "functions": {"buy": {"kind": "mutation"}}})", R"({"fields": {}})",
         {R"(function "buy" disappeared)"}},
        {"function kind", R"({"functions": {"buy": {"kind": "mutation"}}})", R"({"functions": {"buy": {"kind": "query"}}})",
         {R"(function "buy" changed from mutation to query)"}},
        {"function became server", R"({"functions": {"buy": {"kind": "query"}}})", R"({"functions": {"buy": {"kind": "query", "server": true}}})",
         {R"(function "buy" is no longer callable by clients)"}},
        {"function no longer exported", R"({"functions": {"buy": {"kind": "query", "export": true}}})", R"({"functions": {"buy": {"kind": "query"}}})",
         {R"(function "buy" is no longer exported)"}},
        {"function arguments", R"({"functions": {"buy": {"kind": "query"}}})", R"({"functions": {"buy": {"kind": "query", "arguments": {"type": "object"}}}})",
         {R"(function "buy" gained or lost its arguments)"}},
        {"function result", R"({"functions": {"buy": {"kind": "query", "result": {"type": "string"}}}})", R"({"functions": {"buy": {"kind": "query"}}})",
         {R"(function "buy" gained or lost its result)"}},
        {"argument became required",
         R"({"functions": {"buy": {"kind": "mutation", "arguments": {"type": "object", "properties": {"offer": {"type": "string"}}, "required": []}, "result": {"type": "object", "properties": {}, "required": []}}}})",
         R"({"functions": {"buy": {"kind": "mutation", "arguments": {"type": "object", "properties": {"offer": {"type": "string"}}, "required": ["offer"]}, "result": {"type": "object", "properties": {"x": {"type": "string"}}, "required": ["x"]}}}})",
         {"buy arguments.offer became required"}},
        {"result problems follow argument problems",
         R"({"functions": {"buy": {"kind": "mutation", "arguments": {"type": "string"}, "result": {"type": "string"}}}})",
         R"({"functions": {"buy": {"kind": "mutation", "arguments": {"type": "integer"}, "result": {"type": "boolean"}}}})",
         {"buy arguments changed type from string to integer", "buy result changed type from string to boolean"}},
        {"event disappeared", R"({"events": {"levelUp": {"type": "object"}}})", R"({"fields": {}})", {R"(event "levelUp" disappeared)"}},
        {"event payload", R"({"events": {"levelUp": {"type": "object", "properties": {"level": {"type": "integer"}}}}})",
         R"({"events": {"levelUp": {"type": "object", "properties": {}}}})", {"levelUp payload.level was removed"}},
        {"timer disappeared", R"({"timers": {"daily": {"payload": {"type": "string"}}}})", R"({})", {R"(timer "daily" disappeared)"}},
        {"timer moved", R"({"timers": {"daily": {"owner": "project", "payload": {"type": "string"}}}})",
         R"({"timers": {"daily": {"payload": {"type": "string"}}}})", {R"(timer "daily" moved from the shared type to the player type)"}},
        {"timer payload", R"({"timers": {"daily": {"payload": {"type": "string"}}}})", R"({"timers": {"daily": {"payload": {"type": "integer"}}}})",
         {"timer daily payload changed type from string to integer"}},
        {"additions and relaxations are allowed",
         R"({"fields": {"tier": {"type": "value", "schema": {"enum": ["gold"], "type": "string", "nullable": false}}},
             "functions": {"buy": {"kind": "query", "server": true, "arguments": {"type": "object", "properties": {"n": {"type": "integer", "nullable": false}}, "required": ["n"]}}}})",
         R"({"fields": {"tier": {"type": "value", "schema": {"enum": ["gold", "jade"], "type": "string", "nullable": false}}, "more": {"type": "counter"}},
             "functions": {"buy": {"kind": "query", "export": true, "arguments": {"type": "object", "properties": {"n": {"type": "integer", "nullable": true}, "m": {"type": "string"}}, "required": []}}},
             "events": {"new": {}}})",
         {}},
    };
    // Whole vectors are compared, so an extra, missing or reordered message fails the case. In
    // "one problem per field, the first", keyed is reported and the dropped period is not, because
    // keyed comes earlier in the chain.
    for (const auto& c : cases) EXPECT_EQ(compareContracts(L(c.old), L(c.current)), c.problems) << c.name;
}

// In each case one side's schema is not an object, on the old side in some and the new side in
// others. The message chains the checkContract label, the entry label and the decoder text.
TEST(CompareContracts, SchemaThatDoesNotDecodeFailsTheComparison) {
    struct {
        const char* old;
        const char* current;
        std::string message;
    } cases[] = {
        {R"({"fields": {"tier": {"type": "value", "schema": [1]}}})", R"({"fields": {"tier": {"type": "value", "schema": {}}}})",
         R"(ostrel.lock.json: field "tier": json: cannot unmarshal array into Go value of type map[string]interface {})"},
        {R"({"functions": {"f": {"kind": "query", "result": {}}}})", R"({"functions": {"f": {"kind": "query", "result": "x"}}})",
         R"(ostrel.lock.json: function "f": json: cannot unmarshal string into Go value of type map[string]interface {})"},
        {R"({"events": {"e": 3}})", R"({"events": {"e": {}}})",
         R"(ostrel.lock.json: event "e": json: cannot unmarshal number into Go value of type map[string]interface {})"},
        {R"({"timers": {"t": {"payload": true}}})", R"({"timers": {"t": {"payload": {}}}})",
         R"(ostrel.lock.json: timer "t": json: cannot unmarshal bool into Go value of type map[string]interface {})"},
    };
    for (const auto& c : cases) {
        // Decode failures end with exit 1, not the exit 5 used for a list of incompatibilities.
        auto o = run([&] { checkContract("ostrel.lock.json", L(c.old), L(c.current)); });
        EXPECT_EQ(o.message, c.message);
        EXPECT_EQ(o.exit, 1);
    }
    // A schema nested deeper than the comparison walks is refused, not walked.
    std::string deep = R"({"events": {"e": )";
    // 5000 nested objects through "items" is far past the 1000-level limit. The same text on both
    // sides shows the refusal happens while decoding the old side, before any walk.
    for (int i = 0; i < 5000; i++) deep += R"({"items": )";
    deep += "{}";
    for (int i = 0; i < 5000; i++) deep += "}";
    deep += "}}";
    auto o = run([&] { checkContract("x", L(deep), L(deep)); });
    EXPECT_EQ(o.message, R"(x: event "e": json: schema nested deeper than 1000 levels)");
}

// Two fields and one function give three problems, listed with fields before functions, each on
// its own indented line between the header and the advice.
TEST(CheckContract, ThreeProblemsMakeAFiveLineMessage) {
    lock old = L(R"({"fields": {"coins": {"type": "counter"}, "gems": {"type": "counter", "period": "day"}},
                     "functions": {"buy": {"kind": "mutation"}}})");
    lock current = L(R"({"fields": {"gems": {"type": "counter", "period": "week"}}, "functions": {"buy": {"kind": "query"}}})");
    auto o = run([&] { checkContract("the published 1.2.0", old, current); });
    EXPECT_EQ(o.message,
              "the published 1.2.0: the module changed incompatibly:\n"
              "  field \"coins\" disappeared\n"
              "  field \"gems\" changed its period from day to week\n"
              "  function \"buy\" changed from mutation to query\n"
              "keep the old fields and timers (a ostrel:\"<name>\" tag keeps the name of a renamed field) and the "
              "contract of the functions and events, or run with --allow-breaking");
    EXPECT_EQ(o.exit, 5);
    EXPECT_EQ(o.code, "incompatible_contract");
    // Comparing a lock with itself must not fail.
    EXPECT_FALSE(run([&] { checkContract("x", old, old); }).failed);
}

TEST(CheckLock, FileWrittenReadAndCompared) {
    scratch s;
    lock current = L(R"({"fields": {"coins": {"type": "counter"}}})");
    // Without a lock file in the directory, even an empty lock passes.
    EXPECT_FALSE(run([&] { checkLock(s.dir(), lock{}); }).failed) << "no lock file: anything goes";

    EXPECT_EQ(lockText(current),
              "{\n  \"fields\": {\n    \"coins\": {\n      \"type\": \"counter\"\n    }\n  }\n}\n");
    s.write("ostrel.lock.json", lockText(current));
    // The written text decodes back to a lock equal to the current one, so the round trip reports
    // no problems.
    EXPECT_FALSE(run([&] { checkLock(s.dir(), current); }).failed);

    auto renamed = run([&] { checkLock(s.dir(), L(R"({"fields": {"gold": {"type": "counter"}}})")); });
    // Only the part before the advice is compared. The label is the lock file's name, because
    // checkLock passes lockFile to checkContract.
    EXPECT_EQ(renamed.message.substr(0, renamed.message.find("\nkeep")),
              "ostrel.lock.json: the module changed incompatibly:\n  field \"coins\" disappeared");
    EXPECT_EQ(renamed.exit, 5);

    // A fields value that is not an object fails the decode itself, with exit 1 and the file name
    // in front.
    s.write("ostrel.lock.json", R"({"fields": [1]})");
    auto bad = run([&] { checkLock(s.dir(), current); });
    EXPECT_EQ(bad.message, "ostrel.lock.json: json: cannot unmarshal array into Go struct field lock.fields of type map");
    EXPECT_EQ(bad.exit, 1);
    s.write("ostrel.lock.json", "{\"fields\": {\"a\": \xff}}");
    // The byte 0xff inside the JSON fails parsing. Only the first 30 characters are compared,
    // which is exactly "ostrel.lock.json: invalid JSON".
    EXPECT_EQ(run([&] { checkLock(s.dir(), current); }).message.substr(0, 30), "ostrel.lock.json: invalid JSON");
}

TEST(Versions, NumbersLinesAndPrereleases) {
    struct {
        const char* version;
        std::array<std::int64_t, 3> numbers;
        const char* line;
        bool prerelease;
    } cases[] = {
        {"1.2.3-dev.4+build", {1, 2, 3}, "^1", true},
        {"2", {2, 0, 0}, "^2", false},
        {"0.4.1", {0, 4, 1}, "^0.4", false},
        {"2.1.0", {2, 1, 0}, "^2", false},
        {"1.2.3.4", {1, 2, 0}, "^1", false},
        {"x.7.y", {0, 7, 0}, "^0.7", false},
        {"99999999999999999999.1", {0, 1, 0}, "^0.1", false},
        {"", {0, 0, 0}, "^0.0", false},
        {"1.0.0+build-5", {1, 0, 0}, "^1", true},
    };
    // The version string is printed with any failing expectation so the failing case can be found.
    for (const auto& c : cases) {
        EXPECT_EQ(versionNumbers(c.version), c.numbers) << c.version;
        EXPECT_EQ(versionLine(c.version), c.line) << c.version;
        EXPECT_EQ(isPrerelease(c.version), c.prerelease) << c.version;
    }
}

}  // namespace
}  // namespace ostrel::contract
