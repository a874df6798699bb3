// `ostrel module test --wasm`: the module's own tests against its WebAssembly build, through the built tool,
// the real Go and the carried runner. Tests that pass natively pass against a correct build; faults that
// only the build shows fail the test that meets them; a build the runtime could not run fails first.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "base/testing/temp_dir.h"
#include "support/module_test.h"
#include "support/process_helpers.h"

namespace fs = std::filesystem;

namespace ostrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const fs::path source = fs::path(OSTREL_SOURCE_DIR);

class ModuleWasm : public moduleTest {
protected:
    // A new module made from the template, as a user starts one.
    fs::path newModule(const std::string& name) {
        auto r = ostrel({"module", "new", name}, tmp.path());
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        return tmp / name;
    }

    // A stand-in for TinyGo that records its command line and builds the module with Go instead, with the
    // tinygo build tag so that the module carries what a TinyGo build carries (the warmup export).
    void tinygoStandIn(const std::string& script) {
        fs::path fake = tmp / "tinygo";
        writeFileAtomic(fake, "#!/bin/sh\necho \"$*\" >> \"" + (tmp / "tinygo.log").string() + "\"\n" + script,
                        fs::perms(0755));
        fs::path wasmopt = tmp / "wasm-opt";
        writeFileAtomic(wasmopt, "#!/bin/sh\nexit 0\n", fs::perms(0755));
        env["OSTREL_TINYGO"] = fake.string();
        env["WASMOPT"] = wasmopt.string();
    }
};

TEST_F(ModuleWasm, TheModulesOwnTestsPassAgainstTheirGoBuild) {
    fs::path clicker = newModule("clicker");
    auto r = ostrel({"module", "test", "--wasm", "--compiler", "go", "-count=1", "-v"}, clicker);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("--- PASS: TestClick"));
    // Built as module build builds it, in the module's directory.
    EXPECT_EQ(readFile(clicker / "clicker.wasm").substr(0, 4), std::string("\0asm", 4));
    EXPECT_TRUE(fs::exists(clicker / "clicker.manifest.json"));

    // Calls, events, timers, catalogs and a required module's stub; the directory after the flags.
    fs::path generate = tmp / "generate";
    fs::create_directories(generate);
    for (const char* name : {"inventory", "shop"}) {
        SCOPED_TRACE(name);
        fs::path dir = generate / name;
        fs::copy(source / "tests" / "generate" / name, dir, fs::copy_options::recursive);
        r = ostrel({"module", "test", "--wasm", "--compiler=go", dir.string(), "-count=1"}, tmp.path());
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_THAT(r.out, HasSubstr("ok  \texample.com/" + std::string(name)));
    }

    // Every primitive of the host, the SDK taken from the source tree by a replace.
    fs::path host = copy(source / "tests" / "host_module");
    std::string goMod = readFile(host / "go.mod");
    goMod.replace(goMod.find("../../sdk/go"), 12, (source / "sdk" / "go").string());
    writeFileAtomic(host / "go.mod", goMod);
    r = ostrel({"module", "test", "--wasm", "--compiler", "go", "-count=1"}, host);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
}

TEST_F(ModuleWasm, FaultsOnlyTheBuildShowsFailTheTestsThatMeetThem) {
    fs::path dir = copy(source / "tests" / "wasm" / "faults");
    auto r = ostrel({"module", "test", "-count=1"}, dir);
    ASSERT_EQ(r.code, 0) << r.out << r.err;

    r = ostrel({"module", "test", "--wasm", "--compiler", "go", "-count=1", "-v"}, dir);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("ostrel: go test: exit status 1"));
    // Package state outlives the test that emptied it natively: the instance is the one of the first test.
    EXPECT_THAT(r.out, HasSubstr("--- PASS: TestGreet "));
    EXPECT_THAT(r.out, HasSubstr("Greet = 0, greeted: already greeted"));
    EXPECT_THAT(r.out, HasSubstr("--- FAIL: TestGreetInANewTest"));
    // A panic under a wasip1 build constraint names the function and the module's panic.
    EXPECT_THAT(r.out, HasSubstr("ostrel: ping: panic: ping is not supported on wasip1"));
    EXPECT_THAT(r.out, HasSubstr("--- FAIL: TestPing"));
}

TEST_F(ModuleWasm, ATestThatEndsInsideACallLeavesTheInstanceReadyForTheNext) {
    fs::path dir = copy(source / "tests" / "generate" / "shop");
    // The first test ends while the module waits for the answer of its call to inventory, which has no
    // stub; the next test runs its calls in the same instance.
    writeFileAtomic(dir / "zz_stub_test.go",
                    "package main\n\nimport \"testing\"\n\n"
                    "func TestZZWithoutStub(t *testing.T) {\n\tgame := NewGame(t)\n\tshelves(game)\n"
                    "\tgame.Player().Coins.Set(50)\n\tgame.Buy(BuyArgs{Item: \"axe\"})\n}\n\n"
                    "func TestZZAfter(t *testing.T) {\n\tTestBuy(t)\n}\n");
    auto r = ostrel({"module", "test", "--wasm", "--compiler", "go", "-count=1", "-v", "-run", "TestZZ"}, dir);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("ostrel: buy: the function inventory.grantItem has no stub in this test"));
    EXPECT_THAT(r.out, HasSubstr("--- FAIL: TestZZWithoutStub"));
    EXPECT_THAT(r.out, HasSubstr("--- PASS: TestZZAfter"));
}

