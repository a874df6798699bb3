#include "module/workspace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <thread>

#include "base/constants.h"
#include "base/failure.h"
#include "base/files.h"
#include "base/testing/temp_dir.h"
#include "base/digest.h"
#include "module/frontend.h"
#include "module/testing/archives.h"
#include "module/testing/file_server.h"
#include "module/toolchain.h"
#include "module/testing/go_env.h"

namespace ostrel::module {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : listDirectory(dir)) out.push_back(e.path().filename().string());
    return out;
}

std::string expectedWork(const std::string& sdk) {
    return "go 1.27.0\n\nuse (\n\t.\n\t" + quote(sdk) + "\n)\n";
}

TEST(Workspace, SDKGoVersionIsTheCarriedGoLine) { EXPECT_EQ(sdkGoVersion(), "1.27.0"); }

TEST(Workspace, WireSDKWritesGoWorkUnlessTheModuleReplacesTheSDK) {
    struct {
        const char* name;
        std::optional<std::string> goMod;
        bool wired;
    } cases[] = {
        {"no go.mod", std::nullopt, false},
        {"replace line", "module m\n\ngo 1.27.0\n\nreplace ostrel.dev/sdk => ../sdk\n", false},
        {"replace block", "module m\n\nreplace (\n\tother.dev/x => ../x\n  ostrel.dev/sdk v0.0.0 => ../sdk \n)\n", false},
        {"requires the SDK", "module m\n\ngo 1.27.0\n\nrequire ostrel.dev/sdk v0.0.0\n", true},
        {"replaces a longer path", "module m\n\nreplace ostrel.dev/sdkx => ../sdk\n", true},
        {"replace without arrow", "module m\n\n// replace ostrel.dev/sdk later\nreplace ostrel.dev/sdk v1\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::tempDir dir;
        if (c.goMod) writeFileAtomic(dir / "go.mod", *c.goMod);
        wireSDK(dir.path().string(), "/cache/ostrel/sdk/dev-123");
        auto work = readFileIfExists(dir / "go.work");
        EXPECT_EQ(work.has_value(), c.wired);
        if (c.wired) {
            EXPECT_EQ(*work, expectedWork("/cache/ostrel/sdk/dev-123"));
        }
    }
}

TEST(Workspace, GoWorkIsRewrittenOnlyWhenItDiffers) {
    testing::tempDir dir;
    writeFileAtomic(dir / "go.mod", "module m\n");
    std::string sdk = "/cache/my \"sdk\"\\dir";
    std::string text = expectedWork(sdk);
    EXPECT_THAT(text, HasSubstr("\t\"/cache/my \\\"sdk\\\"\\\\dir\"\n"));

    writeFileAtomic(dir / "go.work", text);
    auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(dir / "go.work", old);
    wireSDK(dir.path().string(), sdk);
    EXPECT_EQ(fs::last_write_time(dir / "go.work"), old);  // identical: untouched

    writeFileAtomic(dir / "go.work", text + " ");  // one byte of white space more
    wireSDK(dir.path().string(), sdk);
    EXPECT_EQ(readFile(dir / "go.work"), text);
}

std::vector<carriedFile> sdkFiles(std::string_view call) {
    return {{"sdk/go.mod", "module ostrel.dev/sdk\n\ngo 1.27.0\n"},
            {"sdk/ostrel/call.go", call},
            {"sdk/ostrel/period_test.go", "package ostrel\n"},
            {"sdk/ostrel/test.go", "package ostrel\n"}};
}

TEST(Workspace, UnpackSDKSkipsTestFilesAndNamesDevelopmentBuildsByDigest) {
    testing::tempDir root;
    std::string dev = unpackSDK(root.path().string(), "dev", sdkFiles("package ostrel // one\n"));
    EXPECT_THAT(fs::path(dev).filename().string(), ::testing::MatchesRegex("dev-[0-9a-f]{12}"));
    EXPECT_EQ(walkFiles(dev), (std::vector<std::string>{"go.mod", "ostrel/call.go", "ostrel/test.go"}));
    EXPECT_EQ(fs::status(fs::path(dev) / "ostrel/call.go").permissions() & fs::perms(0777), fs::perms(0644));

    std::string otherDev = unpackSDK(root.path().string(), "dev", sdkFiles("package ostrel // two\n"));
    EXPECT_NE(otherDev, dev);

    // A release version is shared; a whole SDK is not written again.
    std::string release = unpackSDK(root.path().string(), "1.4.0", sdkFiles("package ostrel // one\n"));
    EXPECT_EQ(release, (root / "1.4.0").string());
    auto before = fs::last_write_time(fs::path(release) / "ostrel/call.go");
    EXPECT_EQ(unpackSDK(root.path().string(), "1.4.0", sdkFiles("package ostrel // one\n")), release);
    EXPECT_EQ(fs::last_write_time(fs::path(release) / "ostrel/call.go"), before);
    EXPECT_EQ(entries(root.path()).size(), 3u);  // no temporary directory left
}

// Every kind of damage to an unpacked SDK is found on the next use and mended by a whole new copy, as is
// what a killed unpack left beside it.
TEST(Workspace, ADamagedSDKIsReplacedWhole) {
    const auto files = sdkFiles("package ostrel // one\n");
    struct damage {
        const char* name;
        std::function<void(const fs::path&)> apply;
    } cases[] = {
        {"go.mod missing", [](const fs::path& d) { fs::remove(d / "go.mod"); }},
        {"a source file missing", [](const fs::path& d) { fs::remove(d / "ostrel/test.go"); }},
        {"a torn file", [](const fs::path& d) { fs::resize_file(d / "ostrel/call.go", 5); }},
        {"an emptied file", [](const fs::path& d) { fs::resize_file(d / "ostrel/call.go", 0); }},
        {"one letter changed", [](const fs::path& d) { writeFileAtomic(d / "ostrel/call.go", "package ostrel // One\n"); }},
        {"a file of its own", [](const fs::path& d) { writeFileAtomic(d / "ostrel/extra.go", "package ostrel\n"); }},
        {"a directory where a file goes",
         [](const fs::path& d) {
             fs::remove(d / "ostrel/test.go");
             fs::create_directories(d / "ostrel/test.go");
         }},
        {"emptied", [](const fs::path& d) {
             fs::remove_all(d);
             fs::create_directories(d);
         }},
        {"a file in its place", [](const fs::path& d) {
             fs::remove_all(d);
             writeFileAtomic(d, "x");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::tempDir root;
        std::string sdk = unpackSDK(root.path().string(), "1.4.0", files);
        c.apply(sdk);
        // A staging directory of a killed unpack (older than this run, held by nobody).
        fs::create_directories(root / ".1.4.0.ostrel-tmp-Ab12Cd/ostrel");
        fs::last_write_time(root / ".1.4.0.ostrel-tmp-Ab12Cd", fs::file_time_type::clock::now() - std::chrono::hours(1));
        EXPECT_EQ(unpackSDK(root.path().string(), "1.4.0", files), sdk);
        EXPECT_EQ(walkFiles(sdk), (std::vector<std::string>{"go.mod", "ostrel/call.go", "ostrel/test.go"}));
        EXPECT_EQ(readFile(fs::path(sdk) / "ostrel/call.go"), "package ostrel // one\n");
        EXPECT_THAT(entries(root.path()), ElementsAre("1.4.0"));
    }
}

TEST(Workspace, TheCarriedSDKUnpacksWithoutPeriodTest) {
    testing::tempDir root;
    std::string sdk = unpackSDK(root.path().string(), "dev");
    EXPECT_TRUE(pathExists(fs::path(sdk) / "ostrel/test.go"));
    EXPECT_FALSE(pathExists(fs::path(sdk) / "ostrel/period_test.go"));
    EXPECT_TRUE(readCarried("sdk/ostrel/period_test.go").has_value());
}

// Runs f in `count` child processes at once; true when every one exited with 0.
bool inProcesses(int count, const std::function<void()>& f) {
    std::vector<pid_t> children;
    for (int i = 0; i < count; i++) {
        pid_t pid = ::fork();
        if (pid == 0) {
            int code = 0;
            try {
                f();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "child: %s\n", e.what());
                code = 1;
            }
            ::_exit(code);
        }
        children.push_back(pid);
    }
    bool ok = true;
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    return ok;
}

TEST(Workspace, ProcessesUnpackingTheSameSDKAtOnceLeaveOneCompleteDirectory) {
    for (int round = 0; round < 5; round++) {
        testing::tempDir root;
        EXPECT_TRUE(inProcesses(4, [&] { unpackSDK(root.path().string(), "2.0.0"); }));
        EXPECT_THAT(entries(root.path()), ElementsAre("2.0.0"));
        EXPECT_EQ(walkFiles(root / "2.0.0").size(), carriedUnder("sdk/").size() - 1);  // all but period_test.go
    }
}

class PreparedModule : public ::testing::Test {
protected:
    testing::tempDir cache, work;
    std::ostringstream err;
    environment env = testing::goEnvironment(cache.path().string(), err);

    // The shop fixture as a module that finds the SDK through the workspace, in a directory whose path
    // holds spaces and quotes.
    std::string shopModule() {
        fs::path dir = work / "my \"shop\" module's dir";
        makeDirectories(dir);
        for (const char* f : {"player.go", "other.go"})
            fs::copy_file(fs::path(OSTREL_SOURCE_DIR) / "tests/modules/shop" / f, dir / f);
        writeFileAtomic(dir / "go.mod", "module example.com/shop\n\ngo 1.27.0\n\nrequire ostrel.dev/sdk v0.0.0\n");
        return dir.string();
    }
};

TEST_F(PreparedModule, ModuleInAPathWithSpacesAndQuotesIsCheckedThroughTheWorkspace) {
    std::string dir = shopModule();
    preparedModule prepared = prepareModule(env, dir);
    EXPECT_EQ(fs::path(prepared.sdk).parent_path(), cache / "ostrel/sdk");
    EXPECT_EQ(readFile(fs::path(dir) / "go.work"), expectedWork(prepared.sdk));
    EXPECT_TRUE(pathExists(fs::path(prepared.goRoot) / "bin/go"));

    env.vars["XDG_CACHE_HOME"] = OSTREL_TEST_CACHE;  // the front end's build of this test run
    auto front = frontEnd::start(env, dir, prepared.goRoot);
    front->parse({dir + "/player.go", dir + "/other.go"});
    packageFacts p = front->check("package shop\n", "ostrel.dev/sdk/ostrel");
    EXPECT_EQ(p.files.at(0).name, dir + "/player.go");
}

TEST_F(PreparedModule, ProcessesPreparingTheSameModuleAtOnceBothSucceed) {
    std::string dir = shopModule();
    EXPECT_TRUE(inProcesses(2, [&] { prepareModule(env, dir); }));
    auto sdks = entries(cache / "ostrel/sdk");
    ASSERT_EQ(sdks.size(), 1u);
    EXPECT_EQ(readFile(fs::path(dir) / "go.work"), expectedWork((cache / "ostrel/sdk" / sdks[0]).string()));
}

// A stand-in go command in dir that answers `go env` with FAKE_GOVERSION and fails when FAKE_FAIL is set.
void writeFakeGo(const fs::path& dir) {
    writeFileAtomic(dir / "go",
                    "#!/bin/sh\n[ -n \"$FAKE_FAIL\" ] && { echo 'go: broken' >&2; exit 1; }\nshift\n"
                    "for v in \"$@\"; do case $v in GOVERSION) echo \"$FAKE_GOVERSION\";; GOROOT) echo /fake/root;; esac; done\n",
                    fs::perms(0755));
}

class FakeGo : public ::testing::Test {
protected:
    testing::tempDir bin;
    environment env;
    void SetUp() override {
        writeFakeGo(bin.path());
        env.vars["PATH"] = bin.path().string() + ":/usr/bin:/bin";
    }
};

// Suitable: from the carried SDK's go line (go 1.27.0) to Go 1.27; an older Go is switched.
TEST_F(FakeGo, SuitableGoIsFromTheSDKsGoLineTo127) {
    struct {
        const char* version;
        bool suitable;
    } cases[] = {{"go1.24.9", false}, {"go1.25.0", false}, {"go1.26.8", false}, {"go1.27.0", true},
                 {"go1.27.3", true},  {"go1.28.0", false}, {"go1.2", false},    {"devel go1.27", false},
                 {"go1.", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        env.vars["FAKE_GOVERSION"] = c.version;
        EXPECT_EQ(suitableGo(env, bin.path().string()), c.suitable);
    }
    env.vars["FAKE_FAIL"] = "1";
    env.vars["FAKE_GOVERSION"] = "go1.27.3";
    EXPECT_FALSE(suitableGo(env, bin.path().string()));
}

// A stand-in go in root/bin that answers `go env GOROOT` with its own root (or $ANSWER), counts its runs in $COUNT, and
// touches the module's go.mod while it runs when $TOUCH is set.
void writeCountingGo(const fs::path& root, const std::string& comment = "") {
    makeDirectories(root / "bin");
    writeFileAtomic(root / "bin/go",
                    "#!/bin/sh\n# " + comment + "\necho run >> \"$COUNT\"\n"
                    "[ -n \"$TOUCH\" ] && echo '// touched' >> \"$TOUCH\"\n"
                    "echo \"${ANSWER:-${0%/bin/go}}\"\n",
                    fs::perms(0755));
}

// Two counting stand-ins for go (goA first on PATH) and a module directory below the temporary directory.
class GoEnvAnswers : public ::testing::Test {
protected:
    testing::tempDir tmp;
    fs::path goA = tmp / "goA", goB = tmp / "goB", module = tmp / "work/m";
    environment env;
    const std::string dir = module.string();

    void SetUp() override {
        writeCountingGo(goA);
        writeCountingGo(goB);
        makeDirectories(module);
        env.platform = "linux";
        env.vars = {{"PATH", (goA / "bin").string() + ":/usr/bin:/bin"},
                    {"HOME", (tmp / "home").string()},
                    {"XDG_CACHE_HOME", (tmp / "cache").string()},
                    {"XDG_CONFIG_HOME", (tmp / "config").string()},
                    {"COUNT", (tmp / "count").string()}};
    }
    // How often a go ran.
    long runs() {
        auto text = readFileIfExists(tmp / "count");
        return text ? std::count(text->begin(), text->end(), '\n') : 0;
    }
};

// An answer of go env is used again only while every input that decides it is as it was.
TEST_F(GoEnvAnswers, AreReusedUntilAnInputChanges) {
    EXPECT_EQ(goRootFor(env, dir), goA.string());
    EXPECT_EQ(goRootFor(env, dir), goA.string());
    EXPECT_EQ(runs(), 1);

    struct {
        const char* name;
        std::function<void()> change;
        std::string root;
    } cases[] = {
        {"a GO variable", [&] { env.set("GOFLAGS", "-mod=mod"); }, goA.string()},
        {"the toolchain variable", [&] { env.set("GOTOOLCHAIN", "go1.27.3"); }, goA.string()},
        {"a CGO_ variable", [&] { env.set("CGO_ENABLED", "0"); }, goA.string()},
        {"the go executable", [&] { writeCountingGo(goA, "rebuilt"); }, goA.string()},
        {"another go first on PATH", [&] { env.set("PATH", (goB / "bin").string() + ":/usr/bin:/bin"); }, goB.string()},
        {"go.mod", [&] { writeFileAtomic(module / "go.mod", "module m\n"); }, goB.string()},
        {"go.work", [&] { writeFileAtomic(module / "go.work", "go 1.27.0\n"); }, goB.string()},
        {"a go.mod above", [&] { writeFileAtomic(tmp / "work/go.mod", "module w\n\ntoolchain go1.27.3\n"); }, goB.string()},
        {"the go env file", [&] {
             makeDirectories(tmp / "config/go");
             writeFileAtomic(tmp / "config/go/env", "GOTOOLCHAIN=go1.27.3\n");
         }, goB.string()},
        {"GOWORK", [&] { env.set("GOWORK", (tmp / "other.work").string()); }, goB.string()},
        {"the file GOWORK names", [&] { writeFileAtomic(tmp / "other.work", "go 1.27.0\n"); }, goB.string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto before = runs();
        c.change();
        EXPECT_EQ(goRootFor(env, dir), c.root);
        EXPECT_EQ(runs(), before + 1);
        EXPECT_EQ(goRootFor(env, dir), c.root);
        EXPECT_EQ(runs(), before + 1);
    }

    // An input that changes while the go command runs leaves the answer unkept.
    env.set("TOUCH", (module / "go.mod").string());
    env.set("GOFLAGS", "-mod=readonly");
    auto before = runs();
    goRootFor(env, dir);
    env.unset("TOUCH");
    goRootFor(env, dir);
    EXPECT_EQ(runs(), before + 2);
    // A Go root that went away (a toolchain the go command switched to, removed since) is asked again.
    env.set("ANSWER", goA.string());
    env.set("GOFLAGS", "-trimpath");
    EXPECT_EQ(goRootFor(env, dir), goA.string());
    before = runs();
    EXPECT_EQ(goRootFor(env, dir), goA.string());
    EXPECT_EQ(runs(), before);
    fs::remove(goA / "bin/go");
    EXPECT_EQ(goRootFor(env, dir), goA.string());
    EXPECT_EQ(runs(), before + 1);
}

// A damaged answer entry is never believed and never sticks: it is asked again and written whole, after
// which the answer is kept again. One byte changed inside the answer (the root of another go that is there)
// is caught as well as an entry that does not parse or something else in its place.
TEST_F(GoEnvAnswers, ADamagedEntryIsAskedAgainAndRewritten) {
    EXPECT_EQ(goRootFor(env, dir), goA.string());
    auto stored = walkFiles(tmp / "cache/ostrel/goenv");
    ASSERT_EQ(stored.size(), 1u);
    const fs::path entry = tmp / "cache/ostrel/goenv" / stored[0];
    const std::string whole = readFile(entry);

    struct {
        const char* name;
        std::function<void()> damage;
    } cases[] = {
        {"one byte of the answer", [&] {
             std::string s = whole;
             s[s.find("goA")+2] = 'B';
             writeFileAtomic(entry, s);
         }},
        {"cut short", [&] { writeFileAtomic(entry, whole.substr(0, whole.size() / 2)); }},
        {"not JSON", [&] { writeFileAtomic(entry, "{\"inputs\": "); }},
        {"emptied", [&] { writeFileAtomic(entry, ""); }},
        {"a directory in its place", [&] {
             fs::remove(entry);
             fs::create_directories(entry / "x");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.damage();
        auto before = runs();
        EXPECT_EQ(goRootFor(env, dir), goA.string());
        EXPECT_EQ(runs(), before + 1);
        EXPECT_EQ(readFile(entry), whole);
        EXPECT_EQ(goRootFor(env, dir), goA.string());
        EXPECT_EQ(runs(), before + 1);
    }
}

// A stand-in for the pinned Go as its archive holds it: go/bin/go answers `go env` like Go 1.27.3, naming
// its own root (two levels above itself), so an answer shows which go a command ran.
const std::string pinnedGoFile = "go1.27.3.linux-" + hostProcessor() + ".tar.gz";
const std::string standInGo =
    "#!/bin/sh\n[ \"$1\" = env ] || exit 2\nshift\n"
    "for v in \"$@\"; do case $v in GOVERSION) echo go1.27.3;; GOROOT) echo \"${0%/bin/go}\";; esac; done\n";

std::string goArchive(const std::string& script) {
    return testing::tarGz({{"go/", '5', "", "", 0755},
                           {"go/bin/go", '0', script, "", 0755},
                           {"go/VERSION", '0', "go1.27.3\ntime 2026-01-01T00:00:00Z\n"}});
}

// The Go on PATH is a fake one (writeFakeGo); the pinned one is served by a loopback server with digests
// the test sets, and installed into a cache of the test's own.
struct pinnedGo {
    testing::tempDir bin, cache;
    testing::fileServer server;
    std::ostringstream progress;
    digestTable digests;
    environment env;

    pinnedGo() {
        writeFakeGo(bin.path());
        env.vars["PATH"] = bin.path().string() + ":/usr/bin:/bin";
        env.platform = "linux";
        env.err = &progress;
        env.goDownloadBase = server.address() + "/dl";
        auto start = std::chrono::system_clock::now();
        env.now = [start] { return start; };
    }
    void serveGo(const std::string& bytes) {
        server.serve("/dl/" + pinnedGoFile, bytes);
        digests[pinnedGoFile] = sha256Hex(bytes);
    }
    toolchain place(const environment& e) { return toolchain(e, (cache / "toolchain").string(), progress, digests); }
    std::string root() { return (cache / "toolchain/go-1.27.3").string(); }
    std::string url() { return server.address() + "/dl/" + pinnedGoFile; }
};

TEST(PinnedGo, ASuitableGoOnThePathIsUsedAsItIs) {
    pinnedGo t;
    t.serveGo(goArchive(standInGo));
    t.env.vars["FAKE_GOVERSION"] = "go1.27.1";
    auto before = t.env.vars;
    EXPECT_EQ(useGo(t.env, t.bin.path().string(), t.place(t.env)), "/fake/root");
    EXPECT_EQ(t.env.vars, before);
    EXPECT_EQ(t.server.requests, 0);
    EXPECT_EQ(t.progress.str(), "");
}

TEST(PinnedGo, AnUnsuitableOrMissingGoGivesWayToThePinnedOneInstalledOnce) {
    pinnedGo t;
    t.serveGo(goArchive(standInGo));
    testing::tempDir nothing;
    struct {
        const char* label;
        std::map<std::string, std::string> vars;  // set, or removed when empty
        std::string pathAfter;                    // with <root> for the pinned Go's root
    } cases[] = {
        {"too old to switch", {{"FAKE_GOVERSION", "go1.20.14"}}, "<root>/bin:" + t.env.vars["PATH"]},
        {"no version", {{"FAKE_GOVERSION", "devel"}}, "<root>/bin:" + t.env.vars["PATH"]},
        {"broken", {{"FAKE_GOVERSION", "go1.27.3"}, {"FAKE_FAIL", "1"}}, "<root>/bin:" + t.env.vars["PATH"]},
        {"none on PATH", {{"PATH", nothing.path().string()}}, "<root>/bin:" + nothing.path().string()},
        {"no PATH", {{"PATH", ""}}, "<root>/bin"},  // no empty element, which would mean the working directory
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        environment e = t.env;
        for (const auto& [name, value] : c.vars) {
            if (value.empty())
                e.unset(name);
            else
                e.set(name, value);
        }
        // The answer comes from `go env GOROOT` run through the environment: the pinned go answered it.
        EXPECT_EQ(useGo(e, t.bin.path().string(), t.place(e)), t.root());
        EXPECT_EQ(e.vars["GOROOT"], t.root());
        std::string want = c.pathAfter;
        want.replace(want.find("<root>"), 6, t.root());
        EXPECT_EQ(e.vars["PATH"], want);
    }
    EXPECT_EQ(t.server.requests, 1);
    EXPECT_EQ(t.progress.str(), "ostrel: downloading Go 1.27.3 (0 MB) into " + (t.cache / "toolchain").string() +
                                  "\nostrel: Go 1.27.3 ready in 0s\n");
}

TEST(PinnedGo, AFailedFallbackIsABuildFailureThatNamesItsCause) {
    std::string good = goArchive(standInGo);
    const std::string old = "the go on PATH is go1.20.14, older than the SDK's go 1.27.0: ";
    const std::string fix = "; " + wayOut(goToolchain());
    struct {
        const char* label;
        std::function<void(pinnedGo&)> setup;
        bool carriedDigests;  // the tool's own table, in which no digest is pinned yet
        std::string want;     // with <url>, <good> and <root> for the archive's address and digest and the install
        bool downloaded;      // the archive was installed, so it is not fetched again
    } cases[] = {
        {"no pinned digest", [&](pinnedGo& t) { t.serveGo(good); }, true,
         old + "download Go 1.27.3: no pinned SHA-256 for <url>" + fix, false},
        {"digest mismatch",
         [&](pinnedGo& t) {
             t.serveGo(good);
             t.digests[pinnedGoFile] = std::string(64, 'f');
         },
         false, old + "download Go 1.27.3: SHA-256 mismatch: got <good>, want " + std::string(64, 'f') + fix, false},
        {"not found", [&](pinnedGo& t) { t.digests[pinnedGoFile] = sha256Hex(good); }, false,
         old + "download Go 1.27.3: <url>: 404 Not Found" + fix, false},
        {"no go in the archive", [&](pinnedGo& t) { t.serveGo(testing::tarGz({{"go/README", '0', "x"}})); }, false,
         old + "Go 1.27.3: stat <root>/bin/go: no such file or directory" + fix, true},
        {"the pinned go fails", [&](pinnedGo& t) { t.serveGo(goArchive("#!/bin/sh\necho 'go: broken' >&2\nexit 1\n")); },
         false, "go env GOROOT: go: broken", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        pinnedGo t;
        c.setup(t);
        t.env.vars["FAKE_GOVERSION"] = "go1.20.14";
        auto before = t.env.vars;
        std::string want = c.want;
        for (auto [from, to] : {std::pair{std::string("<url>"), t.url()}, {std::string("<good>"), sha256Hex(good)},
                                {std::string("<root>"), t.root()}})
            if (auto at = want.find(from); at != std::string::npos) want.replace(at, from.size(), to);
        try {
            if (c.carriedDigests)
                useGo(t.env, t.bin.path().string(), t.cache.path().string());
            else
                useGo(t.env, t.bin.path().string(), t.place(t.env));
            ADD_FAILURE() << "no failure";
        } catch (const error& e) {
            ASSERT_TRUE(e.classification());
            EXPECT_EQ(e.classification()->exit, 7);
            EXPECT_EQ(e.classification()->code, "build_failed");
            EXPECT_EQ(e.message(), want);
        }
        if (c.carriedDigests) {
            EXPECT_EQ(t.server.requests, 0);
        }
        if (!c.downloaded) {
            EXPECT_FALSE(pathExists(t.root()));
            EXPECT_EQ(t.env.vars, before);  // nothing of a failed download reaches the go commands
        }
    }
}

// A go on PATH that reports an old version (FAKE_GOVERSION, go1.24.1 by default) unless GOTOOLCHAIN names Go
// 1.25 to 1.27, and hands every other call to the real go; with FAKE_SWITCH_FAILS the switch itself fails,
// with FAKE_IGNORES_SWITCH the old version is reported whatever GOTOOLCHAIN says.
struct oldGoOnPath : public ::testing::Test {
    testing::tempDir bin, cache, work;
    std::ostringstream err;
    environment env = testing::goEnvironment(cache.path().string(), err);
    std::string realGo = lookPath("go", testing::processVariables()["PATH"]);

    void SetUp() override {
        ASSERT_FALSE(realGo.empty());
        writeFileAtomic(bin / "go",
                        "#!/bin/sh\n"
                        "[ -n \"$FAKE_IGNORES_SWITCH\" ] || "
                        "case \"$GOTOOLCHAIN\" in go1.2[5-7]*)\n"
                        "  [ -n \"$FAKE_SWITCH_FAILS\" ] && { echo \"go: download $GOTOOLCHAIN: toolchain not available\" >&2; exit 1; }\n"
                        "  exec " + realGo + " \"$@\";;\nesac\n"
                        "[ \"$1\" = env ] || exec " + realGo + " \"$@\"\nshift\n"
                        "for v in \"$@\"; do case $v in GOVERSION) echo \"${FAKE_GOVERSION:-go1.24.1}\";; "
                        "GOROOT) echo /old/root;; esac; done\n",
                        fs::perms(0755));
        env.vars["PATH"] = bin.path().string() + ":" + env.vars["PATH"];
        env.vars.erase("GOTOOLCHAIN");
    }
    // What `go env GOVERSION` answers through the environment the tool now starts children with.
    std::string goVersion() {
        processSpec spec;
        spec.program = "go";
        spec.args = {"env", "GOVERSION"};
        spec.dir = work.path().string();
        spec.env = env.vars;
        spec.nullInput = true;
        spec.out = outputSink::capture();
        spec.err = outputSink::capture();
        std::string out = runProcess(spec).out;
        return out.substr(0, out.find('\n'));
    }
};

TEST_F(oldGoOnPath, AGoThatCanSwitchRunsGo1273ThroughGOTOOLCHAIN) {
    struct {
        const char* label;
        std::map<std::string, std::string> vars;
    } cases[] = {
        {"too old", {{"FAKE_GOVERSION", "go1.24.1"}}},
        {"older than the SDK's go line", {{"FAKE_GOVERSION", "go1.26.8"}}},
        {"older than the SDK's go line, GOTOOLCHAIN=local", {{"FAKE_GOVERSION", "go1.25.0"}, {"GOTOOLCHAIN", "local"}}},
        {"too new", {{"FAKE_GOVERSION", "go1.28.0"}}},
        {"the oldest that switches", {{"FAKE_GOVERSION", "go1.21.0"}}},
        {"the user asks for no switch", {{"GOTOOLCHAIN", "local"}}},
        {"the user names an unsuitable Go", {{"GOTOOLCHAIN", "go1.24.1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        environment e = env;
        for (const auto& [name, value] : c.vars) e.set(name, value);
        auto before = e.vars;
        std::string root = useGo(e, work.path().string(), (cache / "unused").string());
        EXPECT_EQ(e.vars["GOTOOLCHAIN"], "go1.27.3");
        EXPECT_THAT(readFile(fs::path(root) / "VERSION"), ::testing::StartsWith("go1.27.3\n"));
        // Nothing else changes: the go on PATH stays the one every child starts, and nothing was downloaded.
        e.vars.erase("GOTOOLCHAIN");
        before.erase("GOTOOLCHAIN");
        EXPECT_EQ(e.vars, before);
        EXPECT_FALSE(pathExists(cache / "unused"));
    }
    useGo(env, work.path().string(), (cache / "unused").string());
    EXPECT_EQ(goVersion(), "go1.27.3");
    EXPECT_EQ(err.str(), "");
}

// The go command's failures that come from the user's GOTOOLCHAIN name it as the cause (the go command's
// own words, as Go 1.26 writes them), never "no working go on PATH".
TEST(PlanGo, FailuresOfTheUsersGOTOOLCHAINNameIt) {
    const std::string download =
        "go: downloading go1.99.0 (linux/amd64)\ngo: download go1.99.0: golang.org/toolchain@v0.0.1-go1.99.0.linux-amd64: "
        "reading https://proxy.example/golang.org/toolchain/@v/v0.0.1-go1.99.0.linux-amd64.zip: 403 Forbidden\n"
        "\tserver response: This module version is not available.";
    struct {
        const char* label;
        std::string failure;
        bool pinnedInstalled;
        goPlan::source how;
        std::string why;
        bool fetched;
    } cases[] = {
        {"a release that cannot be downloaded", download, false, goPlan::source::switched,
         "your GOTOOLCHAIN asks for go1.99.0, which the go command cannot download", false},
        {"the same with the pinned Go installed", download, true, goPlan::source::pinned,
         "your GOTOOLCHAIN asks for go1.99.0, which the go command cannot download", false},
        {"a suitable release that cannot be downloaded",
         "go: download go1.27.9: golang.org/toolchain@v0.0.1-go1.27.9.linux-amd64: dial tcp: lookup proxy.example: no such host",
         false, goPlan::source::path, "", true},
        {"GOTOOLCHAIN=path", "go: cannot find \"go1.27.0\" in PATH", false, goPlan::source::pinned,
         "your GOTOOLCHAIN=path keeps the go command from switching to go1.27.0, which the module's go line needs, and "
         "no go on PATH is go1.27.0",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        goPlan plan = planGo({}, c.failure, c.pinnedInstalled);
        EXPECT_EQ(plan.failure, "");
        EXPECT_EQ(plan.how, c.how);
        EXPECT_EQ(plan.why, c.why);
        EXPECT_EQ(plan.fetched, c.fetched);
    }
}

TEST_F(oldGoOnPath, TheUsersOwnSuitableGOTOOLCHAINIsKept) {
    env.vars["GOTOOLCHAIN"] = "go1.27.3+auto";
    auto before = env.vars;
    std::string root = useGo(env, work.path().string(), (cache / "unused").string());
    EXPECT_THAT(readFile(fs::path(root) / "VERSION"), ::testing::StartsWith("go1.27.3\n"));
    EXPECT_EQ(env.vars, before);

    // When the go command cannot fetch the release the user names, that is the failure, not a root.
    env.vars["FAKE_SWITCH_FAILS"] = "1";
    env.vars["GOTOOLCHAIN"] = "go1.27.3";  // another question than the one the go env cache answered above
    try {
        useGo(env, work.path().string(), (cache / "unused").string());
        ADD_FAILURE() << "no failure";
    } catch (const error& x) {
        ASSERT_TRUE(x.classification());
        EXPECT_EQ(x.classification()->exit, 7);
        EXPECT_EQ(x.message(), "go env GOVERSION: go: download go1.27.3: toolchain not available; let the go "
                               "command reach its module proxy (GOPROXY), or unset GOTOOLCHAIN");
    }
}

TEST_F(oldGoOnPath, AFailedSwitchIsABuildFailureThatSaysWhatToDo) {
    struct {
        const char* label;
        const char* variable;
        std::string cause;
    } cases[] = {
        {"no toolchain", "FAKE_SWITCH_FAILS", "go: download go1.27.3: toolchain not available"},
        {"the switch is ignored", "FAKE_IGNORES_SWITCH", "the go command runs go1.24.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        environment e = env;
        e.set(c.variable, "1");
        auto before = e.vars;
        try {
            useGo(e, work.path().string(), (cache / "unused").string());
            ADD_FAILURE() << "no failure";
        } catch (const error& x) {
            ASSERT_TRUE(x.classification());
            EXPECT_EQ(x.classification()->exit, 7);
            EXPECT_EQ(x.classification()->code, "build_failed");
            EXPECT_EQ(x.message(), "the go on PATH is go1.24.1, older than the SDK's go 1.27.0: GOTOOLCHAIN=go1.27.3 go "
                                   "env GOVERSION: " + c.cause + "; let the go command reach its module proxy (GOPROXY), "
                                   "or put Go 1.27 on PATH");
        }
        EXPECT_EQ(e.vars, before);
        EXPECT_FALSE(pathExists(cache / "unused"));
    }
}

// With the pinned Go installed in the tool's cache already, an old go is not switched: the switch would
// need the module proxy, and the pinned Go is the same release.
TEST_F(oldGoOnPath, APinnedGoInTheCacheIsUsedWithoutTheNetwork) {
    environment e = env;
    e.set("GOTOOLCHAIN", "go1.27.3");
    std::string pinnedRoot = goRootFor(e, work.path().string());
    makeDirectories(cache / "toolchain");
    fs::create_directory_symlink(pinnedRoot, cache / "toolchain" / "go-1.27.3");
    env.set("FAKE_SWITCH_FAILS", "1");  // the proxy is out of reach
    std::string root = useGo(env, work.path().string(), cache.path().string());
    EXPECT_THAT(readFile(fs::path(root) / "VERSION"), ::testing::StartsWith("go1.27.3\n"));
    EXPECT_EQ(env.vars.count("GOTOOLCHAIN"), 0u);
    EXPECT_EQ(goVersion(), "go1.27.3");
    EXPECT_EQ(err.str(), "");
}

}  // namespace
}  // namespace ostrel::module
