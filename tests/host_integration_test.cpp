// The test host as module tests meet it: the Go tests of a small module, with the glue that ostrel module
// generate writes, run by go test through the SDK's harness against the ostrel binary of this build.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "base/environment.h"
#include "base/process.h"
#include "support/process_helpers.h"


namespace ostrel::testing {
namespace {

TEST(HostIntegration, ModuleTestsPassAgainstTheBuiltHost) {
    const char* path = std::getenv("PATH");
    std::string go = lookPath("go", path ? path : "");
    if (go.empty()) GTEST_SKIP() << "go is not on PATH: the module tests of tests/host_module are not run";

    processSpec child;
    child.env = environment::process().vars;
    // The module's glue is generated; the committed files must be what the generator writes now.
    const std::filesystem::path dir = std::filesystem::path(OSTREL_SOURCE_DIR) / "tests" / "host_module";
    const char* generated[] = {"ostrel_gen.go", "ostrel_gen_test.go", "requires/bank/bank_gen.go",
                               "requires/bank/bank_stub_gen.go"};
    std::vector<std::string> before;
    for (const char* f : generated) before.push_back(readFile(dir / f));
    {
        auto env = child.env;
        env["GOTOOLCHAIN"] = "go1.27.3";
        env["OSTREL_NO_UPDATE_CHECK"] = "1";
        env["XDG_CACHE_HOME"] = (std::filesystem::path(ostrelBinary()).parent_path() / "test-cache").string();
        runOutput generate = runOstrel({"module", "generate"}, env, dir);
        ASSERT_EQ(generate.code, 0) << generate.err;
        for (std::size_t i = 0; i < std::size(generated); i++)
            EXPECT_EQ(readFile(dir / generated[i]), before[i])
                << generated[i] << " was out of date: commit the files ostrel module generate wrote";
    }

    child.env["OSTREL"] = ostrelBinary();
    // The SDK asks for Go 1.27; the go command fetches that toolchain once when the local one is older.
    child.env["GOTOOLCHAIN"] = "go1.27.3";
    child.env["GOFLAGS"] = "-mod=mod";
    child.program = go;
    // The host binary is not part of what go test caches on, so every run runs the tests.
    child.args = {"test", "-count=1", "./..."};
    child.dir = dir.string();
    child.nullInput = true;
    child.out = outputSink::capture();
    child.err = outputSink::capture();
    processResult r = runProcess(child);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

}  // namespace
}  // namespace ostrel::testing
