/*
 * Tests readManifest, checkContent and readSamples with table-driven cases. Each case writes files
 * into a scratch directory, or builds a source with contentSource, then runs the call inside run.
 * It compares the captured failure's message and, for content checks, its exit 6, code
 * "invalid_module" and path. An empty expected message means the call must not fail. Decoding
 * failures are expected with exit 1, since they are plain errors. The fixtures are prepared module
 * directories, including ones that decode but break a type or content rule.
 */
#include "contract/manifest.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/os/path_text.h"
#include "contract/schema.h"
#include "contract/test_support.h"

namespace ostrel::contract {
namespace {

using testing::fixture;
using testing::run;
using testing::scratch;

TEST(ReadManifest, MissingFileNamesTheAbsoluteDirectory) {
    scratch s;
    auto here = run([&] { readManifest(".", s.dir()); });
    EXPECT_EQ(here.message, "no manifest.json in " + s.dir() + ", run this command in the module directory");
    EXPECT_EQ(here.exit, 1);  // callers classify it
    // The directory is named as the system writes it, without the separator that ends it.
    const std::string mod = os::utf8Text(s.path() / "mod");
    // Each spelling normalizes to <scratch>/mod: "mod/./" and "mod//" lose the dot or empty
    // segment and then the trailing separator, and "mod/sub/.." folds back to "mod/". The mod
    // folder is never created, so the message does not depend on it existing.
    for (const char* dir : {"mod/./", "mod//", "mod/sub/.."}) {
        auto there = run([&] { readManifest(dir, s.dir()); });
        EXPECT_EQ(there.message, "no manifest.json in " + mod) << dir;
    }
#ifdef _WIN32
    // On Windows a trailing backslash is a separator too, and it is dropped the same way.
    auto backslash = run([&] { readManifest("mod\\", s.dir()); });
    EXPECT_EQ(backslash.message, "no manifest.json in " + mod);
#endif
}

TEST(ReadManifest, DecodesStrictlyAndReportsTheDecoder) {
    // The cases pin the decoder down. Unknown keys fail at any depth, and keys match regardless of
    // case. Only the first JSON value is read. Invalid UTF-8 and huge or long numbers in a raw
    // default are accepted, while a byte order mark or an empty file is invalid JSON. Of an
    // unknown key and a wrong kind, whichever comes first in the document is reported.
    struct {
        const char* name;
        std::string text;
        std::string message;  // empty: accepted
    } cases[] = {
        {"misspelled key inside a type", R"({"module": "m", "version": "1", "types": {"Item": {"type": "object", "properties": {"id": {"type": "string", "nulable": true}}}}})",
         R"(manifest.json: json: unknown field "nulable")"},
        {"unknown key in an admin widget", R"({"module": "m", "version": "1", "admin": {"player": [{"type": "ledger", "colour": "red"}]}})",
         R"(manifest.json: json: unknown field "colour")"},
        {"unknown key in a catalog", R"({"module": "m", "version": "1", "content": {"items": {"row": "Item", "keys": "id"}}})",
         R"(manifest.json: json: unknown field "keys")"},
        {"unknown top-level key", R"({"module": "m", "version": "1", "name": "x"})", R"(manifest.json: json: unknown field "name")"},
        {"keys match without regard to case", R"({"Module": "m", "VERSION": "1", "Types": {"Item": {"TYPE": "object", "$REF": ""}}})", ""},
        {"empty module", R"({"module": "", "version": "1.0.0"})", "manifest.json: module and version are required"},
        {"no version", R"({"module": "m"})", "manifest.json: module and version are required"},
        {"null document", "null", "manifest.json: module and version are required"},
        {"wrong kind", R"({"module": 7, "version": "1"})",
         "manifest.json: json: cannot unmarshal number into Go struct field source.module of type string"},
        {"not an object", "[1]", "manifest.json: json: cannot unmarshal array into Go value of type source"},
        {"only the first value is read", "{\"module\": \"m\", \"version\": \"1\"}\n{garbage", ""},
        {"syntax error", R"({"module": "m",)", "manifest.json: invalid JSON"},
        {"invalid UTF-8, taken as Go takes it", "{\"module\": \"m\xff\", \"version\": \"1\"}", ""},
        {"an unknown member before a wrong kind", R"({"zzz": 1, "module": 7, "version": "1"})",
         R"(manifest.json: json: unknown field "zzz")"},
        {"a wrong kind before an unknown member", R"({"module": "m", "version": "1", "content": {"c": {"single": 1}}, "zzz": 1})",
         "manifest.json: json: cannot unmarshal number into Go struct field declaredCatalog.single of type bool"},
        {"a byte order mark", "\xEF\xBB\xBF{\"module\": \"m\", \"version\": \"1\"}", "manifest.json: invalid JSON"},
        {"empty file", "", "manifest.json: invalid JSON"},
        {"number where a flag belongs", R"({"module": "m", "version": "1", "content": {"c": {"single": 1}}})",
         "manifest.json: json: cannot unmarshal number into Go struct field declaredCatalog.single of type bool"},
        {"number beyond a double in a raw default", R"({"module": "m", "version": "1", "content": {"c": {"default": {"n": 1e999999}}}})", ""},
        {"long integer in a raw default", R"({"module": "m", "version": "1", "content": {"c": {"default": {"n": 123456789012345678901234567890}}}})", ""},
    };
    // A fresh scratch per case, so no earlier case's manifest.json is read.
    for (const auto& c : cases) {
        scratch s;
        s.write("manifest.json", c.text);
        auto o = run([&] { readManifest(s.dir()); });
        if (c.message.empty()) {
            EXPECT_FALSE(o.failed) << c.name << ": " << o.message;
            continue;
        }
        // Parser messages carry an offset and the parser's own words; the prefix is what the tool adds.
        EXPECT_EQ(o.message.substr(0, c.message.size()), c.message) << c.name << ": " << o.message;
        // Decoding failures carry exit 1: they are plain errors, not module-rule failures.
        EXPECT_EQ(o.exit, 1) << c.name;
    }
}

// A catalog's default is kept as its text: written again, it is only compacted (and HTML-escaped).
TEST(ReadManifest, DefaultsKeepTheirText) {
    scratch s;
    s.write("manifest.json", R"({"module": "m", "version": "1", "content": {"c": {"default": {"s": "\u00e9<\/", "n": -0, "big": 1e400, "l": "\ud800"}}}})");
    source src = readManifest(s.dir());
    ASSERT_TRUE(src.content["c"].defaultValue);
    EXPECT_EQ(json::encode(*src.content["c"].defaultValue), R"({"s":"\u00e9\u003c\/","n":-0,"big":1e400,"l":"\ud800"})");
}

// Depth and breadth are limited differently. 5000 nested type schemas stop at the 200-level limit,
// and 20000 nested arrays in a raw default fail as invalid JSON. 100000 flat types are all
// accepted.
TEST(ReadManifest, DeepAndHugeDocumentsEndWithAMessage) {
    scratch s;
    std::string deep = R"({"module": "m", "version": "1", "types": {"T": )";
    // Each iteration opens one array schema whose items hold the next, and the closing loop
    // balances them, so the document is well formed and only its depth fails.
    for (int i = 0; i < 5000; i++) deep += R"({"type": "array", "items": )";
    deep += "{}";
    for (int i = 0; i < 5000; i++) deep += "}";
    deep += "}}";
    s.write("manifest.json", deep);
    EXPECT_EQ(run([&] { readManifest(s.dir()); }).message,
              "manifest.json: json: type schema nested deeper than 200 levels");

    std::string nested = R"({"module": "m", "version": "1", "content": {"c": {"default": )" + std::string(20000, '[') +
                         std::string(20000, ']') + "}}}";
    s.write("manifest.json", nested);
    // 27 characters are exactly "manifest.json: invalid JSON"; the parser's offset and wording
    // after them are not compared.
    EXPECT_EQ(run([&] { readManifest(s.dir()); }).message.substr(0, 27), "manifest.json: invalid JSON");

    std::string many = R"({"module": "m", "version": "1", "types": {)";
    // The first entry has no leading comma, and "{{" and "}}" are fmt's escaped braces, so each
    // entry reads "T<i>": {"type": "string"}.
    for (int i = 0; i < 100000; i++) many += fmt::format(R"({}"T{}": {{"type": "string"}})", i ? "," : "", i);
    many += "}}";
    s.write("manifest.json", many);
    source src = readManifest(s.dir());
    EXPECT_EQ(src.types.size(), 100000u);
}

TEST(ReadManifest, Fixtures) {
    // The shop fixture is a full module: six catalogs and eight admin pages, with its type check
    // and content check both passing.
    source shop = readManifest(fixture("shop").string());
    EXPECT_EQ(shop.module, "shop");
    EXPECT_EQ(shop.content.size(), 6u);
    ASSERT_TRUE(shop.admin);
    EXPECT_EQ(shop.admin->pages.size(), 8u);
    EXPECT_FALSE(run([&] { shop.types.check(); }).failed);
    EXPECT_FALSE(run([&] { checkContent(shop); }).failed);
    EXPECT_FALSE(run([&] { readManifest(fixture("minimal").string()); }).failed);
    // The single config catalog's default keeps its text, only re-encoded compactly.
    EXPECT_EQ(json::encode(*shop.content["config"].defaultValue), R"({"motd":"welcome"})");

    EXPECT_EQ(run([&] { readManifest(fixture("unknown-key").string()); }).message,
              R"(manifest.json: json: unknown field "nulable")");
    EXPECT_EQ(run([&] { readManifest(fixture("no-version").string()); }).message,
              "manifest.json: module and version are required");

    // Each fixture decodes but breaks one rule. types.check runs before checkContent, so a type
    // error is reported before any content rule.
    struct {
        const char* dir;
        std::string message;
        std::string path;
    } checks[] = {
        {"recursive-types", "type A: recursive types are not supported (A \u2192 B \u2192 A)", "types.A"},
        {"inline-object", "type Item: property size: an object or an enum is a named entry of types, point at it with $ref",
         "types.Item"},
        {"single-without-default",
         "content config: a single catalog, and only it, takes default, the object its row starts from when the module "
         "is installed",
         "content.config"},
        {"event-clash",
         "events items: an event name is an unexported Go identifier that no catalog uses, it names the generated variable",
         "events.items"},
    };
    for (const auto& c : checks) {
        source src = readManifest(fixture(c.dir).string());
        // Both checks run inside one call, so whichever throws first is the failure compared.
        auto o = run([&] {
            src.types.check();
            checkContent(src);
        });
        EXPECT_EQ(o.message, c.message) << c.dir;
        EXPECT_EQ(o.path, c.path) << c.dir;
        // Rule failures, unlike decoding failures, carry exit 6 and the code "invalid_module".
        EXPECT_EQ(o.exit, 6) << c.dir;
        EXPECT_EQ(o.code, "invalid_module") << c.dir;
    }
}

// ---- content ----

const char* contentTypes = R"({
    "Item": {"type": "object", "properties": {
        "id": {"type": "string"}, "nick": {"type": "string", "nullable": true}, "rank": {"type": "integer"},
        "weight": {"type": "number"}, "when": {"$ref": "ostrel:window"}, "span": {"type": "string"},
        "tier": {"$ref": "#/types/Tier"}, "label": {"type": "string"}, "loose": {"$ref": "#/types/Loose"}},
        "required": ["id"]},
    "Config": {"type": "object", "properties": {"motd": {"type": "string"}, "max": {"type": "integer"}}, "required": ["motd"]},
    "Loose": {"type": "object", "properties": {"a": {"type": "string"}}},
    "Tier": {"type": "string", "enum": ["gold", "silver"]},
    "Map": {"type": "object", "additionalProperties": {"type": "string"}}
})";

