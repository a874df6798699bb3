/*
 * Checks takeWasmFlags and wasmTimeLimit against tables of cases, each run on fresh copies of its
 * vectors so that no case leaks into the next. Every flag case passes "tinygo" as the compiler
 * given before the command, so a case that expects "go" proves that --compiler was taken from the
 * go test arguments. The failure cases expect the exact message of the thrown error and a
 * classification with exit 2.
 */
#include "module/wasm_runner.h"

#include <gtest/gtest.h>

#include "base/environment.h"
#include "base/failure.h"

namespace ostrel::module {
namespace {

using strings = std::vector<std::string>;

// Where wasm is expected false, both vectors must come back unchanged, since takeWasmFlags returns
// before rewriting anything when it finds no --wasm.
TEST(WasmFlags, OnlyTheToolsFlagsAndTheDirectoryAfterThemAreTaken) {
    struct testCase {
        const char* name;
        strings goTest, positionals;
        bool wasm;
        std::string compiler;
        strings goTestAfter, positionalsAfter;
        // npos means no "--" was written; 0 puts every argument out of the tool's reach, and 1
        // leaves only the first, so "--wasm" is taken while "--compiler go dir" passes through and
        // the compiler stays "tinygo".
        std::size_t verbatim = std::string::npos;
    };
    const testCase cases[] = {
        {"native run untouched", {"-v", "-run", "X"}, {}, false, "tinygo", {"-v", "-run", "X"}, {}},
        {"compiler without wasm goes to go test", {"--compiler", "go"}, {"dir"}, false, "tinygo", {"--compiler", "go"}, {"dir"}},
        {"wasm alone", {"--wasm"}, {}, true, "tinygo", {}, {}},
        {"flags, directory, go test flags", {"--wasm", "--compiler", "go", "dir", "-run", "X"}, {}, true, "go", {"-run", "X"}, {"dir"}},
        {"one dash and equals", {"-wasm", "-compiler=go", "-count=1"}, {"dir"}, true, "go", {"-count=1"}, {"dir"}},
        {"directory given before", {"--wasm", "pkg"}, {"dir"}, true, "tinygo", {"pkg"}, {"dir"}},
        {"a word after a go test flag stays", {"-v", "--wasm", "dir"}, {}, true, "tinygo", {"-v", "dir"}, {}},
        {"flags of the test binary stay", {"--wasm", "-args", "--compiler", "go", "-wasm"}, {}, true, "tinygo", {"-args", "--compiler", "go", "-wasm"}, {}},
        {"wasm among the test binary's flags is not ours", {"-args", "--wasm"}, {}, false, "tinygo", {"-args", "--wasm"}, {}},
        {"a longer name is not the flag", {"--wasmtime"}, {}, false, "tinygo", {"--wasmtime"}, {}},
        {"time limit with wasm", {"--wasm", "--time-limit", "5s", "dir", "-v"}, {}, true, "tinygo", {"-v"}, {"dir"}},
        {"time limit after equals", {"-time-limit=1m", "--wasm"}, {}, true, "tinygo", {}, {}},
        // What was written after "--" is go test's as written.
        {"wasm after dash dash is go test's", {"--wasm"}, {}, false, "tinygo", {"--wasm"}, {}, 0},
        {"compiler after dash dash is go test's", {"--wasm", "--compiler", "go", "dir"}, {}, true, "tinygo",
         {"--compiler", "go", "dir"}, {}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Copies, because takeWasmFlags rewrites goTest in place and may push the directory into
        // positionals.
        strings goTest = c.goTest, positionals = c.positionals;
        wasmFlags flags = takeWasmFlags(goTest, positionals, "tinygo", "", c.verbatim);
        EXPECT_EQ(flags.wasm, c.wasm);
        EXPECT_EQ(flags.compiler, c.compiler);
        EXPECT_EQ(goTest, c.goTestAfter);
        EXPECT_EQ(positionals, c.positionalsAfter);
    }
}

// Lone flags with nothing after them, --time-limit without --wasm (given in the arguments or
// before the command), and an empty limit all must throw.
TEST(WasmFlags, MisusedFlagsAreUsageFailures) {
    struct {
        strings goTest;
        std::string timeLimit, message;
    } cases[] = {
        {{"--wasm", "--compiler"}, "", "flag needs an argument: -compiler"},
        {{"--wasm", "--time-limit"}, "", "flag needs an argument: -time-limit"},
        // go test would refuse it as a flag of its own.
        {{"-v", "--time-limit=5s"}, "", "--time-limit limits the calls of module test --wasm"},
        {{"-v"}, "5s", "--time-limit limits the calls of module test --wasm"},
        // An empty limit would silently stand for the variable's or the default.
        {{"--wasm", "--time-limit", ""}, "", "--time-limit \"\": want a duration such as 30s or 2m, or 0 for no limit"},
        {{"--wasm", "-time-limit="}, "", "--time-limit \"\": want a duration such as 30s or 2m, or 0 for no limit"},
    };
    for (const auto& c : cases) {
        strings goTest = c.goTest, positionals;
        try {
            // No verbatimFrom is passed, so every argument is looked at; "--time-limit=5s" without
            // --wasm fails even though the timeLimit given before the command is empty.
            takeWasmFlags(goTest, positionals, "tinygo", c.timeLimit);
            // Reached only when nothing was thrown; ADD_FAILURE records it and lets the remaining
            // cases run.
            ADD_FAILURE() << "no failure: " << c.message;
        } catch (const error& e) {
            EXPECT_EQ(e.message(), c.message);
            ASSERT_TRUE(e.classification());
            EXPECT_EQ(e.classification()->exit, 2);
        }
    }
}

// The flag before the variable before the runner's default; what the runner reads is Go's duration text.
TEST(WasmFlags, TheTimeLimit) {
    environment env;
    // No flag and no variable give empty text, which leaves the choice to the runner's own
    // default.
    EXPECT_EQ(wasmTimeLimit("", env), "");
    // "1m30s" is 90 seconds, 90 × 10^9 nanoseconds, written back with Go's "ns" suffix.
    EXPECT_EQ(wasmTimeLimit("1m30s", env), "90000000000ns");
    env.set("OSTREL_WASM_TIME_LIMIT", "2s");
    EXPECT_EQ(wasmTimeLimit("", env), "2000000000ns");
    // The flag wins over the variable set just above, and 0 (no limit) passes the check against
    // negatives as "0ns".
    EXPECT_EQ(wasmTimeLimit("0", env), "0ns");
    struct {
        std::string flag, variable, message;
    } bad[] = {
        {"soon", "2s", "--time-limit \"soon\": want a duration such as 30s or 2m, or 0 for no limit"},
        {"", "-1s", "OSTREL_WASM_TIME_LIMIT \"-1s\": want a duration such as 30s or 2m, or 0 for no limit"},
    };
    // The error names the flag when one is given and the variable otherwise; "-1s" parses but is
    // refused for being negative.
    for (const auto& c : bad) {
        env.set("OSTREL_WASM_TIME_LIMIT", c.variable);
        try {
            wasmTimeLimit(c.flag, env);
            ADD_FAILURE() << "no failure: " << c.message;
        } catch (const error& e) {
            EXPECT_EQ(e.message(), c.message);
            ASSERT_TRUE(e.classification());
            EXPECT_EQ(e.classification()->exit, 2);
        }
    }
}

}  // namespace
}  // namespace ostrel::module
