/*
 * Tests checkAdmin against one fixture module, the shop, whose admin section is meant to pass in
 * full. The shop struct loads the source JSON, the built manifest and the manifest of its one
 * required module. Its check method decodes them and runs the type, content and admin checks in
 * that order, capturing the first error as an outcome. Every test builds a fresh shop, edits one
 * JSON spot through setAt or eraseAt, and compares the outcome's message word for word with the
 * rule that edit is meant to break. The expected messages therefore fix both the wording of each
 * rule and the place prefix, such as "admin page items child listings row widget 0".
 */
#include "contract/admin.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "contract/manifest.h"
#include "contract/test_support.h"

namespace ostrel::contract {
namespace {

using json::value;
using testing::eraseAt;
using testing::fixture;
using testing::run;
using testing::setAt;

// The shop fixture: a source whose admin section uses every page layout, child, widget type, view and action,
// the built manifest its Go code gives, and the built manifest of the module it requires.
struct shop {
    // Kept as parsed JSON, not decoded, so each case can edit it with setAt before check decodes
    // it. Each shop rereads the file, so no edit carries over to the next shop.
    value text = json::parse(readFile(fixture("shop/manifest.json")));
    // Also held as raw JSON, so setBuilt cases can change what the Go code is said to provide,
    // such as making jackpot keyed or giving profile arguments, before check decodes it.
    value built = json::parse(readFile(fixture("shop/built.json")));
    // The key is the module name that a ref field's module must match. Setting Item.name.module to
    // "bank" fails as not in requires. Keeping "inventory" but naming catalog "boxes" fails with a
    // message that names the inventory module. Unlike the other two members, this one is decoded
    // once when the shop is built, so no case edits it.
    std::map<std::string, manifest> required{
        {"inventory", decodeManifest(json::parse(readFile(fixture("shop/inventory.json"))))}};