// Builds a source from the shared contentTypes plus each case's content and events. Item has
// string, nullable, integer, number, window, enum and object properties. Config requires motd,
// Loose requires nothing, Tier is a string enum and Map has only additionalProperties. The text
// goes through json::parse and decodeSource directly, so errors lack the manifest.json prefix.
// types.check then runs, giving checkContent the checked contract it expects.
source contentSource(const std::string& content, const std::string& events = "{}") {
    std::string text = fmt::format(R"({{"module": "m", "version": "1", "types": {}, "content": {}, "events": {}}})",
                                   contentTypes, content, events);
    source src = decodeSource(json::parse(text));
    src.types.check();
    return src;
}

// Each case breaks one rule in a catalog or event that otherwise passes; the first case uses every
// catalog option at once and must pass.
TEST(CheckContent, EachRuleWithItsMessageAndPath) {
    // "map" fails as a Go keyword although it is lower case. A plain catalog with default null
    // passes because null counts as no default. An index on tier passes through the followed Tier
    // enum. "zeta" is written first, but "alpha" fails first. The last case shows that a failing
    // catalog ends the check before events are looked at.
    struct {
        const char* name;
        std::string content;
        std::string events;
        std::string message;  // empty: accepted
        std::string path;
    } cases[] = {
        {"lower-case catalog", R"({"items": {"row": "Item", "key": "id", "indexes": ["rank", "label"], "window": "when", "exclusive": true, "period": "tier"}})", "{}", "", ""},
        {"capital catalog name", R"({"Items": {"row": "Item"}})", "{}",
         "content Items: a catalog name is an unexported Go identifier, it names the generated variable", "content.Items"},
        {"keyword catalog name", R"({"map": {"row": "Item"}})", "{}",
         "content map: a catalog name is an unexported Go identifier, it names the generated variable", "content.map"},
        {"row is not a type", R"({"items": {"row": "Nope"}})", "{}", "content items: row names an object type of types", "content.items"},
        {"row is a map", R"({"items": {"row": "Map"}})", "{}", "content items: row names an object type of types", "content.items"},
        {"row is an enum", R"({"items": {"row": "Tier"}})", "{}", "content items: row names an object type of types", "content.items"},
        {"single with a key", R"({"config": {"row": "Config", "single": true, "key": "motd", "default": {"motd": "x"}}})", "{}",
         "content config: a single catalog holds one row and takes no key, indexes or window", "content.config"},
        {"single without default", R"({"config": {"row": "Config", "single": true}})", "{}",
         "content config: a single catalog, and only it, takes default, the object its row starts from when the module is installed",
         "content.config"},
        {"single with default null", R"({"config": {"row": "Config", "single": true, "default": null}})", "{}",
         "content config: a single catalog, and only it, takes default, the object its row starts from when the module is installed",
         "content.config"},
        {"default that is not an object", R"({"config": {"row": "Config", "single": true, "default": [1]}})", "{}",
         "content config: a single catalog, and only it, takes default, the object its row starts from when the module is installed",
         "content.config"},
        {"plain catalog with a default", R"({"items": {"row": "Item", "default": {}}})", "{}",
         "content items: a single catalog, and only it, takes default, the object its row starts from when the module is installed",
         "content.items"},
        {"plain catalog with default null", R"({"items": {"row": "Item", "default": null}})", "{}", "", ""},
        {"default with an unknown property", R"({"config": {"row": "Config", "single": true, "default": {"motd": "x", "zz": 1, "aa": 2}}})", "{}",
         R"(content config: default "aa" is not a property of Config)", "content.config"},
        {"default without a required property", R"({"config": {"row": "Config", "single": true, "default": {"max": 3}}})", "{}",
         R"(content config: default needs the required property "motd")", "content.config"},
        {"empty default when nothing is required", R"({"loose": {"row": "Loose", "single": true, "default": {}}})", "{}", "", ""},
        {"nullable key", R"({"items": {"row": "Item", "key": "nick"}})", "{}",
         R"(content items: the key "nick" must be a string property of Item)", "content.items"},
        {"integer key", R"({"items": {"row": "Item", "key": "rank"}})", "{}",
         R"(content items: the key "rank" must be a string property of Item)", "content.items"},
        {"missing key", R"({"items": {"row": "Item", "key": "nope"}})", "{}",
         R"(content items: the key "nope" must be a string property of Item)", "content.items"},
        {"number index", R"({"items": {"row": "Item", "indexes": ["rank", "weight"]}})", "{}",
         R"(content items: the index "weight" must be a string or an integer property of Item)", "content.items"},
        {"index on an enum type", R"({"items": {"row": "Item", "indexes": ["tier"]}})", "{}", "", ""},
        {"index on an object type", R"({"items": {"row": "Item", "indexes": ["loose"]}})", "{}",
         R"(content items: the index "loose" must be a string or an integer property of Item)", "content.items"},
        {"nullable index", R"({"items": {"row": "Item", "indexes": ["nick"]}})", "{}",
         R"(content items: the index "nick" must be a string or an integer property of Item)", "content.items"},
        {"window that is a string", R"({"items": {"row": "Item", "window": "span"}})", "{}",
         R"(content items: the window "span" must be a property of Item with $ref ostrel:window)", "content.items"},
        {"exclusive without window", R"({"items": {"row": "Item", "exclusive": true}})", "{}",
         "content items: exclusive needs a window", "content.items"},
        {"period on a plain string", R"({"items": {"row": "Item", "period": "label"}})", "{}",
         R"(content items: the period "label" must be a property of Item with an enum type of types)", "content.items"},
        {"first catalog in name order", R"({"zeta": {"row": "Nope"}, "alpha": {"row": "Item", "key": "rank"}})", "{}",
         R"(content alpha: the key "rank" must be a string property of Item)", "content.alpha"},
        {"event", R"({"items": {"row": "Item"}})", R"({"levelUp": "Loose"})", "", ""},
        {"event named like a catalog", R"({"items": {"row": "Item"}})", R"({"items": "Item"})",
         "events items: an event name is an unexported Go identifier that no catalog uses, it names the generated variable",
         "events.items"},
        {"exported event name", "{}", R"({"LevelUp": "Loose"})",
         "events LevelUp: an event name is an unexported Go identifier that no catalog uses, it names the generated variable",
         "events.LevelUp"},
        {"event payload that is not a structure", "{}", R"({"levelUp": "Tier"})",
         "events levelUp: the payload names an object type of types", "events.levelUp"},
        {"a failing catalog stops before events", R"({"Items": {"row": "Item"}})", R"({"Bad": "Nope"})",
         "content Items: a catalog name is an unexported Go identifier, it names the generated variable", "content.Items"},
    };
    for (const auto& c : cases) {
        // contentSource has already run types.check, so any failure here comes from checkContent.
        source src = contentSource(c.content, c.events);
        auto o = run([&] { checkContent(src); });
        if (c.message.empty()) {
            EXPECT_FALSE(o.failed) << c.name << ": " << o.message;
            continue;
        }
        // Message and path must match exactly, unlike the decoding tests that compare only a
        // prefix.
        EXPECT_EQ(o.message, c.message) << c.name;
        EXPECT_EQ(o.path, c.path) << c.name;
        EXPECT_EQ(o.exit, 6) << c.name;
        EXPECT_EQ(o.code, "invalid_module") << c.name;
    }
}

