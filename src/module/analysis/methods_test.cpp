#include <gtest/gtest.h>

#include "base/failure.h"
#include "module/analysis/analysis.h"

namespace ostrel::module {
namespace {

TEST(Names, WireNameAndLowerFirst) {
    // Expected values from Go's unicode package on the same algorithm.
    struct {
        std::string in, wire, lower;
    } cases[] = {
        {"Buy", "buy", "buy"},
        {"GetXPBoost", "getXPBoost", "getXPBoost"},
        {"XPBoost", "xpBoost", "xPBoost"},
        {"XP2Boost", "xp2Boost", "xP2Boost"},
        {"URL", "url", "uRL"},
        {"ID", "id", "iD"},
        {"X", "x", "x"},
        {"buy", "buy", "buy"},
        {"_Hidden", "_Hidden", "_Hidden"},
        {"ÉtéBonus", "étéBonus", "étéBonus"},
        {"ÀÉClé", "àéClé", "àÉClé"},
        {"ΣΑΣa", "σαΣa", "σΑΣa"},
        {"ΣΣ", "σσ", "σΣ"},
        {"ǅemo", "ǅemo", "ǆemo"},  // a title-case letter is not upper case, but has a lower case
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wireName(c.in), c.wire) << c.in;
        EXPECT_EQ(lowerFirst(c.in), c.lower) << c.in;
    }
    EXPECT_EQ(lowerFirst(""), "");
}

commentGroup group(std::vector<std::string> texts) {
    commentGroup g;
    int offset = 0;
    for (auto& t : texts) {
        g.push_back({{"/m/a.go", 1, 1, offset}, t});
        offset += 100;
    }
    return g;
}

TEST(ParseDirective, AcceptedForms) {
    struct {
        std::vector<std::string> doc;
        std::string kind, wire;
        bool server, exported;
    } cases[] = {
        {{"//ostrel:query"}, "query", "", false, false},
        {{"// Buy buys an item.", "//ostrel:mutation server"}, "mutation", "", true, false},
        {{"//ostrel:mutation export name=grantItem"}, "mutation", "grantItem", false, true},
        {{"//ostrel: query  name=nine_lives\texport"}, "query", "nine_lives", false, true},
        {{"//ostrel:on levelUp"}, "on", "levelUp", false, false},
        {{"//ostrel:on inventory.itemGranted"}, "on", "inventory.itemGranted", false, false},
        {{"/* //ostrel:query */", "//ostrel", "// ostrel:query"}, "", "", false, false},  // none of these is one
    };
    for (const auto& c : cases) {
        auto d = parseDirective(group(c.doc));
        EXPECT_EQ(d.kind, c.kind) << c.doc.back();
        EXPECT_EQ(d.wire, c.wire) << c.doc.back();
        EXPECT_EQ(d.server, c.server) << c.doc.back();
        EXPECT_EQ(d.exported, c.exported) << c.doc.back();
        EXPECT_EQ(d.text.has_value(), !c.kind.empty()) << c.doc.back();
    }
    auto d = parseDirective(group({"// Buy.", "//ostrel:query"}));
    ASSERT_TRUE(d.text);
    EXPECT_EQ(d.text->text, "//ostrel:query");
    EXPECT_EQ(d.text->pos.offset, 100);
}

TEST(ParseDirective, Refused) {
    const std::string option =
        ": want server, export or one name=<name> of letters, digits and underscores starting with a letter";
    struct {
        std::vector<std::string> doc;
        std::string message;
    } cases[] = {
        {{"//ostrel:query", "//ostrel:mutation"}, "a function takes one directive"},
        {{"//ostrel:"}, "unknown directive //ostrel:, want //ostrel:query, //ostrel:mutation or //ostrel:on"},
        {{"//ostrel:Query"}, "unknown directive //ostrel:Query, want //ostrel:query, //ostrel:mutation or //ostrel:on"},
        {{"//ostrel:on"}, "directive //ostrel:on: want //ostrel:on <module>.<event>, or //ostrel:on <event> of this module"},
        {{"//ostrel:on a.b.c"},
         "directive //ostrel:on a.b.c: want //ostrel:on <module>.<event>, or //ostrel:on <event> of this module"},
        {{"//ostrel:on a b"}, "directive //ostrel:on a b: want //ostrel:on <module>.<event>, or //ostrel:on <event> of this module"},
        {{"//ostrel:mutation server server"}, "directive option \"server\"" + option},
        {{"//ostrel:query export export"}, "directive option \"export\"" + option},
        {{"//ostrel:query name=9lives"}, "directive option \"name=9lives\"" + option},
        {{"//ostrel:query name=a name=b"}, "directive option \"name=b\"" + option},
        {{"//ostrel:query name="}, "directive option \"name=\"" + option},
        {{"//ostrel:query name=été"}, "directive option \"name=été\"" + option},
        {{"//ostrel:query fast"}, "directive option \"fast\"" + option},
    };
    for (const auto& c : cases) {
        try {
            parseDirective(group(c.doc));
            ADD_FAILURE() << c.doc.back() << ": accepted";
        } catch (const error& e) {
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

}  // namespace
}  // namespace ostrel::module
