// The test client, ostrel_gen_test.go: a Game value owning one session of the SDK's test harness, with a
// method per function and event handler that runs it by wire name, direct access to the player's and the
// shared state, and Put on every catalog to fill it with test rows.
#include "base/failure.h"
#include "module/codegen/generated.h"
#include "module/frontend.h"

namespace ostrel::module {

namespace {

constexpr const char* testFile = "ostrel_gen_test.go";

}  // namespace

// Writes the Go source of the test client: `player` and `shared` index the module's type table,
// and a negative `shared` means the module has no shared state, so no Project accessor is written.
std::string renderTest(frontEnd& front, const module& m, int player, int shared, const std::vector<method>& methods,
                       const ostrel::contract::source& src) {
    // The test client declares Game and NewGame in the module's own package, so a top-level
    // declaration of either name would stop the package from compiling.
    for (const auto& entry : m.facts.scope)
        if (entry.name == "Game" || entry.name == "NewGame")
            throw errorf("{}: the name is taken by the generated test client ({}); give the declaration another name",
                         entry.name, testFile);

    const typeTable& types = m.types();
    writer w;
    // Types of the module's own package are then written without a qualifier.
    w.local = m.packagePath();
    w.addImport(std::string(sdkPackageName), sdkPackagePath());
    w.addImport("testing", "testing");

    // The player type's name is also used in the clash message below.
    const std::string playerName = w.typeName(types, player);
    w.line("type %s struct {", "Game");
    w.line("*ostrel.%s", "Test");
    w.line("}");
    w.line("");
    w.line("func %s(t *testing.T) %s {", "NewGame", "Game");
    w.line("return %s{", "Game");
    w.line("%s: ostrel.NewTest(t),", "Test");
    w.line("}");
    w.line("}");
    w.line("");
    w.line("func (%s) %s() *%s {", "Game", "Player", playerName);
    w.line("return ostrelOwner()");
    w.line("}");
    // Project is written only when there is a shared type, so the name is reserved only in that
    // case.
    if (shared >= 0) {
        w.line("");
        w.line("func (%s) %s() *%s {", "Game", "Project", w.typeName(types, shared));
        w.line("return ostrelShared()");
        w.line("}");
    }

    for (const auto& [name, c] : src.content) {
        w.line("");
        // A single catalog takes exactly one row, and any other catalog takes a variadic list.
        if (c.single) {
            w.line("func (c %sCatalog) Put(game %s, row %s) {", name, "Game", c.row);
            w.line("ostrel.TestContent(game.%s, c.content, row)", "Test");
        } else {
            w.line("func (c %sCatalog) Put(game %s, rows ...%s) {", name, "Game", c.row);
            w.line("ostrel.TestContent(game.%s, c.content, rows...)", "Test");
        }
        w.line("}");
    }

    for (const auto& h : methods) {
        // Timers get no method on Game.
        if (h.kind == "timer") continue;
        // Test is the embedded field, and Player and Project are the generated accessors, so a
        // method of the same name would collide on Game.
        if (h.name == "Test" || h.name == "Player" || (shared >= 0 && h.name == "Project"))
            throw errorf(
                "{}.{}: the name is taken by the generated test client ({}); give the method another Go name and keep "
                "the wire name with name={}",
                playerName, h.name, testFile, h.wire);
        // A handler with no parameter still sends an empty struct. Otherwise an "on" handler gets
        // `event T` and any other kind gets `arguments T`.
        std::string parameter, argument = "struct{}{}";
        if (h.parameter >= 0) {
            const char* name = h.kind == "on" ? "event" : "arguments";
            parameter = std::string(name) + " " + w.typeName(types, h.parameter);
            argument = name;
        }
        w.line("");
        if (h.result >= 0) {
            std::string result = w.typeName(types, h.result);
            w.line("func (game %s) %s(%s) (%s, error) {", "Game", h.name, parameter, result);
            w.line("return ostrel.TestCall[%s](game.%s, %q, %s)", result, "Test", h.wire, argument);
        } else {
            w.line("func (game %s) %s(%s) error {", "Game", h.name, parameter);
            // Without a result type, the call decodes into an empty struct and keeps only the
            // error.
            w.line("_, err := ostrel.TestCall[struct{}](game.%s, %q, %s)", "Test", h.wire, argument);
            w.line("");
            w.line("return err");
        }
        w.line("}");
    }

    // The writer records its first failure, such as an import clash, instead of throwing, so it is
    // checked once after all lines are written.
    if (w.failure) throw error(*w.failure);
    return formatSource(front, w, m.facts.name);
}

}  // namespace ostrel::module