// ---- samples ----

TEST(ReadSamples, NoFolderMeansNoSamples) {
    scratch s;
    EXPECT_TRUE(readSamples(s.dir(), contentSource("{}")).empty());
}

TEST(ReadSamples, ADanglingLinkMeansNoSamples) {
    scratch s;
    // The link target "nowhere" does not exist, so status, following the link, finds nothing and
    // no samples are read.
    fs::create_symlink("nowhere", fs::path(s.dir()) / "samples");
    EXPECT_TRUE(readSamples(s.dir(), contentSource("{}")).empty());
}

// Two valid samples. "Title" matches case-insensitively, and the description is kept. Rows stay
// raw, so "rank": 1.50 keeps its text, and catalogs re-encode in name order, config before items.
TEST(ReadSamples, ReadsNamedSamplesWithRawRows) {
    scratch s;
    source src = contentSource(R"({"items": {"row": "Item"}, "config": {"row": "Config", "single": true, "default": {"motd": "x"}}})");
    // One row in the single config catalog is allowed; this file is stored under "summer-2".
    s.write("samples/summer-2.json", R"({"title": "Summer", "catalogs": {"items": [{"id": "a", "rank": 1.50}], "config": [{"motd": "hi"}]}})");
    s.write("samples/a.json", R"({"Title": "A", "description": "d", "catalogs": {"items": []}})");
    auto samples = readSamples(s.dir(), src);
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples["a"].description, "d");
    EXPECT_EQ(json::encode(toJSON(samples["summer-2"])),
              R"({"title":"Summer","catalogs":{"config":[{"motd":"hi"}],"items":[{"id":"a","rank":1.50}]}})");
}

