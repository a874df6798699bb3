// The generate pipeline on the fixture modules of tests/generate, with the real Go.
#include "module/generate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include "base/failure.h"
#include "base/files.h"
#include "base/testing/replace_in.h"
#include "base/testing/temp_dir.h"
#include "contract/lock.h"
#include "module/testing/go_env.h"
#include "module/workspace.h"

namespace fs = std::filesystem;

namespace ostrel::module::pipeline {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ostrel::testing::replaceIn;

// The fixture modules are copied from the source tree before use, so the tests never write into
// them.
const fs::path fixtures = fs::path(OSTREL_SOURCE_DIR) / "tests/generate";

// Forwards to the real front end and counts what it formats.
class countingFront : public frontEnd {
public:
    // Wraps the real front end that the fixture directory started, and owns it.
    explicit countingFront(std::unique_ptr<frontEnd> inner) : inner_(std::move(inner)) {}
    // Tests compare these counts before and after calls: `checks` tells whether the module was
    // analysed again, and `formats` how often source was formatted.
    int formats = 0, checks = 0;
    std::vector<fileSyntax> parse(const std::vector<std::string>& files) override { return inner_->parse(files); }
    packageFacts check(const std::string& glue, const std::string& sdk) override {
        checks++;
        return inner_->check(glue, sdk);
    }
    std::string format(const std::string& source) override {
        formats++;
        return inner_->format(source);
    }

private:
    std::unique_ptr<frontEnd> inner_;
};

class Pipeline : public ::testing::Test {
protected:
    ostrel::testing::tempDir tmp;
    std::ostringstream err;
    // Output from setting up the Go environment goes to `err` instead of the console;
    // OSTREL_TEST_CACHE is passed as the environment's cache location.
    environment env = ostrel::testing::goEnvironment(OSTREL_TEST_CACHE, err);

