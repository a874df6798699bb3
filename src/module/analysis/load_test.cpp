/*
 * Table-driven checks of ownerNames: each case builds files from import specs and struct
 * declarations and expects the player and shared type names it returns, empty where nothing
 * matched.
 */
#include <gtest/gtest.h>

#include "module/analysis/analysis.h"

namespace ostrel::module {
namespace {

// Builds a file of package shop; ownerNames reads only imports and structs, so nothing else is
// filled in.
fileSyntax file(std::vector<importSpec> imports, std::vector<structDecl> structs) {
    fileSyntax f;
    f.packageName = "shop";
    f.imports = std::move(imports);
    f.structs = std::move(structs);
    return f;
}

structDecl decl(std::string name, std::vector<structDecl::selector> embedded) {
    structDecl d;
    d.typeName = std::move(name);
    d.embedded = std::move(embedded);
    return d;
}

// The embedded selector must use the name under which that same file imports the SDK path: an
// alias replaces the default name, and a different import path matches nothing.
TEST(OwnerNames, FollowsTheNameEachFileImportsTheSDKUnder) {
    const importSpec sdk{"", "ostrel.dev/sdk/ostrel", {}};
    const importSpec aliased{"o", "ostrel.dev/sdk/ostrel", {}};
    const importSpec other{"", "example.com/fake/ostrel", {}};
    struct {
        const char* name;
        std::vector<fileSyntax> files;
        std::string player, shared;
    } cases[] = {
        {"both", {file({sdk}, {decl("Hero", {{"ostrel", "Player"}}), decl("World", {{"ostrel", "Project"}})})},
         "Hero", "World"},
        {"player only", {file({sdk}, {decl("Hero", {{"ostrel", "Player"}})})}, "Hero", ""},
        {"the SDK under another name", {file({aliased}, {decl("Hero", {{"o", "Player"}}), decl("X", {{"ostrel", "Project"}})})},
         "Hero", ""},
        {"another package named ostrel", {file({other}, {decl("Hero", {{"ostrel", "Player"}})})}, "", ""},
        {"a file without the SDK matches nothing", {file({}, {decl("Hero", {{"ostrel", "Player"}})})}, "", ""},
        {"a later match wins",
         {file({sdk}, {decl("A", {{"ostrel", "Player"}})}), file({sdk}, {decl("B", {{"ostrel", "Player"}})})}, "B", ""},
    };
    // Each failure is tagged with its case name.
    for (const auto& c : cases) {
        auto [player, shared] = ownerNames(c.files);
        EXPECT_EQ(player, c.player) << c.name;
        EXPECT_EQ(shared, c.shared) << c.name;
    }
}

}  // namespace
}  // namespace ostrel::module