TEST(ReadSamples, EachRuleWithItsMessage) {
    struct {
        const char* name;
        const char* file;
        const char* text;
        std::string message;
    } cases[] = {
        {"capital letter", "Summer.json", "{}", "samples/Summer.json: a sample is a .json file named with lowercase letters, digits and dashes"},
        {"underscore", "a_b.json", "{}", "samples/a_b.json: a sample is a .json file named with lowercase letters, digits and dashes"},
        {"empty stem", ".json", "{}", "samples/.json: a sample is a .json file named with lowercase letters, digits and dashes"},
        {"other extension", "a.txt", "{}", "samples/a.txt: a sample is a .json file named with lowercase letters, digits and dashes"},
        {"unknown key", "a.json", R"({"title": "A", "catalogs": {"items": []}, "rows": 1})", R"(samples/a.json: json: unknown field "rows")"},
        {"no title", "a.json", R"({"catalogs": {"items": [{}]}})", "samples/a.json: a sample needs a title and rows of at least one catalog"},
        {"no catalog", "a.json", R"({"title": "A", "catalogs": {}})", "samples/a.json: a sample needs a title and rows of at least one catalog"},
        {"unknown catalog", "a.json", R"({"title": "A", "catalogs": {"items": [], "nope": []}})",
         R"(samples/a.json: "nope" must be a catalog of content, with one row when it is single)"},
        {"two rows of a single catalog", "a.json", R"({"title": "A", "catalogs": {"config": [{}, {}]}})",
         R"(samples/a.json: "config" must be a catalog of content, with one row when it is single)"},
        {"rows that are not a list", "a.json", R"({"title": "A", "catalogs": {"items": {}}})",
         "samples/a.json: json: cannot unmarshal object into Go struct field sample.catalogs of type []json.RawMessage"},
    };
    // items is a plain catalog and config a single one, so the unknown-catalog and one-row rules
    // both have a target.
    source src = contentSource(R"({"items": {"row": "Item"}, "config": {"row": "Config", "single": true, "default": {"motd": "x"}}})");
    for (const auto& c : cases) {
        scratch s;
        s.write(std::string("samples/") + c.file, c.text);
        auto o = run([&] { readSamples(s.dir(), src); });
        EXPECT_EQ(o.message, c.message) << c.name;
    }
    // A directory named x.json passes the name check, but reading it fails; only the "is a
    // directory" part of that message is compared.
    scratch dir;
    // create_directories makes samples/ and the x.json folder in one call.
    std::filesystem::create_directories(dir.path() / "samples/x.json");
    EXPECT_NE(run([&] { readSamples(dir.dir(), src); }).message.find("is a directory"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::contract
