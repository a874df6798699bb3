#include "module/prebuild.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/digest.h"
#include "base/environment.h"
#include "base/failure.h"
#include "base/files.h"
#include "base/os/path_text.h"
#include "base/os/system.h"
#include "base/process.h"

namespace fs = std::filesystem;

namespace ostrel::module {

namespace {

// The package's import path names it as the tool's own; its module is never published or imported.
constexpr std::string_view prebuildModule = "ostrel.invalid/prebuild";

// A prebuild that succeeded leaves a mark named by what decided the go command's work: the Go, the SDK copy
// and everything the go command reads (its variables, among them GOCACHE, GOFLAGS and the target, its
// executable and its settings file). While a mark is younger than a day the build cache still holds that
// work (the go command trims only entries unused for five days), and a new module's prebuild is skipped: on
// a warm cache it would cost a second of processor time for nothing. A cache emptied by hand meanwhile only
// makes the first test as slow as it is without a prebuild.
constexpr auto markLifetime = std::chrono::hours(24);

bool freshMark(const fs::path& mark) {
    std::error_code ec;
    auto when = fs::last_write_time(mark, ec);
    if (ec) return false;
    auto age = fs::file_time_type::clock::now() - when;
    return age >= fs::file_time_type::duration::zero() && age < markLifetime;
}

// Marks past their lifetime go, so that the directory does not grow with every setting ever used.
void removeOldMarks(const fs::path& root) {
    for (const auto& e : listDirectory(root)) {
        std::string name = os::utf8Text(e.path().filename());
        if (!name.ends_with(".done") || freshMark(e.path())) continue;
        std::error_code ec;
        fs::remove(e.path(), ec);
    }
}

}  // namespace

void prebuildForTests(environment& env, const preparedModule& workspace) {
    if (workspace.goRoot.empty() || workspace.sdk.empty()) return;
    try {
        const fs::path root = os::pathFromUtf8(env.cacheDirectory()) / "prebuild";
        makeDirectories(root);
        const fs::path mark =
            root / os::pathFromUtf8(sha256Hex(fmt::format("{}\n{}\n{}", workspace.goRoot, workspace.sdk,
                                                          goCommandInputs(env, os::utf8Text(root))))
                                        .substr(0, 32) +
                                    ".done");
        if (freshMark(mark)) return;
        // What killed runs left goes first; a live run's directory is locked.
        removeLeftovers(root, true);
        removeOldMarks(root);
        stagingDirectory staging(root, "tests");
        const fs::path dir = staging.path();
        try {
            const std::string goVersion = sdkGoVersion();
            writeFileAtomic(dir / "go.mod", fmt::format("module {}\n\ngo {}\n", prebuildModule, goVersion));
            writeFileAtomic(dir / "go.work",
                            fmt::format("go {}\n\nuse (\n\t.\n\t{}\n)\n", goVersion, quote(workspace.sdk)));
            // The imports of the template's package and of its tests.
            writeFileAtomic(dir / "prebuild.go",
                            "package prebuild\n\nimport (\n\t_ \"ostrel.dev/sdk/ostrel\"\n\t_ \"testing\"\n)\n");
            writeFileAtomic(dir / "prebuild_test.go",
                            "package prebuild\n\nimport \"testing\"\n\nfunc TestPrebuild(t *testing.T) {}\n");

            processSpec spec;
            spec.program = os::utf8Text(os::pathFromUtf8(workspace.goRoot) / "bin" / "go");
            // -c with the null device: the test binary is linked and dropped, never run.
            spec.args = {"test", "-c", "-o", std::string(os::thisSystem().nullDevice), "."};
            spec.dir = os::utf8Text(dir);
            spec.env = env.vars;
            // Exactly the Go the module's commands use, with this package's own workspace.
            spec.env["GOTOOLCHAIN"] = "local";
            spec.env["GOWORK"] = os::utf8Text(dir / "go.work");
            spec.nullInput = true;
            spec.out = outputSink::discard();
            spec.err = outputSink::discard();
            processResult r = runProcess(spec);
            if (r.exitCode == 0 && !r.signaled) writeFileAtomic(mark, "");
        } catch (const std::exception&) {
        }
        std::error_code ec;
        fs::remove_all(dir, ec);
    } catch (const std::exception&) {
    }
}

}  // namespace ostrel::module
