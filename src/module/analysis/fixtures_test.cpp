// The analysis run with the real Go on the fixture modules of tests/modules: each fixture breaks one rule
// (or keeps them all), and the table says what the author sees.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "base/failure.h"
#include "base/files.h"
#include "base/testing/temp_dir.h"
#include "contract/manifest.h"
#include "module/analysis/analysis.h"
#include "module/frontend.h"
#include "module/testing/go_env.h"
#include "module/workspace.h"

namespace fs = std::filesystem;

namespace ostrel::module {
namespace {

// What the analysis found, up to its first problem.
struct analysed {
    // The message of the first error thrown, with the package's position prefix; the fields below
    // hold whatever the steps before it filled in.
    std::string message;  // empty when every step passed
    // Collects the primitives from collectFields and the codes from collectErrors.
    ostrel::contract::manifest built;
    // Collects the lock fields that collectFields records next to the primitives.
    ostrel::contract::lock locked;
    std::vector<field> playerFields;
    std::vector<method> methods;
};

// One cache directory serves the whole suite, while each test gets a work directory of its own, so
// copied fixtures never meet.
class Fixtures : public ::testing::Test {
protected:
    // Created once before the first test and passed to goEnvironment by every analyse call, so the
    // Go environment's cache is reused across fixtures.
    static void SetUpTestSuite() { cache_ = new ostrel::testing::tempDir(); }
    static void TearDownTestSuite() {
        delete cache_;
        cache_ = nullptr;
    }

    // Copies the fixture into a directory of its own (preparing writes go.work) and runs the analysis in
    // the order of generation, from the declarations of the contract to the call checks.
    analysed analyse(const std::string& name, const std::string& parent = "") {
        // parent puts the fixture under a nested directory, so a test can run it under a path with
        // spaces and quotes.
        fs::path dir = work_.path() / parent / name;
        fs::create_directories(dir.parent_path());
        // The fixture is copied because preparing the module writes into its directory, and the
        // source tree must stay as it is.
        fs::copy(fs::path(OSTREL_SOURCE_DIR) / "tests/modules" / name, dir, fs::copy_options::recursive);
        // Kept for the {dir} substitution in expected messages and for checking the path.
        dir_ = dir.string();
        std::ostringstream progress;
        environment env = ostrel::testing::goEnvironment(cache_->path().string(), progress);
        analysed out;
        // The steps run in generation order, and the first error stops the rest, so each fixture
        // reports only the first rule it breaks.
        try {
            auto prepared = prepareModule(env, dir_);
            auto src = ostrel::contract::readManifest(dir_);
            // A fixture that subscribes to a required module's event lists that module's built manifest here.
            dependencies deps;
            // dependencies.json maps a module name to that module's built manifest, which
            // collectMethods checks subscriptions against.
            if (auto text = readFileIfExists(dir / "dependencies.json")) {
                json::value listed = json::parse(*text);
                for (const auto& m : listed.members()) deps[m.key] = ostrel::contract::decodeManifest(m.val);
            }

            // The writer gets the contract types, the content and the events before load, which
            // type-checks the files against the writer's text as glue.
            writer w;
            w.contract(src.types, src.content);
            w.events(src.events);
            auto front = frontEnd::start(env, dir_, prepared.goRoot);
            module m = load(*front, dir_, w);
            owners own = findOwners(m);
            out.playerFields = collectFields(src.types, m, own.player, "", "", out.built.primitives, out.locked.fields);
            std::vector<field> sharedFields;
            // The shared type is collected only when some type embeds Project, with owner
            // "project" and the same maps, so a stored name used by both owners is caught.
            if (own.shared >= 0)
                sharedFields = collectFields(src.types, m, own.shared, "", "project", out.built.primitives, out.locked.fields);
            out.methods = collectMethods(m, own.player, own.shared, deps, out.playerFields, src, sharedFields);
            collectErrors(m, out.built);
            checkCalls(m);
        } catch (const error& e) {
            out.message = e.message();
        }
        return out;
    }

