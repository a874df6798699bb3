// The notices and `ostrel update` seen from outside: a release build of the tool (1.9.0) against a
// loopback release source.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/digest.h"
#include "base/files.h"
#include "base/process.h"
#include "base/testing/temp_dir.h"
#include "support/process_helpers.h"
#include "support/release_server.h"

namespace ostrel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

#if defined(__aarch64__)
// The release file names carry the architecture of the build; anything other than aarch64 counts
// as amd64.
const std::string arch = "arm64";
#else
const std::string arch = "amd64";
#endif
// A release one step above the binary's 1.9.0, so listing it in SHA256SUMS makes the tool see an
// update.
const std::string nextFile = "ostrel-1.10.0-linux-" + arch;
// The exact line on standard error that announces the newer release.
const std::string notice = "ostrel: 1.10.0 is available, you have 1.9.0; run ostrel update\n";

class UpdateE2E : public ::testing::Test {
protected:
    tempDir dir;
    // server must be declared before env, because env's initializer reads server.source() and
    // members are initialized in declaration order.
    releaseServer server;
    // Each test runs its own copy of the release build, so update can replace this copy and leave
    // the build's binary alone.
    fs::path bin = dir / "bin/ostrel";
    std::map<std::string, std::string> env = [this] {
        auto e = cleanEnvironment(dir / "home");
        // These are removed so that the update check runs; a test that wants it off sets them
        // again.
        e.erase("OSTREL_NO_UPDATE_CHECK");
        e.erase("CI");
        e["OSTREL_TEST_RELEASE_SOURCE"] = server.source();
        return e;
    }();

    void SetUp() override {
        fs::create_directories(bin.parent_path());
        fs::copy_file(OSTREL_RELEASE_BINARY, bin);
    }
    runOutput run(const std::vector<std::string>& args) {
        processSpec spec;
        spec.program = bin.string();
        spec.args = args;
        spec.dir = dir.path().string();
        spec.env = env;
        spec.input = std::string();
        spec.out = outputSink::capture();
        spec.err = outputSink::capture();
        processResult r = runProcess(spec);
        return {r.exitCode, r.out, r.err};
    }
    std::vector<std::string> binEntries() {
        std::vector<std::string> names;
        for (const auto& e : listDirectory(bin.parent_path())) names.push_back(e.path().filename().string());
        return names;
    }
};

TEST_F(UpdateE2E, NoticesFollowSuccessfulCommands) {
    // No test in this case downloads nextFile, so the listed digest never has to match anything.
    server.file("SHA256SUMS", sha256Hex("x") + "  " + nextFile + "\n");

    // JSON mode: the update notice, but the release notes wait.
    auto first = run({"--json", "version"});
    EXPECT_EQ(first.code, 0);
    EXPECT_EQ(first.out, "{\"version\":\"1.9.0\",\"abi\":16}\n");
    EXPECT_EQ(first.err, notice);

    // The first text command shows the notes, then the notice from the cache.
    auto second = run({"version"});
    EXPECT_EQ(second.out, "ostrel 1.9.0, module ABI level 16\n");
    EXPECT_THAT(second.err, ::testing::StartsWith("\n## 1.9.0 — "));
    EXPECT_THAT(second.err, ::testing::EndsWith("settings.\n" + notice));
    EXPECT_THAT(second.err, HasSubstr("### Added"));

    auto third = run({"version"});
    EXPECT_EQ(third.err, notice);
    // Three runs made one request: the second and third answered from the cache the first one
    // filled.
    EXPECT_EQ(server.requests(), std::vector<std::string>{"SHA256SUMS"});

    // A failed command shows neither.
    auto failed = run({"no-such-command"});
    EXPECT_EQ(failed.code, 2);
    EXPECT_THAT(failed.err, ::testing::StartsWith("ostrel: unknown command"));
    EXPECT_THAT(failed.err, ::testing::Not(HasSubstr("is available")));

    // Switched off: no request, no notice, no notes (in a home that has not seen them).
    env["HOME"] = (dir / "other").string();
    env["XDG_CONFIG_HOME"] = (dir / "other/.config").string();
    env["XDG_CACHE_HOME"] = (dir / "other/.cache").string();
    env["OSTREL_NO_UPDATE_CHECK"] = "1";
    env["CI"] = "true";
    auto quiet = run({"version"});
    EXPECT_EQ(quiet.err, "");
    // Still one request in total, so the quiet run asked nothing.
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_FALSE(fs::exists(dir / "other/.config/ostrel/release-notes/1.9.0"));
}

