#include "module/wasm_runner.h"

#include <gtest/gtest.h>

#include "base/failure.h"

namespace ostrel::module {
namespace {

using strings = std::vector<std::string>;

TEST(WasmFlags, OnlyTheToolsFlagsAndTheDirectoryAfterThemAreTaken) {
    struct testCase {
        const char* name;
        strings goTest, positionals;
        bool wasm;
        std::string compiler;
        strings goTestAfter, positionalsAfter;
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        strings goTest = c.goTest, positionals = c.positionals;
        wasmFlags flags = takeWasmFlags(goTest, positionals, "tinygo");
        EXPECT_EQ(flags.wasm, c.wasm);
        EXPECT_EQ(flags.compiler, c.compiler);
        EXPECT_EQ(goTest, c.goTestAfter);
        EXPECT_EQ(positionals, c.positionalsAfter);
    }
}

TEST(WasmFlags, ACompilerWithoutItsValueIsAUsageFailure) {
    strings goTest = {"--wasm", "--compiler"}, positionals;
    try {
        takeWasmFlags(goTest, positionals, "tinygo");
        FAIL() << "no failure";
    } catch (const error& e) {
        EXPECT_EQ(e.message(), "flag needs an argument: -compiler");
        ASSERT_TRUE(e.classification());
        EXPECT_EQ(e.classification()->exit, 2);
    }
}

}  // namespace
}  // namespace ostrel::module