    // Decodes from text and built on every call, so edits made after construction count. The
    // outcome's failed flag tells pass from fail, and message holds the text of the first error
    // raised in the lambda.
    testing::outcome check() const {
        // The lambda captures the shop by reference, so run sees the current state of text and
        // built, not a copy taken when check was called.
        return run([&] {
            // A mutation that makes the source undecodable fails here, with a decoding message,
            // before any admin rule is reached.
            source src = decodeSource(text);
            // Types are checked before content and admin. An edit that breaks a type rule would
            // therefore report that rule, not the admin rule its case expects.
            src.types.check();
            // Content must pass before checkAdmin runs. The "row records without a key" case
            // clears content.listings.key and still expects an admin message, so this step accepts
            // a catalog with no key and leaves that rule to the admin check.
            checkContent(src);
            // Only the built manifest is decoded with the extra true argument; the required
            // manifests are decoded without it.
            checkAdmin(required, src, decodeManifest(built, true));
        });
    }
};

// Shorthand for writing replacement values as raw JSON string literals. Strings keep their quotes,
// so R"("items")" sets a JSON string, while "[]" sets an empty array.
value J(const char* text) { return json::parse(text); }

// The baseline that every mutation starts from. Because the untouched fixture passes, each case's
// error can only come from its own edit. The streamed message shows which rule the fixture broke
// if it ever stops passing.
TEST(CheckAdmin, TheFullSectionPasses) {
    // A fresh shop rereads all three fixture files.
    shop s;
    // Kept in a variable so both the flag and the message can be read from the same run.
    auto o = s.check();
    EXPECT_FALSE(o.failed) << o.message;
}

// Two boundary cases of the section. A missing admin section is not an error. A section holding
// only labels is still checked in full.
TEST(CheckAdmin, NoSectionOrOnlyLabels) {
    shop s;
    // With the admin key gone, checkAdmin has nothing to check, and the earlier type and content
    // checks still pass.
    eraseAt(s.text, "admin");
    // Only the flag is checked, since a passing run has no error message to compare.
    EXPECT_FALSE(s.check().failed);
    // Replaces the whole section, so every page, widget and field rule is absent. Of the Tier
    // labels, common is given and rare is the empty string.
    setAt(s.text, "admin", J(R"({"labels": {"Tier": {"common": "Common", "rare": ""}}})"));
    // The empty rare label is the only fault left, so it decides the message. The place is "labels
    // Tier" and the rule names the value.
    EXPECT_EQ(s.check().message, R"(admin labels Tier: no label of "rare")");
}

// Each case changes the fixture in one place and breaks one rule.
struct mutation {
    // Streamed after a failed comparison to tell which of the many cases in the loop went wrong.
    const char* name;
    // Edits the shop in place before check runs. It may touch the source text, the built manifest,
    // or both.
    std::function<void(shop&)> change;
    // The full expected error, compared exactly, including the place prefix that starts with
    // "admin".
    std::string message;
};

// Paths are dotted, and numeric segments index arrays. "admin.pages.2.slug" is the slug of the
// third page, and the fixture's order fixes the names: pages 0, 1, 2, 4, 6 and 7 are live, items,
// categories, quests, catalog and config. The cases also rely on setAt adding members the fixture
// lacks, such as admin.fields.Thing, or a key on a live widget.
void set(shop& s, const char* path, const char* v) { setAt(s.text, path, J(v)); }
// The same as set, but on the built manifest. It lets a case change what the module's Go code
// provides without touching the source.
void setBuilt(shop& s, const char* path, const char* v) { setAt(s.built, path, J(v)); }

// Each case must reach checkAdmin and fail on exactly its target rule. The message compared is the
// first error, so an edit that also breaks an earlier check, or an earlier admin rule, shows up as
// a mismatch under the case's name.
TEST(CheckAdmin, EachRuleWithItsMessage) {
    // Some cases trace an indirect effect. Setting page 2's slug to "items" repeats page 1's slug,
    // and the message names the slug, not the page index. Setting settings.catalog to "config" is
    // reported at page config, because a page already shows that catalog. Setting page 2's layout
    // to "timeline" fails because the categories catalog has no window.
    std::vector<mutation> cases = {
        // 1. settings
        {"settings on a catalog that is not single", [](shop& s) { set(s, "admin.settings.catalog", R"("items")"); },
         R"(admin settings: "items" is not a single catalog of content)"},
        {"settings catalog shown by a page", [](shop& s) { set(s, "admin.settings.catalog", R"("config")"); },
         "admin page config: the settings are shown by the module, not by a page"},
        {"settings section without fields", [](shop& s) { set(s, "admin.settings.sections.0.fields", "[]"); },
         "admin settings: a section needs a title and fields"},
        {"settings field that is not a property", [](shop& s) { set(s, "admin.settings.sections.0.fields.1", R"("level")"); },
         R"(admin settings: "level" is not a property of Config)"},
        // 2. pages
        {"duplicate slug", [](shop& s) { set(s, "admin.pages.2.slug", R"("items")"); },
         "admin page items: a page slug is lowercase letters, digits and dashes, unique in the module"},
        {"slug with a capital", [](shop& s) { set(s, "admin.pages.2.slug", R"("Cats")"); },
         "admin page Cats: a page slug is lowercase letters, digits and dashes, unique in the module"},
        {"slug with an underscore", [](shop& s) { set(s, "admin.pages.2.slug", R"("my_cats")"); },
         "admin page my_cats: a page slug is lowercase letters, digits and dashes, unique in the module"},
        {"page without title", [](shop& s) { set(s, "admin.pages.2.title", R"("")"); }, "admin page categories: a page needs a title"},
        {"unknown section", [](shop& s) { set(s, "admin.pages.2.section", R"("shop")"); },
         R"(admin page categories: section "shop", want economy, engagement, players, config)"},
        {"unknown icon", [](shop& s) { set(s, "admin.pages.2.icon", R"("cat")"); },
         std::string(R"(admin page categories: icon "cat", want one of award, backpack, bell, box, boxes, calendar, castle, )") +
             "clock, coins, crown, database, dice-5, flag, flame, gamepad-2, gem, gift, hammer, heart, key, layers, lock, "
             "mail, map, medal, message-square, package, puzzle, rocket, scroll-text, settings, shield, shopping-bag, "
             "shopping-cart, skull, sliders-horizontal, sparkles, star, store, sword, swords, target, ticket, trophy, user, "
             "users, wand, zap"},
        {"live page with a layout", [](shop& s) { set(s, "admin.pages.0.layout", R"("table")"); },
         "admin page live: a page names a catalog, catalogs, or only widgets of the shared type as a page of live data"},
        {"page with nothing", [](shop& s) { set(s, "admin.pages.0.widgets", "[]"); },
         "admin page live: a page names a catalog, catalogs, or only widgets of the shared type as a page of live data"},
        {"joined page with one catalog", [](shop& s) { set(s, "admin.pages.6.catalogs", R"(["items"])"); },
         "admin page catalog: a page of catalogs names two or more of them instead of catalog and takes only columns"},
        {"joined page with a sort", [](shop& s) { set(s, "admin.pages.6.sort", R"("id")"); },
         "admin page catalog: a page of catalogs names two or more of them instead of catalog and takes only columns"},
        {"joined page naming a catalog twice", [](shop& s) { set(s, "admin.pages.6.catalogs", R"(["items", "listings", "items"])"); },
         R"(admin page catalog: "items" is not a catalog of content that is not single, named once)"},
        {"joined page with a single catalog", [](shop& s) { set(s, "admin.pages.6.catalogs", R"(["items", "config"])"); },
         R"(admin page catalog: "config" is not a catalog of content that is not single, named once)"},
        {"joined page column missing from one row", [](shop& s) { set(s, "admin.pages.6.columns", R"(["id", "name"])"); },
         R"(admin page catalog: "name" is not a property of Listing)"},
        {"page of a missing catalog", [](shop& s) { set(s, "admin.pages.2.catalog", R"("cats")"); },
         R"(admin page categories: content has no catalog "cats")"},
        {"form with columns", [](shop& s) { set(s, "admin.pages.7.columns", R"(["motd"])"); },
         "admin page config: the page of a single catalog is a form, it takes only detail.sections"},
        {"form with a child", [](shop& s) {
             set(s, "admin.pages.7.detail.children", R"([{"title": "x", "catalog": "items", "match": {"id": "motd"}}])");
         },
         "admin page config: the page of a single catalog is a form, it takes only detail.sections"},
        {"unknown layout", [](shop& s) { set(s, "admin.pages.2.layout", R"("grid")"); },
         R"(admin page categories: layout "grid", want table, cards, timeline or track)"},
        {"timeline without a window", [](shop& s) { set(s, "admin.pages.2.layout", R"("timeline")"); },
         "admin page categories: the timeline layout needs a catalog with a window"},
        {"detail section without title", [](shop& s) { set(s, "admin.pages.1.detail.sections.0.title", R"("")"); },
         "admin page items: a detail section needs a title and fields"},
        {"column not a property", [](shop& s) { set(s, "admin.pages.1.columns.1", R"("cost")"); },
         R"(admin page items: "cost" is not a property of Item)"},
        {"descending sort of a missing property", [](shop& s) { set(s, "admin.pages.1.sort", R"("-createdAt")"); },
         R"(admin page items: "createdAt" is not a property of Item)"},
        {"card subtitle not a property", [](shop& s) { set(s, "admin.pages.1.card.subtitle", R"("blurb")"); },
         R"(admin page items: "blurb" is not a property of Item)"},
        {"detail field not a property", [](shop& s) { set(s, "admin.pages.1.detail.sections.0.fields.1", R"("text")"); },
         R"(admin page items: "text" is not a property of Item)"},
        // 4. track
        {"track threshold on a string", [](shop& s) { set(s, "admin.pages.4.threshold", R"("stage")"); },
         "admin page quests: the track layout needs threshold, an integer property, and lanes"},
        {"track without lanes", [](shop& s) { set(s, "admin.pages.4.lanes", "[]"); },
         "admin page quests: the track layout needs threshold, an integer property, and lanes"},
        {"lane of a missing property", [](shop& s) { set(s, "admin.pages.4.lanes.1.field", R"("done")"); },
         R"(admin page quests: a lane needs a title and a property, got "done")"},
        {"table with lanes", [](shop& s) { set(s, "admin.pages.1.lanes", R"([{"title": "a", "field": "name"}])"); },
         "admin page items: threshold and lanes belong to the track layout"},
        // 3. children
        {"child of a single catalog", [](shop& s) { set(s, "admin.pages.1.detail.children.0.catalog", R"("config")"); },
         "admin page items child config: a child needs a title and a catalog of content that is not single"},
        {"child layout", [](shop& s) { set(s, "admin.pages.1.detail.children.0.layout", R"("cards")"); },
         R"(admin page items child listings: layout "cards", want table or track)"},
        {"child with an empty match", [](shop& s) { set(s, "admin.pages.1.detail.children.0.match", "{}"); },
         "admin page items child listings: match names the property of Listing that holds a property of Item"},
        {"match key only on the page row", [](shop& s) { set(s, "admin.pages.1.detail.children.0.match", R"({"name": "id"})"); },
         R"(admin page items child listings: match "name": "id" pairs a property of Listing with a property of Item)"},
        {"child section without fields", [](shop& s) { set(s, "admin.pages.1.detail.children.0.sections.0.fields", "[]"); },
         "admin page items child listings: a detail section needs a title and fields"},
        {"child column not a property", [](shop& s) { set(s, "admin.pages.1.detail.children.0.columns.0", R"("name")"); },
         R"(admin page items child listings: "name" is not a property of Listing)"},
        {"child track threshold", [](shop& s) { set(s, "admin.pages.1.detail.children.1.threshold", R"("title")"); },
         "admin page items child quests: the track layout needs threshold, an integer property, and lanes"},
        {"child row widget that is not records", [](shop& s) { set(s, "admin.pages.1.detail.children.0.row.0.type", R"("sorted-set")"); },
         R"(admin page items child listings row widget 0: type "sorted-set", want records: a child shows the record of each row in its columns)"},
        {"child records of a missing field", [](shop& s) { set(s, "admin.pages.1.detail.children.0.row.0.columns", R"(["paid"])"); },
         R"(admin page items child listings row widget 0: the records "stock" have no field "paid")"},
        // 5. admin fields
        {"fields of a missing type", [](shop& s) { set(s, "admin.fields.Thing", R"({"x": {"widget": "markdown"}})"); },
         R"(admin fields Thing: types has no object type "Thing")"},
        {"fields of an enum type", [](shop& s) { set(s, "admin.fields.Tier", R"({"x": {"widget": "markdown"}})"); },
         R"(admin fields Tier: types has no object type "Tier")"},
        {"field widget on an integer", [](shop& s) { set(s, "admin.fields.Item.price", R"({"widget": "markdown"})"); },
         "admin fields Item.price: a field widget is for a string property of Item"},
        {"field widget on a reference", [](shop& s) { set(s, "admin.fields.Item.tier", R"({"widget": "markdown"})"); },
         "admin fields Item.tier: a field widget is for a string property of Item"},
        {"unknown field widget", [](shop& s) { set(s, "admin.fields.Item.body.widget", R"("html")"); },
         R"(admin fields Item.body: widget "html", want markdown, ref or image)"},
        {"module on a markdown field", [](shop& s) { set(s, "admin.fields.Item.name.widget", R"("markdown")"); },
         "admin fields Item.name: only the ref widget names a module"},
        {"module not required", [](shop& s) { set(s, "admin.fields.Item.name.module", R"("bank")"); },
         R"(admin fields Item.name: "bank" is not in requires)"},
        {"required module without that catalog", [](shop& s) { set(s, "admin.fields.Item.name.catalog", R"("boxes")"); },
         R"(admin fields Item.name: the module inventory has no catalog "boxes" that has a key)"},
        {"ref to a catalog without a key", [](shop& s) { set(s, "admin.fields.Item.category.catalog", R"("tuning")"); },
         "admin fields Item.category: the ref widget, and only it, names a catalog that has a key"},
        {"catalog on an image field", [](shop& s) { set(s, "admin.fields.Item.icon.catalog", R"("items")"); },
         "admin fields Item.icon: the ref widget, and only it, names a catalog that has a key"},
        // 6. labels
        {"labels of a type without enum", [](shop& s) { set(s, "admin.labels.Item", R"({"a": "A"})"); },
         "admin labels Item: labels name each value of an enum type of types"},
        {"labels with an extra value", [](shop& s) { set(s, "admin.labels.Tier.epic", R"("Epic")"); },
         "admin labels Tier: labels name each value of an enum type of types"},
        {"empty label", [](shop& s) { set(s, "admin.labels.Tier.rare", R"("")"); }, R"(admin labels Tier: no label of "rare")"},
        // live widgets
        {"widgets without a shared part", [](shop& s) {
             // Rewrites the owner of every built primitive, leaving the names and types as they
             // are. The expected message is at page level, not widget level, so the live page's
             // shared part is found missing before any single widget is checked.
             for (auto& m : s.built.find("primitives")->members()) m.val.set("owner", value::string(""));
             // Timers are rewritten as well. The shared part in the expected message is found from
             // both primitives and timers, and changing primitives alone would leave timers to
             // supply it.
             for (auto& m : s.built.find("timers")->members()) m.val.set("owner", value::string(""));
         },
         "admin page live: widgets show the data all players share, a module with a type that embeds ostrel.Project"},
        {"live widget with a key", [](shop& s) { set(s, "admin.pages.0.widgets.1.key", R"("id")"); },
         "admin page live widget 1: key, period and order belong to a sorted-set widget of a row"},
        {"catalogs on a counter", [](shop& s) { set(s, "admin.pages.0.widgets.1.catalogs", R"(["items", "quests"])"); },
         "admin page live widget 1: catalogs belong to a records widget"},
        {"actions on a live widget", [](shop& s) { set(s, "admin.pages.0.widgets.1.actions", R"([{"title": "a", "function": "reset"}])"); },
         "admin page live widget 1: actions belong to a view of the player card"},
        {"shared timer that is the player's", [](shop& s) { set(s, "admin.pages.0.widgets.5.primitive", R"("reminder")"); },
         R"(admin page live widget 5: the shared part has no timer "reminder")"},
        {"timer of records nobody lists", [](shop& s) { set(s, "admin.pages.0.widgets.0.primitive", R"("inventory")"); },
         R"(admin page live widget 0: a records widget needs a title and records of the module, got "inventory")"},
        {"timer of records without a records widget", [](shop& s) { set(s, "admin.pages.0.widgets.6.records", R"("bags")"); },
         R"(admin page live widget 6: a timer shows on the page of a record of "bags", a records widget of the same page lists them)"},
        {"keyed shared counter", [](shop& s) { setBuilt(s, "primitives.jackpot.keyed", "true"); },
         R"(admin page live widget 1: the shared part has no counter "jackpot")"},
        {"player counter on a live page", [](shop& s) { set(s, "admin.pages.0.widgets.1.primitive", R"("coins")"); },
         R"(admin page live widget 1: the shared part has no counter "coins")"},
        {"live widget of the wrong type", [](shop& s) { set(s, "admin.pages.0.widgets.2.type", R"("counter")"); },
         R"(admin page live widget 2: the shared part has no counter "motd")"},
        {"unknown live widget type", [](shop& s) { set(s, "admin.pages.0.widgets.2.type", R"("ledger")"); },
         R"(admin page live widget 2: type "ledger", want records, counter, value, set, regen or timer)"},
        // records widgets
        {"records without a title", [](shop& s) { set(s, "admin.pages.0.widgets.0.title", R"("")"); },
         R"(admin page live widget 0: a records widget needs a title and records of the module, got "stock")"},
        {"catalogs naming one catalog", [](shop& s) { set(s, "admin.pages.0.widgets.0.catalogs", R"(["items"])"); },
         "admin page live widget 0: catalogs names two or more catalogs instead of catalog"},
        {"catalogs and catalog", [](shop& s) { set(s, "admin.pages.0.widgets.0.catalog", R"("quests")"); },
         "admin page live widget 0: catalogs names two or more catalogs instead of catalog"},
        {"records catalog without a key", [](shop& s) { set(s, "admin.pages.0.widgets.0.catalogs.1", R"("tuning")"); },
         R"(admin page live widget 0: content has no catalog "tuning" with a key)"},
        {"records column that is not a field", [](shop& s) { set(s, "admin.pages.0.widgets.0.columns.0", R"("price")"); },
         R"(admin page live widget 0: the records "stock" have no field "price")"},
        {"of on a page widget", [](shop& s) { set(s, "admin.pages.0.widgets.0.fields.sold", R"({"of": "stock"})"); },
         R"(admin page live widget 0: field "sold": of names an integer property of the row that a counter of a records widget of a row is counted against)"},
        {"of on a string property", [](shop& s) { set(s, "admin.pages.1.row.0.fields.sold.of", R"("name")"); },
         R"(admin page items row widget 0: field "sold": of names an integer property of the row that a counter of a records widget of a row is counted against)"},
        {"player widget on a counter", [](shop& s) { set(s, "admin.pages.0.widgets.0.fields.sold", R"({"widget": "player"})"); },
         R"(admin page live widget 0: field "sold": widget "player", want player, or ref with a catalog that has a key, on a value or a set)"},
        {"ref widget without a catalog", [](shop& s) { set(s, "admin.pages.0.widgets.0.fields.tags", R"({"widget": "ref"})"); },
         R"(admin page live widget 0: field "tags": widget "ref", want player, or ref with a catalog that has a key, on a value or a set)"},
        // row widgets
        {"row widgets on a form", [](shop& s) { set(s, "admin.pages.7.row", R"([{"type": "sorted-set", "primitive": "leaderboard"}])"); },
         "admin page config: the page of a single catalog has no rows, so no row widgets"},
        {"actions on a row widget", [](shop& s) { set(s, "admin.pages.1.row.1.actions", R"([{"title": "a", "function": "reset"}])"); },
         "admin page items row widget 1: actions belong to a view of the player card"},
        {"row records without a key", [](shop& s) { set(s, "content.listings.key", R"("")"); },
         "admin page items child listings row widget 0: a records widget of a row reads the record under the key of the row, Listing has no key"},
        {"row records with a catalog", [](shop& s) { set(s, "admin.pages.1.row.0.catalog", R"("items")"); },
         "admin page items row widget 0: a records widget of a row takes title, primitive, columns and fields"},
        {"row widget of another type", [](shop& s) { set(s, "admin.pages.1.row.1.type", R"("counter")"); },
         R"(admin page items row widget 1: type "counter", want sorted-set or records)"},
        {"sorted set that is a counter", [](shop& s) { set(s, "admin.pages.1.row.1.primitive", R"("jackpot")"); },
         R"(admin page items row widget 1: the module has no sorted set "jackpot")"},
        {"sorted set with columns", [](shop& s) { set(s, "admin.pages.1.row.1.columns", R"(["name"])"); },
         "admin page items row widget 1: a sorted-set widget takes title, primitive, key, period and order"},
        {"sorted set key not on the row", [](shop& s) { set(s, "admin.pages.1.row.1.key", R"("sku")"); },
         R"(admin page items row widget 1: "sku" is not a property of Item)"},
        // player card and dashboard
        {"player widget with an order", [](shop& s) { set(s, "admin.player.6.order", R"("x")"); },
         "admin player widget 6: key, period and order belong to a sorted-set widget of a row"},
        {"catalogs on a player table", [](shop& s) { set(s, "admin.player.10.catalogs", R"(["items", "quests"])"); },
         "admin player widget 10: catalogs belong to a records widget"},
        {"actions on an action-button", [](shop& s) { set(s, "admin.player.2.actions", R"([{"title": "a", "function": "reset"}])"); },
         "admin player widget 2: actions belong to a view"},
        {"table of a missing catalog", [](shop& s) { set(s, "admin.dashboard.0.catalog", R"("shop")"); },
         R"(admin dashboard widget 0: content has no catalog "shop")"},
        {"table column not on the row", [](shop& s) { set(s, "admin.player.10.columns.0", R"("size")"); },
         R"(admin player widget 10: "size" is not a property of Item)"},
        {"counter on the dashboard", [](shop& s) { set(s, "admin.dashboard.0", R"({"type": "counter", "primitive": "coins"})"); },
         R"(admin dashboard widget 0: type "counter" shows a player, the project dashboard takes table only)"},
        {"action-button without a function", [](shop& s) { set(s, "admin.player.2.function", R"("wipe")"); },
         R"(admin player widget 2: an action-button needs a title and a function of the module, got "wipe")"},
        {"player records of shared records", [](shop& s) { set(s, "admin.player.4.primitive", R"("stock")"); },
         R"(admin player widget 4: a records widget needs a title and records of the module, got "stock")"},
        {"player timer that is shared", [](shop& s) { set(s, "admin.player.5.primitive", R"("daily")"); },
         R"(admin player widget 5: the player has no timer "daily")"},
        {"player counter that is shared", [](shop& s) { set(s, "admin.player.6.primitive", R"("jackpot")"); },
         R"(admin player widget 6: the player has no counter "jackpot")"},
        {"unknown player widget type", [](shop& s) { set(s, "admin.player.3.type", R"("chart")"); },
         R"(admin player widget 3: type "chart", want view, action-button, counter, value, set, regen, timer, ledger, records or table)"},
        // views
        {"view over a mutation", [](shop& s) { set(s, "admin.player.0.function", R"("grant")"); },
         R"(admin player widget 0: a view needs a title and a query of the module without arguments, got "grant")"},
        {"view over a query with arguments", [](shop& s) { setBuilt(s, "functions.profile.arguments", R"({"$ref": "#/types/GrantArgs"})"); },
         R"(admin player widget 0: a view needs a title and a query of the module without arguments, got "profile")"},
        {"view with a confirm", [](shop& s) { set(s, "admin.player.0.confirm", R"("sure?")"); },
         "admin player widget 0: a view takes title, function, columns, fields and actions"},
        {"view over a string result", [](shop& s) { setBuilt(s, "functions.profile.result", R"({"type": "string"})"); },
         "admin player widget 0: the result of profile is an object type of types or a list of them"},
        {"view column not in the result", [](shop& s) { set(s, "admin.player.1.columns.0", R"("name")"); },
         R"(admin player widget 1: "name" is not a property of the result of owned)"},
        {"view field with a catalog", [](shop& s) { set(s, "admin.player.0.fields.level.catalog", R"("items")"); },
         R"(admin player widget 0: field "level": a field of a view takes title and widget)"},
        {"badge on a record", [](shop& s) { set(s, "admin.player.0.fields.progress.widget", R"("badge")"); },
         R"(admin player widget 0: field "progress": widget "badge", want progress on {done, of} integers or a list of them, or badge on a string)"},
        {"progress on a string", [](shop& s) { set(s, "admin.player.0.fields.level.widget", R"("progress")"); },
         R"(admin player widget 0: field "level": widget "progress", want progress on {done, of} integers or a list of them, or badge on a string)"},
        {"action without a title", [](shop& s) { set(s, "admin.player.0.actions.0.title", R"("")"); },
         R"(admin player widget 0 action 0: an action needs a title and a function of the module, got "grant")"},
        {"action with an unknown argument", [](shop& s) { set(s, "admin.player.0.actions.0.with.amount", R"("items.0.id")"); },
         R"(admin player widget 0 action 0: "amount" is not an argument of grant)"},
        {"action path that is not in the result", [](shop& s) { set(s, "admin.player.0.actions.0.with.itemId", R"("items.first.id")"); },
         R"(admin player widget 0 action 0: "items.first.id" is not a path in the result of profile)"},
    };
    // EXPECT rather than ASSERT is used, so a failing case does not stop the loop, and one run
    // reports every mismatched message.
    for (auto& c : cases) {
        // A new shop for each case, so every mutation applies to an unchanged fixture, and the
        // page and widget indices in the paths stay valid.
        shop s;
        // Mutations run before check, which then decodes the edited JSON.
        c.change(s);
        // Only the message is compared below. A case whose edit breaks nothing yields a passing
        // outcome, and that outcome's message will not equal the expected error.
        auto o = s.check();
        // The case name goes with the failure, since the loop body alone would not show which of
        // the cases differed.
        EXPECT_EQ(o.message, c.message) << c.name;
    }
}

}  // namespace
}  // namespace ostrel::contract