// Start-up stays fast: while the cache is fresh, the HTTP library is not even loaded, nor libcrypto.
TEST_F(UpdateE2E, ACachedCheckDoesNotLoadTheHTTPClient) {
    server.file("SHA256SUMS", sha256Hex("x") + "  " + nextFile + "\n");
    env["CI"] = "true";
    // The loader's report goes to standard error, which is captured and searched below.
    env["LD_DEBUG"] = "libs";  // the dynamic loader names every library it loads
    auto checked = run({"version"});
    EXPECT_THAT(checked.err, HasSubstr("libcurl"));
    EXPECT_THAT(checked.err, HasSubstr(notice));
    auto cached = run({"version"});
    EXPECT_THAT(cached.err, ::testing::Not(HasSubstr("libcurl")));
    EXPECT_THAT(cached.err, ::testing::Not(HasSubstr("libcrypto")));
    EXPECT_THAT(cached.err, HasSubstr(notice));
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(UpdateE2E, UpdateReplacesTheRunningBinary) {
    // The digest before the update, to show that the old binary survives unchanged as ostrel.old.
    const std::string original = sha256Hex(readFile(bin));
    const std::string script = "#!/bin/sh\necho replaced \"$@\"\n";
    // The listed digest matches the served script, so the download passes the SHA-256 check.
    server.file("SHA256SUMS", sha256Hex(script) + "  " + nextFile + "\n");
    server.file(nextFile, script);

    auto r = run({"update"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "updated ostrel 1.9.0 → 1.10.0\n" + bin.string() + ".old stays until you exit the shell\n");
    // No notice after update, and no release notes after an update that replaced the executable.
    EXPECT_EQ(r.err, "ostrel: downloading 1.10.0 (0 MB)\n");
    EXPECT_EQ(sha256Hex(readFile(bin.string() + ".old")), original);
    EXPECT_EQ(binEntries(), (std::vector<std::string>{"ostrel", "ostrel.old"}));

    auto next = run({"anything"});
    // The binary is now the shell script, which echoes its arguments.
    EXPECT_EQ(next.out, "replaced anything\n");
}

TEST_F(UpdateE2E, UpdateWhenNewestAndAfterADigestMismatch) {
    const std::string original = sha256Hex(readFile(bin));
    env["CI"] = "true";
    // SHA256SUMS lists only the running version, so there is nothing newer to install.
    server.file("SHA256SUMS", sha256Hex("x") + "  ostrel-1.9.0-linux-" + arch + "\n");
    auto newest = run({"--json", "update"});
    EXPECT_EQ(newest.code, 0);
    EXPECT_EQ(newest.out, "{\"version\":\"1.9.0\",\"previous\":\"1.9.0\",\"updated\":false}\n");
    EXPECT_EQ(newest.err, "");

    // The list promises the digest of "promised", but the server sends "delivered", so the check
    // must fail.
    server.file("SHA256SUMS", sha256Hex("promised") + "  " + nextFile + "\n");
    server.file(nextFile, "delivered");
    auto r = run({"update"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ostrel: downloading 1.10.0 (0 MB)\nostrel: download " + nextFile + ": SHA-256 mismatch: got " +
                         sha256Hex("delivered") + ", want " + sha256Hex("promised") + "\n");
    // After the mismatch the binary is unchanged and no .old file or partial download is left
    // beside it.
    EXPECT_EQ(sha256Hex(readFile(bin)), original);
    EXPECT_EQ(binEntries(), std::vector<std::string>{"ostrel"});
}

}  // namespace
}  // namespace ostrel::testing