// A call that panics fails its test with the panic as the runtime reports it, natively and in the build; a
// call that never returns fails at the time limit in the build. The tests after them run either way.
TEST_F(ModuleWasm, APanicOrACallPastTheTimeLimitFailsOnlyItsTest) {
    fs::path dir = copy(source / "tests" / "wasm" / "faults");
    writeFileAtomic(dir / "zz.go",
                    "package main\n\n// Crash panics.\n//\n//ostrel:query\nfunc (p *Player) Crash() (int64, error) {\n"
                    "\tpanic(\"the shelf broke\")\n}\n\n// Spin never returns.\n//\n//ostrel:query\n"
                    "func (p *Player) Spin() (int64, error) {\n\tfor {\n\t}\n}\n");
    writeFileAtomic(dir / "zz_test.go",
                    "package main\n\nimport \"testing\"\n\n"
                    "func TestZZCrash(t *testing.T) {\n\tNewGame(t).Crash()\n}\n\n"
                    "func TestZZSpin(t *testing.T) {\n\tNewGame(t).Spin()\n}\n\n"
                    "func TestZZThen(t *testing.T) {\n\tTestGreet(t)\n}\n");
    auto r = ostrel({"module", "test", "-count=1", "-v", "-run", "TestZZCrash|TestZZThen"}, dir);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("ostrel: crash: panic: the shelf broke\n"));
    EXPECT_THAT(r.out, HasSubstr("--- FAIL: TestZZCrash"));
    EXPECT_THAT(r.out, HasSubstr("--- PASS: TestZZThen"));

    r = ostrel({"module", "test", "--wasm", "--compiler", "go", "--time-limit", "1s", "-count=1", "-v", "-run", "TestZZ"}, dir);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("ostrel: crash: panic: the shelf broke"));
    EXPECT_THAT(r.out, HasSubstr("--- FAIL: TestZZCrash"));
    EXPECT_THAT(r.out, HasSubstr("ostrel: spin: over the time limit of 1s\n"));
    EXPECT_THAT(r.out, HasSubstr("--- FAIL: TestZZSpin"));
    EXPECT_THAT(r.out, HasSubstr("--- PASS: TestZZThen"));

    // The variable sets the limit when the flag does not; a limit that is no duration stops before the build.
    env["OSTREL_WASM_TIME_LIMIT"] = "1500ms";
    r = ostrel({"module", "test", "--wasm", "--compiler", "go", "-count=1", "-run", "TestZZSpin"}, dir);
    EXPECT_THAT(r.out, HasSubstr("ostrel: spin: over the time limit of 1.5s\n"));
    env["OSTREL_WASM_TIME_LIMIT"] = "soon";
    fs::remove(dir / "faults.wasm");
    r = ostrel({"module", "test", "--wasm", "--compiler", "go"}, dir);
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("OSTREL_WASM_TIME_LIMIT \"soon\": want a duration such as 30s or 2m, or 0 for no limit"));
    EXPECT_FALSE(fs::exists(dir / "faults.wasm"));
}

TEST_F(ModuleWasm, TinyGoBuildsAreWarmedBeforeTheFirstCall) {
    fs::path clicker = newModule("clicker");
    tinygoStandIn("GOOS=wasip1 GOARCH=wasm exec go build -tags tinygo -buildmode=c-shared -o clicker.wasm .\n");

    // TinyGo is the default compiler; its command line is module build's.
    auto r = ostrel({"module", "test", "--wasm", "-count=1", "-v"}, clicker);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("--- PASS: TestClick"));
    EXPECT_EQ(readFile(tmp / "tinygo.log"),
              "build -target=wasip1 -buildmode=c-shared -no-debug -gc=leaking -scheduler=none -o clicker.wasm .\n");

    // A type whose JSON code fails only in the TinyGo build fails the warm-up, and with it the first call.
    writeFileAtomic(clicker / "state_tinygo.go",
                    "//go:build tinygo\n\npackage main\n\nfunc (s *State) UnmarshalJSON([]byte) error {\n"
                    "\tpanic(\"State cannot be decoded\")\n}\n");
    r = ostrel({"module", "test", "--wasm", "-count=1", "-v"}, clicker);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("ostrel: click: warmup: panic: State cannot be decoded"));
}

TEST_F(ModuleWasm, ABuildTheRuntimeCannotRunFailsBeforeAnyTest) {
    fs::path clicker = newModule("clicker");
    // A module without exports that imports env.abort: magic and version, one type () -> (), one import.
    const std::string module("\0asm\1\0\0\0"
                             "\1\4\1\x60\0\0"
                             "\2\x0d\1\3env\5abort\0\0",
                             29);
    writeFileAtomic(tmp / "bad.wasm", module);
    tinygoStandIn("cp \"" + (tmp / "bad.wasm").string() + "\" clicker.wasm\n");

    auto r = ostrel({"module", "test", "--wasm", "--json", "-count=1"}, clicker);
    EXPECT_EQ(r.code, 7) << r.out << r.err;
    EXPECT_EQ(r.out,
              "{\"error\":{\"code\":\"build_failed\",\"message\":\"clicker.wasm does not export handle; does not export "
              "warmup; imports env.abort, which neither ostrel_v3 nor WASI provides\"}}\n");
    EXPECT_THAT(r.out, Not(HasSubstr("\"Action\"")));
}

}  // namespace
}  // namespace ostrel::testing
