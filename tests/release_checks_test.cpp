// scripts/release-checks, the checks a release executable must pass before it is published, against small
// executables built here with the machine's compilers: each rule refuses what breaks it and passes what
// keeps it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <gnu/libc-version.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "base/testing/temp_dir.h"

namespace ostrel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const fs::path script = fs::path(OSTREL_SOURCE_DIR) / "scripts/release-checks";

struct result {
    int code = 0;
    std::string out, err;
};

result run(const std::string& program, const std::vector<std::string>& args, const fs::path& dir) {
    processSpec spec;
    spec.program = program;
    spec.args = args;
    spec.dir = dir.string();
    spec.env = {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}, {"LC_ALL", "C"}};
    spec.input = std::string();
    spec.out = outputSink::capture();
    spec.err = outputSink::capture();
    processResult r = runProcess(spec);
    return {r.exitCode, r.out, r.err};
}

std::string onPath(const std::string& name) {
    return lookPath(name, std::getenv("PATH") ? std::getenv("PATH") : "");
}

class ReleaseChecks : public ::testing::Test {
protected:
    tempDir dir;

    void SetUp() override {
        if (onPath("readelf").empty() || onPath("objdump").empty()) GTEST_SKIP() << "needs binutils";
        // Uses the C++ runtime, so that a build that does not link it in needs its shared library.
        writeFileAtomic(dir / "main.cpp", "#include <iostream>\nint main() { std::cout << \"hi\\n\"; }\n");
    }
    // Builds main.cpp with the compiler and flags into name; skips when the compiler is missing or cannot
    // link that way (a machine without the static C library).
    fs::path build(const std::string& compiler, const std::string& name, std::vector<std::string> flags) {
        std::string cxx = onPath(compiler);
        if (cxx.empty()) return {};
        flags.insert(flags.end(), {"-O1", "-o", name, "main.cpp"});
        auto r = run(cxx, flags, dir.path());
        if (r.code != 0) return {};
        return dir / name;
    }
    result check(const std::string& kind, const fs::path& file) {
        return run(script.string(), {kind, file.string()}, dir.path());
    }
};

TEST_F(ReleaseChecks, ALinuxExecutableNeedsNothingBeyondTheCLibraryUpTo228) {
    fs::path fully = build("g++", "static", {"-static"});
    fs::path dynamic = build("g++", "dynamic", {"-static-libstdc++", "-static-libgcc"});
    fs::path withLibstdcxx = build("g++", "shared-runtime", {});
    if (fully.empty() || dynamic.empty() || withLibstdcxx.empty()) GTEST_SKIP() << "needs g++ and a static C library";

    // Linked against a glibc of 2.34 or later, every program binds __libc_start_main at GLIBC_2.34.
    int major = 0, minor = 0;
    std::sscanf(gnu_get_libc_version(), "%d.%d", &major, &minor);
    bool newGlibc = major > 2 || (major == 2 && minor >= 34);

    fs::path big = dir / "big";
    fs::copy_file(fully, big);
    fs::resize_file(big, 21 * 1024 * 1024);
    writeFileAtomic(dir / "text", "#!/bin/sh\necho not an executable\n");

    struct {
        std::string name;
        fs::path file;
        int code;
        std::string says;
    } cases[] = {
        {"fully static", fully, 0, "NEEDED none, highest GLIBC none"},
        {"the C++ runtime shared", withLibstdcxx, 1, "needs libstdc++.so.6; only the C library's own may be needed"},
        {"over 20 MB", big, 1, "more than 20 MB"},
        {"not ELF", dir / "text", 1, "is not an ELF file"},
    };
    for (const auto& c : cases) {
        auto r = check("linux", c.file);
        EXPECT_EQ(r.code, c.code) << c.name << ": " << r.out << r.err;
        EXPECT_THAT(r.out + r.err, HasSubstr(c.says)) << c.name;
    }
    auto r = check("linux", dynamic);
    if (newGlibc) {
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_THAT(r.err, HasSubstr("needs GLIBC_2."));
        EXPECT_THAT(r.err, HasSubstr("at most GLIBC_2.28 is allowed"));
    } else {
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_THAT(r.out, HasSubstr("NEEDED libc.so.6"));
    }
}

TEST_F(ReleaseChecks, AWindowsExecutableImportsOnlyWindowsOwnDlls) {
    auto r = check("windows", dir / "main.cpp");
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("imports no DLL: it is not a Windows executable"));

    const std::string mingw = "x86_64-w64-mingw32-g++-posix";
    fs::path selfContained = build(mingw, "static.exe", {"-static"});
    fs::path sharedRuntime = build(mingw, "shared.exe", {});
    if (selfContained.empty() || sharedRuntime.empty()) GTEST_SKIP() << "needs MinGW-w64 (scripts/setup windows)";
    r = check("windows", selfContained);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("imports KERNEL32.dll"));
    // MinGW's C++ runtime and its threads are DLLs of their own unless linked in.
    r = check("windows", sharedRuntime);
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_THAT(r.err, HasSubstr("which is not one of Windows' own DLLs"));
}

// The version is checked before anything is built: a bad one stops the script at once with the reason.
TEST(ReleaseScript, RefusesAVersionItCannotPublish) {
    tempDir dir;
    const std::string release = (fs::path(OSTREL_SOURCE_DIR) / "scripts/release").string();
    struct {
        std::string version, message;
    } cases[] = {
        {"", "usage: scripts/release VERSION"},
        {"1.2.x", "usage: scripts/release VERSION"},
        {"v1.2.0", "usage: scripts/release VERSION"},
        // A new module requires the SDK at the tool's version; Go takes v2 and above only with a /v2 path.
        {"2.0.0", "the major version must stay 0 or 1"},
        {"10.1.0", "the major version must stay 0 or 1"},
    };
    for (const auto& c : cases) {
        auto r = run(release, {c.version, (dir / "out").string()}, dir.path());
        EXPECT_EQ(r.code, 2) << c.version << ": " << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.message)) << c.version;
        EXPECT_FALSE(fs::exists(dir / "out")) << c.version;
    }
}

}  // namespace
}  // namespace ostrel::testing
