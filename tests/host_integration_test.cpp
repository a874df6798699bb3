// The test host as module tests meet it: the Go tests of a small module, run by go test through the SDK's
// harness against the ostrel binary of this build.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/process.h"
#include "support/process_helpers.h"

extern char** environ;

namespace ostrel::testing {
namespace {

TEST(HostIntegration, ModuleTestsPassAgainstTheBuiltHost) {
    const char* path = std::getenv("PATH");
    std::string go = lookPath("go", path ? path : "");
    if (go.empty()) GTEST_SKIP() << "go is not on PATH: the module tests of tests/host_module are not run";

    processSpec child;
    for (char** e = environ; *e; e++) {
        std::string entry = *e;
        auto eq = entry.find('=');
        if (eq != std::string::npos) child.env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    child.env["OSTREL"] = ostrelBinary();
    // The SDK asks for Go 1.27; the go command fetches that toolchain once when the local one is older.
    child.env["GOTOOLCHAIN"] = "go1.27.3";
    child.env["GOFLAGS"] = "-mod=mod";
    child.program = go;
    // The host binary is not part of what go test caches on, so every run runs the tests.
    child.args = {"test", "-count=1", "./..."};
    child.dir = (std::filesystem::path(OSTREL_SOURCE_DIR) / "tests" / "host_module").string();
    child.nullInput = true;
    child.out = outputSink::capture();
    child.err = outputSink::capture();
    processResult r = runProcess(child);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

}  // namespace
}  // namespace ostrel::testing