    std::string dir_;

private:
    static ostrel::testing::tempDir* cache_;
    ostrel::testing::tempDir work_;
};

ostrel::testing::tempDir* Fixtures::cache_ = nullptr;

// Each fixture is expected either to pass every step (empty message) or to fail with exactly the
// listed text.
TEST_F(Fixtures, EachRuleWithItsMessage) {
    const std::string primitives =
        "ostrel.Counter, ostrel.Value, ostrel.Set, ostrel.Regen, ostrel.Records, ostrel.Timer or ostrel.SortedSet";
    const std::string noPlayer =
        "no type embeds ostrel.Player; a module whose data all players share has a player type without fields next to "
        "the type that embeds ostrel.Project";
    const std::string tagName = "the ostrel tag must be a non-empty field name without dots";
    const std::string periods = "a field takes one period, day or week or month";
    const std::string results = "a function returns error or (T, error)";
    const std::string constants = "an error takes a code and a message as string constants";
    const std::string discarded = "is discarded; handle ostrel.ErrInsufficient or assign it to _ explicitly";
    struct {
        std::string fixture;
        std::string message;  // {dir} stands for the fixture's absolute directory
    } cases[] = {
        // loading
        {"load_only_tests", "no Go files in {dir}"},
        {"load_stale_glue", ""},
        {"load_sdk_alias", ""},
        {"load_type_error",
         "type check: {dir}/main.go:9:17: cannot use \"high\" (untyped string constant) as int value in variable "
         "declaration"},
        // owner types
        {"owners_two_players", "types Hero, Player embed ostrel.Player: a module has one type of each"},
        {"owners_shared_only", noPlayer},
        {"owners_pointer_embed", noPlayer},
        {"owners_other_package", noPlayer},
        {"owners_both",
         "Hero embeds ostrel.Player and ostrel.Project: the data of the player and the shared data are two types"},
        {"owners_both_named_player",
         "Player embeds ostrel.Player and ostrel.Project: the data of the player and the shared data are two types"},
        // state fields
        {"fields_ok", ""},
        {"fields_not_primitive", "Player.Level: type int is not a " + primitives},
        {"fields_declared_twice", "World.Coins: field \"coins\" is declared twice"},
        {"fields_two_periods", "Player.Daily: " + periods},
        {"fields_bad_period", "Player.Daily: " + periods},
        {"fields_dotted_name", "Player.Daily: " + tagName},
        {"fields_two_names", "Player.Daily: " + tagName},
        {"fields_empty_part", "Player.Daily: " + tagName},
        {"fields_total_counter", "Player.Coins: only a ostrel.SortedSet keeps a total"},
        {"fields_fast_value", "Player.Level: only a ostrel.Counter or a ostrel.Set is fast"},
        {"fields_fast_period", "Player.Coins: a fast counter has no period"},
        {"fields_sorted_period", "World.Board: a ostrel.SortedSet takes its period on each call, .Period(ostrel.Week)"},
        {"fields_value_period", "Player.Energy: only a ostrel.Counter takes a period"},
        {"fields_sorted_player",
         "Player.Board: a sorted set is shared by all players, declare it in the type that embeds ostrel.Project"},
        {"fields_sorted_record", "Team.Board: a sorted set is a field of the shared type, not of a record"},
        {"fields_timer_record",
         "Quest.Due: a timer is a field of the player type or the shared type; several timers of one kind take a Key"},
        {"fields_records_nest", "Quest.Steps: records do not nest"},
        {"fields_record_foreign", "Player.Prices: the record type must be a struct of this package"},
        {"fields_record_not_struct", "Name: a state type must be a struct"},
        {"fields_record_embedded", "Quest: embedded field ostrel.Amount is not supported in a state type"},
        {"fields_embedded", "Player: embedded field main.Extra is not supported in a state type"},
        {"fields_undeclared_type",
         "Player.Best: type main.Score is not a basic type or a type of types in manifest.json; declare it there"},
        {"fields_int_map_key", "Player.Best: map keys must be strings in map[int]string"},
        {"fields_uintptr",
         "Player.Best: type uintptr is not a basic type or a type of types in manifest.json; declare it there"},
        // methods
        {"methods_ok", ""},
        {"methods_exported_helper",
         "main.go:9: Player.Helper: an exported method of the player type needs //ostrel:query, //ostrel:mutation or "
         "//ostrel:on on the line above, or the name On<Field> of a timer field; unexport it if it is a helper"},
        {"methods_other_type", "main.go:11: //ostrel:query must be on the line above a method of the player type Player"},
        {"methods_two_directives", "main.go:11: Player.Buy: a function takes one directive"},
        {"methods_unknown_directive",
         "main.go:10: Player.Buy: unknown directive //ostrel:command, want //ostrel:query, //ostrel:mutation or "
         "//ostrel:on"},
        {"methods_shared_directive",
         "main.go:14: World.Reset: functions and handlers of events are methods of the player type Player; it reaches "
         "the shared type through player.World()"},
        {"methods_two_parameters", "main.go:10: Player.Buy: a function takes at most one parameter"},
        {"methods_variadic", "main.go:10: Player.Buy: a function takes at most one parameter"},
        {"methods_bad_results", "main.go:10: Player.Name: " + results},
        {"methods_no_result", "main.go:10: Player.Buy: " + results},
        {"methods_name_used", "main.go:13: Player.Buy2: function name \"buy\" is already used by Player.Buy"},
        {"methods_timer_missing",
         "Player.Expire: the timer needs its handler, a method OnExpire(main.Reward) error of Player without a "
         "directive"},
        {"methods_shared_timer_missing",
         "World.Nightly: the timer needs its handler, a method OnNightly(main.Reward) error of World without a "
         "directive"},
        {"methods_timer_wrong",
         "main.go:10: Player.OnExpire: the handler of the timer Player.Expire takes main.Reward and returns error"},
        {"methods_timer_result",
         "main.go:10: Player.OnExpire: the handler of the timer Player.Expire takes main.Reward and returns error"},
        {"methods_on_undeclared",
         "main.go:10: Player.LevelUp: the module declares no event \"levelUp\" under events of manifest.json"},
        {"methods_on_wrong_type", "main.go:10: Player.LevelUp: a handler of levelUp takes Reward and returns error"},
        {"methods_on_not_required",
         "main.go:10: Player.Granted: subscribes to inventory.itemGranted, but \"inventory\" is not in requires of "
         "manifest.json"},
        {"methods_on_dependency_no_event", "main.go:12: Player.Lost: the module inventory declares no event \"itemLost\""},
        {"methods_on_dependency_wrong_type",
         "main.go:10: Player.Granted: a handler of inventory.itemGranted takes inventory.ItemGranted and returns error"},
        // error codes and calls
        {"errors_ok", ""},
        {"errors_variable_code", "main.go:11: ostrel.Error(code, \"not enough gold\"): " + constants},
        {"errors_empty_code", "main.go:9: ostrel.Error(\"\", \"not enough gold\"): " + constants},
        {"errors_reserved",
         "main.go:9: ostrel.Error(\"insufficient\", \"not enough\"): error code \"insufficient\" is reserved by the SDK"},
        {"errors_twice", "b.go:5: ostrel.Error(\"broke\", \"poor\"): error code \"broke\" is declared twice"},
        {"calls_discarded", "main.go:12: the result of Counter.Spend " + discarded},
        {"calls_deferred", "main.go:12: the result of Counter.Spend " + discarded},
        {"calls_go", "main.go:12: the result of Ledger.Pay " + discarded},
        {"calls_debit", "main.go:12: the result of Ledger.Debit " + discarded},
        {"calls_meter", "main.go:12: the result of Meter.Spend " + discarded},
        {"calls_event",
         "main.go:12: ostrel.Event is for generated code; declare the event under events in manifest.json and use the "
         "generated variable"},
        {"calls_catalog",
         "main.go:12: ostrel.Catalog is for generated code; declare the catalog under content in manifest.json and use "
         "the generated variable"},
    };
    // Records each fixture named in the table, so the directory listing below can find fixtures
    // the table lacks.
    std::set<std::string> covered;
    for (const auto& c : cases) {
        covered.insert(c.fixture);
        auto got = analyse(c.fixture);
        std::string want = c.message;
        // Only the first {dir} is replaced, which is enough for messages that hold the directory
        // once.
        if (auto at = want.find("{dir}"); at != std::string::npos) want.replace(at, 5, dir_);
        EXPECT_EQ(got.message, want) << c.fixture;
    }
    // Every fixture directory is in the table.
    for (const auto& entry : listDirectory(fs::path(OSTREL_SOURCE_DIR) / "tests/modules")) {
        if (entry.path().filename().string().find('_') != std::string::npos) {
            EXPECT_TRUE(covered.count(entry.path().filename().string())) << entry.path().filename();
        }
    }
}

// Checks that fields_ok's state fields become the expected primitives and lock entries, keyed by
// stored name.
TEST_F(Fixtures, FieldsBecomePrimitivesAndLockedFields) {
    auto got = analyse("fields_ok");
    ASSERT_EQ(got.message, "");
    std::map<std::string, std::string> prims, locked;
    for (const auto& [name, p] : got.built.primitives) prims[name] = json::encode(toJSON(p));
    for (const auto& [name, f] : got.locked.fields) locked[name] = json::encode(toJSON(f));
    EXPECT_EQ(prims, (std::map<std::string, std::string>{
                         {"badges", R"({"type":"set","member":"string"})"},
                         {"board", R"({"type":"sortedSet","total":true,"owner":"project"})"},
                         {"clicks", R"({"type":"counter","fast":true})"},
                         {"coins", R"({"type":"counter"})"},
                         {"energy", R"({"type":"regen"})"},
                         {"gold", R"({"type":"counter","period":"day"})"},
                         {"inventory.count", R"({"type":"counter","keyed":true})"},
                         {"inventory.note", R"({"type":"value","keyed":true})"},
                         {"level", R"({"type":"value"})"},
                         {"next", R"({"type":"value"})"},
                         {"pot", R"({"type":"counter","owner":"project"})"},
                         {"scores", R"({"type":"value"})"},
                         {"seen_levels", R"({"type":"set","member":"integer","fast":true})"},
                     }));
    // The lock of a value carries its inline schema, for example a plain int as a non-nullable
    // integer.
    EXPECT_EQ(locked["level"], R"({"type":"value","schema":{"nullable":false,"type":"integer"}})");
    EXPECT_EQ(locked["next"],
              R"({"type":"value","schema":{"properties":{"amount":{"nullable":false,"type":"integer"}},"required":["amount"],"type":"object"}})");
    EXPECT_EQ(locked["scores"],
              R"({"type":"value","schema":{"additionalProperties":{"nullable":false,"type":"integer"},"type":"object"}})");
    // A set's lock entry names its member type and flags but holds no schema.
    EXPECT_EQ(locked["seen_levels"], R"({"type":"set","member":"integer","fast":true})");
    EXPECT_EQ(locked.count("expire"), 0u);  // a timer is declared by generation, not as a primitive

    // fields_ok's player type yields 11 fields in struct order, with the records field tenth and
    // the timer last.
    ASSERT_EQ(got.playerFields.size(), 11u);
    const field& inventory = got.playerFields[9];
    EXPECT_EQ(inventory.kind, "records");
    ASSERT_EQ(inventory.fields.size(), 2u);
    EXPECT_EQ(inventory.fields[0].wire, "inventory.count");
    EXPECT_EQ(got.playerFields[10].kind, "timer");
    EXPECT_EQ(got.playerFields[10].wire, "expire");
}

// Methods come out ordered by wire name; timer handlers are listed as timer: plus the timer's
// stored name, and the shared type's handler is flagged shared.
TEST_F(Fixtures, MethodsInWireOrder) {
    auto got = analyse("methods_ok");
    ASSERT_EQ(got.message, "");
    std::vector<std::string> rows;
    for (const auto& m : got.methods)
        rows.push_back(fmt::format("{} {} {}{}{}{}{}", m.wire, m.kind, m.name, m.server ? " server" : "",
                                   m.exported ? " export" : "", m.shared ? " shared" : "",
                                   m.result >= 0 ? " result" : ""));
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "balance query Balance result",
                        "grant_coins mutation Grant server export",
                        "inventory.itemGranted on Granted",
                        "shop.levelUp on LevelUp",
                        "timer:expire timer OnExpire",
                        "timer:nightly timer OnNightly shared",
                    }));
}

// Checks that every declared code reaches the built manifest with its message, even when the
// module's path holds spaces and quotes.
TEST_F(Fixtures, ErrorCodesInTheBuiltManifest) {
    // In a directory whose path holds spaces and quotes.
    auto got = analyse("errors_ok", "a \"quoted\" 'dir' with spaces");
    ASSERT_EQ(got.message, "");
    EXPECT_NE(dir_.find("a \"quoted\" 'dir' with spaces/errors_ok"), std::string::npos);
    EXPECT_EQ(got.built.errors, (std::map<std::string, std::string>{
                                    {"broke", "not enough gold"}, {"late", "too late"}, {"no_stock", "out of stock"}}));
}

}  // namespace
}  // namespace ostrel::module