    // A copy of the fixture, its workspace prepared, and a front end started in it.
    std::pair<std::string, std::unique_ptr<countingFront>> module(const std::string& fixture,
                                                                   const std::string& as = {}) {
        // The copy takes the fixture's name unless `as` gives another, which lets one fixture be
        // copied several times into the same temporary directory.
        fs::path dir = tmp / (as.empty() ? fixture : as);
        fs::copy(fixtures / fixture, dir, fs::copy_options::recursive);
        // The workspace is prepared first because the front end is started with the Go root it
        // gives.
        auto workspace = prepareModule(env, dir.string());
        return {dir.string(), std::make_unique<countingFront>(frontEnd::start(env, dir.string(), workspace.goRoot))};
    }
};

TEST_F(Pipeline, TheCopyOfInventoryThatShopRequiresIsItsBuiltManifest) {
    auto [dir, front] = module("inventory");
    preparedModule inventory = prepare(*front, dir);
    // The checked-in copy that shop requires must be byte for byte the file encoding of
    // inventory's built manifest.
    EXPECT_EQ(json::encodeFile(toJSON(inventory.manifest)), readFile(fixtures / "shop/requires/inventory.json"))
        << "tests/generate/shop/requires/inventory.json is out of date";
    EXPECT_FALSE(fs::exists(fs::path(dir) / "ostrel_gen.go"));  // prepare writes no generated file
}

TEST_F(Pipeline, ShopManifestAndLock) {
    auto [dir, front] = module("shop");
    preparedModule shop = prepare(*front, dir);
    // prepare formats shop's copy of inventory's two files, the glue and the tests, so 4 means no
    // file was formatted twice.
    EXPECT_EQ(front->formats, 4);  // inventory's two files, the glue and the tests: each once

    const auto& m = shop.manifest;
    EXPECT_EQ(m.abi, 16);
    EXPECT_THAT(m.on, ElementsAre("inventory.itemGranted", "shop.levelUp"));
    std::vector<std::string> functions;
    for (const auto& [name, f] : m.functions) functions.push_back(name);
    EXPECT_THAT(functions, ElementsAre("balance", "buy", "earn", "orderRestock", "remindMe", "reset", "tools"));
    EXPECT_EQ(m.errors, (std::map<std::string, std::string>{{"broke", "not enough coins"},
                                                             {"unknown_item", "the shop does not sell this item"}}));
    EXPECT_EQ(json::encode(toJSON(shop.lock)),
              R"({"fields":{"coins":{"type":"counter"},"granted":{"type":"counter"},)"
              R"("level":{"type":"value","schema":{"nullable":false,"type":"integer"}},)"
              R"("note":{"type":"value","schema":{"nullable":false,"type":"string"}},)"
              R"("restocked":{"type":"counter","owner":"project"},"sales":{"type":"counter","owner":"project"}},)"
              R"("functions":{"balance":{"kind":"query","result":{"nullable":false,"type":"integer"}},)"
              R"("buy":{"kind":"mutation","arguments":{"properties":{"item":{"nullable":false,"type":"string"}},"required":["item"],"type":"object"},)"
              R"("result":{"properties":{"at":{"format":"date-time","nullable":false,"type":"string"},"held":{"nullable":false,"type":"integer"},"item":{"nullable":false,"type":"string"},"paid":{"nullable":false,"type":"integer"}},"required":["item","paid","held"],"type":"object"}},)"
              R"("earn":{"kind":"mutation","arguments":{"properties":{"amount":{"nullable":false,"type":"integer"}},"required":["amount"],"type":"object"}},)"
              R"("orderRestock":{"kind":"mutation","server":true,"arguments":{"properties":{"count":{"nullable":false,"type":"integer"}},"required":["count"],"type":"object"}},)"
              R"("remindMe":{"kind":"mutation","arguments":{"properties":{"note":{"nullable":false,"type":"string"}},"required":["note"],"type":"object"}},)"
              R"("reset":{"kind":"mutation"},)"
              R"("tools":{"kind":"query","result":{"items":{"properties":{"id":{"nullable":false,"type":"string"},"kind":{"enum":["food","tool"],"nullable":false,"type":"string"},"price":{"nullable":false,"type":"integer"}},"required":["id","kind","price"],"type":"object"},"type":"array"}}},)"
              R"("events":{"levelUp":{"properties":{"level":{"nullable":false,"type":"integer"}},"required":["level"],"type":"object"}},)"
              R"("timers":{"remind":{"payload":{"properties":{"note":{"nullable":false,"type":"string"}},"required":["note"],"type":"object"}},)"
              R"("restock":{"owner":"project","payload":{"properties":{"count":{"nullable":false,"type":"integer"}},"required":["count"],"type":"object"}}}})");
    // A timer of the shared type carries the owner "project", while a player's timer has an empty
    // owner.
    EXPECT_EQ(m.timers.at("restock").owner, "project");
    EXPECT_EQ(m.timers.at("remind").owner, "");
    EXPECT_EQ(m.content.at("items").row.ref, "#/types/Item");
    EXPECT_EQ(m.events.at("levelUp").payload.ref, "#/types/LevelUp");
}

TEST_F(Pipeline, FailuresOfPrepare) {
    struct {
        const char* name;
        std::function<void(const fs::path&)> change;
        // A message ending in "…" is matched only by the part before it.
        std::string message;  // the whole message, or its start when it ends in "…"
        int exit;
        std::string path;
    } cases[] = {
        {"a name starting with a digit", [](const fs::path& d) { replaceIn(d / "manifest.json", "\"shop\"", "\"9shop\""); },
         "manifest.json: a module is named with lowercase letters and digits, starting with a letter: \"9shop\"", 6,
         "module"},
        {"an upper-case letter", [](const fs::path& d) { replaceIn(d / "manifest.json", "\"shop\"", "\"Shop\""); },
         "manifest.json: a module is named with lowercase letters and digits, starting with a letter: \"Shop\"", 6,
         "module"},
        {"a dash", [](const fs::path& d) { replaceIn(d / "manifest.json", "\"shop\"", "\"my-shop\""); },
         "manifest.json: a module is named with lowercase letters and digits, starting with a letter: \"my-shop\"", 6,
         "module"},
        {"an underscore", [](const fs::path& d) { replaceIn(d / "manifest.json", "\"shop\"", "\"my_shop\""); },
         "manifest.json: a module is named with lowercase letters and digits, starting with a letter: \"my_shop\"", 6,
         "module"},
        {"a broken type and a broken catalog: the type is reported",
         [](const fs::path& d) {
             // Both the type and the catalog are broken, and the expected message names the type
             // only, so the types are checked before the catalogs.
             replaceIn(d / "manifest.json", R"("Settings": {"type": "object", "properties": {"discount": {"type": "integer"}}})",
                       R"("Settings": {"type": "object", "properties": {"discount": {"type": "array"}}})");
             replaceIn(d / "manifest.json", R"("key": "id")", R"("key": "price")");
         },
         "manifest.json: type Settings: property discount: an array needs items", 6, "types.Settings"},
        {"a broken catalog", [](const fs::path& d) { replaceIn(d / "manifest.json", R"("key": "id")", R"("key": "price")"); },
         "manifest.json: content items: the key \"price\" must be a string property of Item", 6, "content.items"},
        {"a timer of each owner type under one name",
         [](const fs::path& d) {
             // Adds a second timer, of the shared type, under the tag "remind", which the player's
             // timer already uses.
             replaceIn(d / "shop.go", "Restock   ostrel.Timer[Restock]",
                       "Restock   ostrel.Timer[Restock]\n\tLater ostrel.Timer[Reminder] `ostrel:\"remind\"`");
             // Gives the new timer a handler, so the only remaining fault is the name declared
             // twice.
             replaceIn(d / "shop.go", "func main() {}", "func (m *Market) OnLater(Reminder) error { return nil }\n\nfunc main() {}");
         },
         "Market.Later: timer \"remind\" is declared twice", 6, ""},
        {"an icon with a capital", [](const fs::path& d) { replaceIn(d / "manifest.json", "\"store\"", "\"Store\""); },
         "manifest.json: icon \"Store\", want one of award, backpack, bell, box, boxes, calendar, castle, clock, coins, "
         "crown, database, dice-5, flag, flame, gamepad-2, gem, gift, hammer, heart, key, layers, lock, mail, map, medal, "
         "message-square, package, puzzle, rocket, scroll-text, settings, shield, shopping-bag, shopping-cart, skull, "
         "sliders-horizontal, sparkles, star, store, sword, swords, target, ticket, trophy, user, users, wand, zap",
         6, ""},
        {"arguments without a contract type",
         [](const fs::path& d) {
             writeFileAtomic(d / "odd.go",
                             "package main\n\n//ostrel:query\nfunc (s *Shopper) Odd(pair [2]int64) (int64, error) { return 0, nil }\n");
         },
         "arguments of Shopper.Odd: type [2]int64 is not a basic type or a type of types in manifest.json; declare it there",
         6, ""},
        {"a result without a contract type",
         [](const fs::path& d) {
             writeFileAtomic(d / "odd.go",
                             "package main\n\n//ostrel:query\nfunc (s *Shopper) Odd() (chan int, error) { return nil, nil }\n");
         },
         "result of Shopper.Odd: type chan int is not a basic type or a type of types in manifest.json; declare it there",
         6, ""},
        {"a missing copy of a required module", [](const fs::path& d) { fs::remove(d / "requires/inventory.json"); },
         "requires inventory: read requires/inventory.json: …", 6, "requires.inventory"},
        {"a type error", [](const fs::path& d) { writeFileAtomic(d / "odd.go", "package main\n\nvar x int = \"s\"\n"); },
         "type check: …", 6, ""},
        // Names the glue declares itself, and names that come out alike in Go.
        {"a catalog named like a function of the glue",
         [](const fs::path& d) {
             // A catalog whose name is the same as a function that the glue declares must be
             // refused before any Go is generated.
             replaceIn(d / "manifest.json", R"("content": {)", R"("content": {"ostrelOwner": {"row": "Settings", "single": true, "default": {"discount": 0}},)");
         },
         "manifest.json: the glue's function ostrelOwner and the catalog ostrelOwner are both ostrelOwner in Go, and the "
         "glue of the module shop cannot declare both",
         6, ""},
        {"an event named like the glue's manifest",
         [](const fs::path& d) { replaceIn(d / "manifest.json", R"("levelUp": "LevelUp")", R"("levelUp": "LevelUp", "ostrelManifest": "LevelUp")"); },
         "manifest.json: the glue's constant ostrelManifest and the event ostrelManifest are both ostrelManifest in Go, "
         "and the glue of the module shop cannot declare both",
         6, ""},
        {"an author's function named like one of the glue",
         [](const fs::path& d) { writeFileAtomic(d / "odd.go", "package main\n\nfunc ostrelDispatch() {}\n"); },
         "the func ostrelDispatch of the module's code and the glue's function ostrelDispatch are both ostrelDispatch in "
         "Go, and the glue cannot declare both",
         6, ""},
        {"an empty enum value", [](const fs::path& d) { replaceIn(d / "manifest.json", R"(["food", "tool"])", R"(["food", "tool", ""])"); },
         "manifest.json: the type Kind and the value \"\" of Kind are both Kind in Go, and the glue of the module shop "
         "cannot declare both",
         6, ""},
        {"two properties with one field name",
         [](const fs::path& d) { replaceIn(d / "manifest.json", R"("id": {"type": "string"},)", R"("id": {"type": "string"}, "iD": {"type": "string"},)"); },
         "manifest.json: the property \"iD\" and the property \"id\" are both ID in Go, and the type Item cannot declare "
         "both",
         6, ""},
        {"a property without an upper-case first letter",
         [](const fs::path& d) { replaceIn(d / "manifest.json", R"({"discount": {"type": "integer"}})", R"({"discount": {"type": "integer"}, "名前": {"type": "string"}})"); },
         "manifest.json: the property \"名前\" of Settings is the field 名前 in Go, which is not exported (its first letter "
         "has no upper case), and JSON would leave it out",
         6, ""},
        {"a generic player type",
         [](const fs::path& d) { replaceIn(d / "shop.go", "type Shopper struct {", "type Shopper[T any] struct {"); },
         "shop.go:17: Shopper embeds ostrel.Player and has type parameters, and the glue's ostrelOwner cannot make it "
         "without type arguments: a player type is not generic",
         6, ""},
        {"a generic shared type",
         [](const fs::path& d) { replaceIn(d / "shop.go", "type Market struct {", "type Market[T any] struct {"); },
         "shop.go:26: Market embeds ostrel.Project and has type parameters, and the glue's ostrelShared cannot make it "
         "without type arguments: a shared type is not generic",
         6, ""},
        {"a blank state field",
         [](const fs::path& d) { replaceIn(d / "shop.go", "\tCoins   ostrel.Counter\n", "\tCoins   ostrel.Counter\n\t_ ostrel.Counter\n"); },
         "Shopper._: a blank field holds no state, and the glue, which sets every state field by its name, cannot set "
         "it; name the field",
         6, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh copy of the fixture, so the change of one case never
        // reaches the next.
        fs::path dir = tmp / "shop";
        fs::remove_all(dir);
        fs::copy(fixtures / "shop", dir, fs::copy_options::recursive);
        c.change(dir);
        // The workspace is prepared after the change, so the front end starts on the changed
        // module.
        auto workspace = prepareModule(env, dir.string());
        auto front = frontEnd::start(env, dir.string(), workspace.goRoot);
        try {
            // Called without an outcome cache, so each case analyses the module.
            generate(*front, dir.string(), false);
            ADD_FAILURE() << "no error";
        } catch (const error& e) {
            // "…" is three bytes in UTF-8, so size() - 3 removes exactly the ellipsis and leaves
            // the expected start.
            if (c.message.ends_with("…"))
                EXPECT_THAT(e.message(), ::testing::StartsWith(c.message.substr(0, c.message.size() - 3)));
            else
                EXPECT_EQ(e.message(), c.message);
            ASSERT_TRUE(e.classification());
            EXPECT_EQ(e.classification()->exit, c.exit);
            EXPECT_EQ(e.classification()->code, "invalid_module");
            EXPECT_EQ(e.classification()->path, c.path);
        }
        // A failed prepare must leave no glue or test client behind.
        EXPECT_FALSE(fs::exists(dir / "ostrel_gen.go"));
        EXPECT_FALSE(fs::exists(dir / "ostrel_gen_test.go"));
    }
}

TEST_F(Pipeline, AnyLowercaseNameStartingWithALetterPasses) {
    // The copy is made under another directory name, and the manifest is renamed to match.
    auto [dir, front] = module("inventory", "bag2");
    replaceIn(fs::path(dir) / "manifest.json", "\"inventory\"", "\"bag2\"");
    preparedModule prepared = prepare(*front, dir);
    EXPECT_EQ(prepared.manifest.module, "bag2");
    // The glue of the renamed module still declares inventory's event under its own name.
    EXPECT_THAT(prepared.glue, HasSubstr(R"(var itemGranted = ostrel.Event[ItemGranted]("itemGranted"))"));
}

// What a command that needs the prepared module again gets from the outcome cache is what prepare gives.
TEST_F(Pipeline, AKeptOutcomeGivesWhatPrepareGives) {
    auto [dir, front] = module("shop");
    makeDirectories(fs::path(dir) / "samples");
    writeFileAtomic(fs::path(dir) / "samples/starter.json",
                    R"({"title": "Starter", "catalogs": {"items": [{"id": "apple", "kind": "food", "price": 3}]}})");
    // The cache's environment is a fixed string and its SDK directory is empty.
    outcomeCache cache{(tmp / "cache/generate").string(), "environment", ""};
    // The first generate is a miss: it analyses the module and stores the outcome.
    generate(*front, dir, false, cache);
    int checks = front->checks;
    // The second generate is a hit, so it does not call check, and take() gives the kept prepared
    // module.
    preparedModule kept = generate(*front, dir, false, cache).take();
    EXPECT_EQ(front->checks, checks);
    // A fresh prepare gives the values to compare against, and adds one check.
    preparedModule fresh = prepare(*front, dir);
    ASSERT_EQ(fresh.samples.size(), 1u);
    EXPECT_EQ(json::encodeFile(toJSON(kept.manifest)), json::encodeFile(toJSON(fresh.manifest)));
    EXPECT_EQ(json::encodeFile(toJSON(kept.lock)), json::encodeFile(toJSON(fresh.lock)));
    ASSERT_EQ(kept.samples.size(), fresh.samples.size());
    EXPECT_EQ(json::encodeFile(toJSON(kept.samples.at("starter"))), json::encodeFile(toJSON(fresh.samples.at("starter"))));
    EXPECT_EQ(kept.glue, fresh.glue);
    EXPECT_EQ(kept.tests, fresh.tests);
    // A build asks only for the built manifest's file, a test or a generate for nothing but the files.
    EXPECT_EQ(generate(*front, dir, false, cache, {}, wanted::manifestFile).manifestFile(),
              json::encodeFile(toJSON(fresh.manifest)));
    // A run that asked only for the files has no prepared module to give, and asking for one
    // throws.
    EXPECT_THROW(generate(*front, dir, false, cache, {}, wanted::files).prepared(), error);
    // The single added check is the fresh prepare; neither of the two narrower hits analysed
    // anything.
    EXPECT_EQ(front->checks, checks + 1);

    // Once an input changed, the module is analysed again.
    replaceIn(fs::path(dir) / "samples/starter.json", "\"price\": 3", "\"price\": 4");
    // The sample changed, so this is a miss, which adds a second check and gives the new price.
    kept = generate(*front, dir, false, cache).take();
    EXPECT_EQ(front->checks, checks + 2);
    EXPECT_THAT(json::encode(toJSON(kept.samples.at("starter"))), HasSubstr("\"price\":4"));
}

// The go command imports packages from directories that "./..." leaves out (names starting with "_" or
// ".", testdata) and through links: a change there must reach the analysis, never a kept outcome.
TEST_F(Pipeline, AChangedPackageInAnyDirectoryIsAnalysedAgain) {
    int n = 0;
    // Each kind of directory gets its own copy of the fixture, named inventory0 to inventory3,
    // since the temporary directory is shared across the loop.
    for (std::string kind : {"_kinds", ".kinds", "testdata/kinds", "linked"}) {
        SCOPED_TRACE(kind);
        auto [dir, front] = module("inventory", "inventory" + std::to_string(n++));
        fs::path source = fs::path(dir) / kind;
        if (kind == "linked") {
            // The linked package lives outside the module in a sibling directory named after the
            // copy, and is reached only through a link inside the module.
            source = fs::path(dir).parent_path() / (fs::path(dir).filename().string() + "-kinds");
            makeDirectories(source);
            fs::create_directory_symlink(source, fs::path(dir) / kind);
        }
        // For the linked kind the directory already exists, and creating it again is harmless.
        makeDirectories(source);
        writeFileAtomic(source / "kinds.go", "package kinds\n\ntype ID = int64\n");
        // grade.go imports the package by the module's path plus the directory, so the argument
        // type of Grade comes from the kinds package.
        writeFileAtomic(fs::path(dir) / "grade.go",
                        "package main\n\nimport \"example.com/inventory/" + kind +
                            "\"\n\n// Grade reads a grade.\n//\n//ostrel:query\n"
                            "func (b *Bag) Grade(id kinds.ID) (int64, error) { return 0, nil }\n");
        // The cache directory is the same for every kind, but each module copy has its own
        // directory and so its own entry.
        outcomeCache cache{(tmp / "cache/generate").string(), "environment", ""};
        auto grade = [&] {
            auto kept = generate(*front, dir, false, cache).take();
            // Gives the JSON of Grade's arguments, which shows whether kinds.ID was read as int64
            // or string.
            return json::encode(toJSON(*kept.manifest.functions.at("grade").arguments));
        };
        EXPECT_THAT(grade(), HasSubstr("integer"));
        // If this change were missed, the kept outcome would still report an integer.
        writeFileAtomic(source / "kinds.go", "package kinds\n\ntype ID = string\n");
        EXPECT_THAT(grade(), HasSubstr("string"));
        // With ID removed, grade.go cannot compile, so only a fresh analysis, never a kept
        // outcome, can produce the type-check failure.
        writeFileAtomic(source / "kinds.go", "package kinds\n");
        try {
            generate(*front, dir, false, cache);
            ADD_FAILURE() << "no error";
        } catch (const error& e) {
            EXPECT_THAT(e.message(), HasSubstr("type check: "));
        }
    }
}

}  // namespace
}  // namespace ostrel::module::pipeline
