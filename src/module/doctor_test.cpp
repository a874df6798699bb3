/*
 * Checks the doctor's report on a simulated machine. Each test builds a temporary home whose PATH
 * holds only shell scripts that answer like go, tinygo and wasm-opt, runs diagnose, and compares
 * each check's status, detail and fix, the rendered text and JSON, and the exit code. Every run
 * must also leave no trace: the local file server sees no request and no cache or SDK directory
 * appears. The last test runs the real go command and checks that the Go the report names is the
 * Go that useGo picks, so the two verdicts cannot drift apart.
 */
#include "module/doctor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/carried.h"
#include "base/constants.h"
#include "base/files.h"
#include "base/testing/temp_dir.h"
#include "module/frontend.h"
#include "module/testing/file_server.h"
#include "module/testing/go_env.h"
#include "module/toolchain.h"
#include "module/workspace.h"

namespace ostrel::module {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Built from hostProcessor so the keys a case puts in its digest table are the archive names
// diagnose reports for the machine running the test.
const std::string tinygoFile = "tinygo0.42.0.linux-" + hostProcessor() + ".tar.gz";
const std::string goFile = "go1.27.3.linux-" + hostProcessor() + ".tar.gz";

// A machine of stand-ins: only bin/ is on PATH, the caches and settings are the test's own, and the
// pinned downloads are checked against the test's digest table.
struct machine {
    // Every path the doctor could touch lies under this directory, so a pathExists check on it
    // catches any write.
    testing::tempDir home;
    // Every download base points at this server, so a request count of zero shows that nothing was
    // fetched.
    testing::fileServer server;
    environment env;
    // Empty unless a case fills it, so with no other source every pinned download reports that it
    // has no digest.
    digestTable digests;

    // PATH holds only home/bin, so no tool installed on the host leaks into a result, and the
    // cache resolves to home/cache/ostrel, as cache() repeats.
    machine() {
        makeDirectories(home / "bin");
        env.vars["HOME"] = home.path().string();
        env.vars["XDG_CACHE_HOME"] = (home / "cache").string();
        env.vars["XDG_CONFIG_HOME"] = (home / "config").string();
        env.vars["PATH"] = (home / "bin").string();
        env.cwd = home.path().string();
        env.platform = "linux";
        env.defaultAddress = "https://service.example";
        env.goDownloadBase = server.address() + "/dl";
        env.tinygoDownloadBase = server.address() + "/tinygo";
        env.binaryenDownloadBase = server.address() + "/binaryen";
    }
    void script(const std::string& name, const std::string& body) {
        // Written with mode 0755 so that the doctor can find and run it on PATH.
        writeFileAtomic(home / "bin" / name, "#!/bin/sh\n" + body, fs::perms(0755));
    }
    // A go that answers `go env GOVERSION GOROOT GOMODCACHE` as the given version, and records whether it
    // was asked with GOTOOLCHAIN=local.
    // As the go command, it answers a GOTOOLCHAIN naming another release by fetching it, which the doctor's
    // probe (no module proxy) turns into "toolchain not available", and refuses an invalid GOTOOLCHAIN.
    void go(const std::string& version) {
        // Each call appends its GOTOOLCHAIN value as one line to go.log, and any first argument
        // other than env exits 2. The empty value, local, auto, path, the given version and that
        // version with a +suffix answer normally. Any other go1.* value fails as an unavailable
        // download, with ${GOTOOLCHAIN%%+*} cutting the value at its first '+'. Anything else is
        // refused as invalid. A normal answer is three lines: the version, /go/root and the
        // modcache under home.
        script("go", "echo \"$GOTOOLCHAIN\" >> " + (home / "go.log").string() + "\n[ \"$1\" = env ] || exit 2\n" +
                         "case \"$GOTOOLCHAIN\" in\n"
                         "  \"\"|local|auto|path|" + version + "|" + version + "+*) ;;\n"
                         "  go1.*) echo \"go: download ${GOTOOLCHAIN%%+*} for linux/amd64: toolchain not available\" >&2; exit 1;;\n"
                         "  *) echo \"go: invalid GOTOOLCHAIN \\\"$GOTOOLCHAIN\\\"\" >&2; exit 1;;\n"
                         "esac\n"
                         "echo " + version + "\necho /go/root\necho " + (home / "modcache").string() + "\n");
    }
    // go1.27.1 is newer than the SDK's go 1.27.0 and older than Go 1.28, so the go on PATH is used
    // without a switch; the tinygo and wasm-opt answers match the releases ostrel is made for.
    void allTools() {
        go("go1.27.1");
        script("tinygo", "echo 'tinygo version 0.42.0 linux/amd64'\n");
        script("wasm-opt", "echo 'wasm-opt version 133 (version_133)'\n");
    }
    std::string cache() { return (home / "cache/ostrel").string(); }
    doctorReport run(bool online = false, const std::string& address = {}) {
        return diagnose(env, doctorRequest{address, "", "", online}, digests);
    }
};

// Throws when no check has the name, which lets a test show that a check is absent, such as the
// service check without --online.
const doctorCheck& find(const doctorReport& r, const std::string& name) {
    for (const auto& c : r.checks)
        if (c.name == name) return c;
    throw errorf("no check {}", name);
}

TEST(Doctor, AMachineWithEverythingOnPathIsReady) {
    machine m;
    m.allTools();
    // The token is set only so the test can show that its value never reaches the text or the
    // JSON.
    m.env.vars["OSTREL_TOKEN"] = "secret-token-123";
    cli::result r = doctorResult(m.run());
    std::string sdk = sdkDirectory(m.cache() + "/sdk", cliVersion, carriedUnder("sdk/"));
    std::string front = fs::path(frontEndPath(m.cache(), "go1.27.1", carriedUnder("gofront/"))).parent_path().string();
    std::string bin = (m.home / "bin").string();
    // Each line pads the status to 14 columns, then gives the name, the detail and, when the fix
    // is not empty, ". Fix: " and the fix; the closing line is the verdict.
    EXPECT_EQ(r.text,
              "ok            ostrel: version " + std::string(cliVersion) + ", module ABI level 16\n"
              "ok            cache: " + m.cache() + " (made by the first module command)\n"
              "ok            go on PATH: " + bin + "/go, go1.27.1\n"
              "ok            Go: go1.27.1, the go on PATH\n"
              "ok            TinyGo: " + bin + "/tinygo, on PATH, tinygo version 0.42.0 linux/amd64\n"
              "ok            wasm-opt: " + bin + "/wasm-opt, on PATH, wasm-opt version 133 (version_133)\n"
              "will unpack   SDK: into " + sdk + " by the first module command\n"
              "will build    front end: with go1.27.1 by the first module command, into " + front + "\n"
              "missing       settings: address https://service.example, environment staging, no project selected (no ostrel.json). Fix: select one with ostrel project use "
              "<name or id>\n"
              "ok            sign-in: signed in with OSTREL_TOKEN\n"
              "ready: module test and module build can run");
    // The settings check is missing, yet the exit code is 0, because that check does not block the
    // module commands.
    EXPECT_EQ(r.exitCode, 0);
    // The go on PATH is asked as it is: no toolchain switch, so nothing is fetched.
    // then where a module command asks it, with the user's own GOTOOLCHAIN (none here).
    EXPECT_EQ(readFile(m.home / "go.log"), "local\n\n");
    // The SDK and the front end are only announced as "will unpack" and "will build", so the cache
    // directory must not exist after the run.
    EXPECT_FALSE(pathExists(m.home / "cache"));  // nothing written
    EXPECT_EQ(m.server.requests, 0);

    ASSERT_TRUE(r.value);
    std::string encoded = json::encode(*r.value);
    // The JSON puts ready first, then the checks in report order.
    EXPECT_THAT(encoded, ::testing::StartsWith("{\"ready\":true,\"checks\":[{\"name\":\"ostrel\",\"status\":\"ok\","));
    EXPECT_THAT(encoded, HasSubstr("{\"name\":\"settings\",\"status\":\"missing\",\"detail\":\"address "));
    EXPECT_THAT(r.text + encoded, Not(HasSubstr("secret-token-123")));
}

TEST(Doctor, SaysWhichGoTinyGoAndWasmOptWouldBeUsedAndHowToMendWhatIsMissing) {
    // The fix texts come from wayOut for each toolchain, so the table does not repeat their
    // wording.
    const std::string fixGo = wayOut(goToolchain()), fixTinyGo = wayOut(tinygoToolchain()),
                      fixWasmOpt = wayOut(binaryenToolchain());
    struct {
        const char* label;
        std::function<void(machine&)> setup;
        std::string check, status, detail, fix;  // <url>, <cache> and <bin> stand for the test's own
        bool ready;
    } cases[] = {
        {"a go that switches", [](machine& m) { m.go("go1.24.1"); }, "Go", "will download",
         "go1.27.3 through GOTOOLCHAIN=go1.27.3, as the go on PATH is go1.24.1, older than the SDK's go 1.27.0 (the go command fetches it through its "
         "module proxy and checks it)", "", true},
        {"a go that switched before",
         [](machine& m) {
             // go1.28.0 is not on the Go 1.27 line, so the doctor switches to the pinned go1.27.3.
             // The toolchain module directory already in the modcache makes the status ok instead
             // of "will download".
             m.go("go1.28.0");
             makeDirectories(m.home / ("modcache/golang.org/toolchain@v0.0.1-go1.27.3.linux-" + hostProcessor()));
         },
         "Go", "ok", "go1.27.3 through GOTOOLCHAIN=go1.27.3, as the go on PATH is go1.28.0, not Go 1.27", "", true},
        {"the user's own GOTOOLCHAIN",
         [](machine& m) {
             m.go("go1.26.8");
             // The fake go treats this value as a fetch, so the report names the user's own value
             // with "will download" instead of the pinned release.
             m.env.vars["GOTOOLCHAIN"] = "go1.27.1+auto";
         },
         "Go", "will download",
         "go1.27.1 through your GOTOOLCHAIN=go1.27.1+auto (the go command fetches it through its module proxy and "
         "checks it)", "", true},
        {"a go older than the SDK's go line, GOTOOLCHAIN=local",
         [](machine& m) {
             m.go("go1.26.8");
             // Even with local, a go older than the SDK's line still leads to the pinned release
             // through GOTOOLCHAIN.
             m.env.vars["GOTOOLCHAIN"] = "local";
         },
         "Go", "will download",
         "go1.27.3 through GOTOOLCHAIN=go1.27.3, as the go on PATH is go1.26.8, older than the SDK's go 1.27.0 (the go command fetches it through its "
         "module proxy and checks it)", "", true},
        {"a go that would switch, the pinned one installed",
         [](machine& m) {
             m.go("go1.26.8");
             // A pinned Go already unpacked in the cache is reported ok before any switch through
             // the go on PATH is considered.
             makeDirectories(m.home / "cache/ostrel/toolchain/go-1.27.3/bin");
             writeFileAtomic(m.home / "cache/ostrel/toolchain/go-1.27.3/bin/go", "", fs::perms(0755));
         },
         "Go", "ok", "Go 1.27.3, downloaded before, <cache>/toolchain/go-1.27.3/bin/go", "", true},
        {"a go too old to switch, nothing pinned", [](machine& m) { m.go("go1.20.14"); }, "Go", "missing",
         "the go on PATH is go1.20.14, older than the SDK's go 1.27.0, and no pinned SHA-256 for " + goFile +
             " to download it with", fixGo, false},
        {"no go, the pinned one downloadable", [](machine& m) { m.digests[goFile] = std::string(64, 'a'); }, "Go",
         "will download",
         "no go on PATH: Go 1.27.3 from <url>/dl/" + goFile + ", checked against its pinned SHA-256, into <cache>/toolchain",
         "", true},
        {"no go, the pinned one installed",
         [](machine& m) {
             makeDirectories(m.home / "cache/ostrel/toolchain/go-1.27.3/bin");
             writeFileAtomic(m.home / "cache/ostrel/toolchain/go-1.27.3/bin/go", "", fs::perms(0755));
         },
         "Go", "ok", "Go 1.27.3, downloaded before, <cache>/toolchain/go-1.27.3/bin/go", "", true},
        {"a broken go", [](machine& m) { m.script("go", "exit 1\n"); }, "go on PATH", "failed",
         "<bin>/go, but go env fails", "", false},
        {"no tinygo, nothing pinned", [](machine& m) { m.go("go1.26.8"); }, "TinyGo", "missing",
         "no tinygo on PATH, and no pinned SHA-256 for " + tinygoFile + " to download it with", fixTinyGo, false},
        {"no tinygo, downloadable",
         [](machine& m) {
             m.go("go1.26.8");
             m.digests[tinygoFile] = std::string(64, 'b');
         },
         "TinyGo", "will download",
         "no tinygo on PATH: TinyGo 0.42.0 from <url>/tinygo/v0.42.0/" + tinygoFile +
             ", checked against its pinned SHA-256, into <cache>/toolchain",
         "", false /* wasm-opt is still missing */},
        {"OSTREL_TINYGO names nothing",
         [](machine& m) {
             m.allTools();
             m.env.vars["OSTREL_TINYGO"] = "/nope/tinygo";
         },
         "TinyGo", "missing", "OSTREL_TINYGO=/nope/tinygo: stat /nope/tinygo: no such file or directory",
         "set OSTREL_TINYGO to an installed tinygo, or unset it", false},
        {"an invalid GOTOOLCHAIN",
         [](machine& m) {
             m.allTools();
             m.env.vars["GOTOOLCHAIN"] = "garbage";
         },
         "Go", "failed",
         "go env GOVERSION: go: invalid GOTOOLCHAIN \"garbage\"; unset GOTOOLCHAIN, or set it to local, auto, path or "
         "a Go release such as go1.27.3",
         "", false},
        {"the cache directory is a file",
         [](machine& m) {
             m.allTools();
             // A plain file where the cache root should be makes the cache check fail and the
             // machine unready.
             writeFileAtomic(m.home / "cache", "not a directory\n");
         },
         "cache", "failed", "<cache>: <home>/cache is not a directory",
         "remove or mend it, or set XDG_CACHE_HOME to another absolute directory", false},
        {"a tinygo that crashes",
         [](machine& m) {
             m.allTools();
             // The script kills itself with SIGSEGV, so tinygo version fails and the check is
             // failed, with the TinyGo fix.
             m.script("tinygo", "kill -SEGV $$\n");
         },
         "TinyGo", "failed", "<bin>/tinygo, on PATH, does not run (tinygo version fails)", fixTinyGo, false},
        // The build takes what it finds whatever its release: a warning, which leaves the module commands ready.
        {"a tinygo of another version",
         [](machine& m) {
             m.allTools();
             m.script("tinygo", "echo 'tinygo version 0.30.0 linux/amd64'\n");
         },
         "TinyGo", "warning",
         "<bin>/tinygo, on PATH, tinygo version 0.30.0 linux/amd64, which module build uses, but ostrel is made for "
         "TinyGo 0.42.0",
         fixTinyGo, true},
        {"the distribution's older wasm-opt",
         [](machine& m) {
             m.allTools();
             m.script("wasm-opt", "echo 'wasm-opt version 108'\n");
         },
         "wasm-opt", "warning",
         "<bin>/wasm-opt, on PATH, wasm-opt version 108, which module build uses, but ostrel is made for binaryen "
         "version_133",
         fixWasmOpt, true},
        {"no cache directory",
         [](machine& m) {
             m.allTools();
             // A relative XDG_CACHE_HOME is rejected outright, and the check reports it as
             // missing, not failed.
             m.env.vars["XDG_CACHE_HOME"] = "cache";
         },
         "cache", "missing", "path in $XDG_CACHE_HOME is relative", "set XDG_CACHE_HOME to an absolute directory, or HOME",
         false},
        {"WASMOPT names the tool",
         [](machine& m) {
             m.allTools();
             // Moving the binary off PATH leaves WASMOPT as the only way to find it.
             fs::rename(m.home / "bin/wasm-opt", m.home / "my-wasm-opt");
             m.env.vars["WASMOPT"] = (m.home / "my-wasm-opt").string();
         },
         "wasm-opt", "ok", "<home>/my-wasm-opt, from WASMOPT, wasm-opt version 133 (version_133)", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        machine m;
        // Cases whose label does not name tinygo and that do not check wasm-opt get working tinygo
        // and wasm-opt scripts, so only the tool under test can make the machine unready. Setup
        // runs after this and may overwrite them.
        if (std::string(c.label).find("tinygo") == std::string::npos && c.check != "wasm-opt") {
            m.script("tinygo", "echo tinygo version 0.42.0\n");
            m.script("wasm-opt", "echo wasm-opt version 133\n");
        }
        c.setup(m);
        doctorReport r = m.run();
        std::string detail = c.detail;
        // Only the first occurrence of each placeholder is replaced, which is enough because no
        // expected detail uses one twice.
        for (auto [from, to] : {std::pair{std::string("<url>"), m.server.address()}, {std::string("<cache>"), m.cache()},
                                {std::string("<bin>"), (m.home / "bin").string()},
                                {std::string("<home>"), m.home.path().string()}})
            if (auto at = detail.find(from); at != std::string::npos) detail.replace(at, from.size(), to);
        const doctorCheck& got = find(r, c.check);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.detail, detail);
        EXPECT_EQ(got.fix, c.fix);
        EXPECT_EQ(r.ready(), c.ready);
        cli::result printed = doctorResult(r);
        EXPECT_EQ(printed.exitCode, c.ready ? 0 : 1);
        // The closing line says that module test is blocked too only when a blocking check other
        // than TinyGo or wasm-opt is missing or failed; those two block only the default build.
        if (!c.ready) {
            bool testBlocked = false;
            for (const auto& other : r.checks)
                if (other.blocks && (other.status == "missing" || other.status == "failed") && other.name != "TinyGo" &&
                    other.name != "wasm-opt")
                    testBlocked = true;
            EXPECT_THAT(printed.text, HasSubstr(testBlocked
                                                    ? "\nnot ready: module test and module build cannot run without "
                                                    : "\nnot ready: the default module build cannot run without "));
        }
        // This holds for every case, including those that report "will download" or "will unpack".
        EXPECT_EQ(m.server.requests, 0);
        EXPECT_FALSE(pathExists(m.home / "cache/ostrel/sdk"));
    }
}

TEST(Doctor, OnlineAsksTheServiceWhetherItAnswers) {
    machine m;
    m.allTools();
    // Any JSON body with a 200 answer counts as the service answering.
    m.server.serve("/content/v1/operator", "{}");
    // Without online there is no service check at all, and no request is sent.
    EXPECT_THROW(find(m.run(false, m.server.address()), "service"), error);  // only when asked
    EXPECT_EQ(m.server.requests, 0);

    doctorCheck answered = find(m.run(true, m.server.address()), "service");
    EXPECT_EQ(answered.status, "ok");
    EXPECT_EQ(answered.detail, m.server.address() + " answers (200 OK)");
    m.env.vars["OSTREL_TOKEN"] = "secret-token-123";
    answered = find(m.run(true, m.server.address()), "service");
    // With OSTREL_TOKEN set, the same 200 answer is reported as accepting the token.
    EXPECT_EQ(answered.detail, m.server.address() + " answers and accepts the token (200 OK)");

    // A page of some other server (a captive portal, a proxy's sign-in) is not the service's answer.
    m.server.serve("/content/v1/operator", "<!doctype html><html><body>Sign in to the hotel wifi</body></html>");
    doctorCheck page = find(m.run(true, m.server.address()), "service");
    EXPECT_EQ(page.status, "failed");
    // A 200 answer whose body is not JSON fails the check.
    EXPECT_EQ(page.detail, m.server.address() + " answers (200 OK), but not as the service: the answer is not JSON");

    // With the path no longer served, the server answers 404, which the check reports as failed
    // with the status text.
    m.server.files.erase("/content/v1/operator");
    doctorCheck lost = find(m.run(true, m.server.address()), "service");
    EXPECT_EQ(lost.status, "failed");
    EXPECT_EQ(lost.detail, m.server.address() + " answers 404 Not Found");

    // Nothing listens on port 1 of the loopback address, so the connection fails and the detail
    // starts with "reach host:port: ".
    doctorReport down = m.run(true, "http://127.0.0.1:1");
    EXPECT_EQ(find(down, "service").status, "failed");
    EXPECT_THAT(find(down, "service").detail, ::testing::StartsWith("reach 127.0.0.1:1: "));
    EXPECT_TRUE(down.ready());  // the module commands do not need the service
}

// doctor's verdict on the Go is what the module commands do: for every setting of GOTOOLCHAIN, with the
// machine's real go and a go.env of GOTOOLCHAIN=local as distributions ship it, the Go doctor names is the
// Go useGo chooses in a module directory, and where doctor finds none, useGo fails.
TEST(Doctor, NamesTheGoTheModuleCommandsRun) {
    testing::tempDir home;
    std::ostringstream err;
    // Uses the machine's real go command, with its caches under home/cache. GOTOOLCHAIN is removed
    // so that each setting below is the only one in force.
    environment base = testing::goEnvironment((home / "cache").string(), err);
    base.vars.erase("GOTOOLCHAIN");
    writeFileAtomic(home / "go.env", "GOTOOLCHAIN=local\n");
    // GOENV points go at this file, so an unset GOTOOLCHAIN falls back to local there.
    base.vars["GOENV"] = (home / "go.env").string();
    fs::path dir = home / "module";
    makeDirectories(dir);
    // A module directory that requires the SDK's go version, with a go.work and a manifest, for
    // useGo to resolve the Go in.
    writeFileAtomic(dir / "go.mod", "module probe\n\ngo " + sdkGoVersion() + "\n");
    writeFileAtomic(dir / "go.work", "go " + sdkGoVersion() + "\n\nuse .\n");
    writeFileAtomic(dir / "manifest.json", "{}\n");
    base.cwd = dir.string();
    // With no digests nothing pinned can be downloaded, so where only a pinned download would
    // help, both the doctor and useGo must fail.
    digestTable none;
    // The settings cover unset, each keyword, the pinned release with and without +auto, an older
    // release and an invalid value.
    for (const char* setting : {"", "local", "auto", "go1.27.3", "go1.27.3+auto", "go1.26.8", "path", "garbage"}) {
        SCOPED_TRACE(std::string("GOTOOLCHAIN=") + setting);
        environment env = base;
        if (*setting) env.vars["GOTOOLCHAIN"] = setting;
        // doctor writes nothing: not even the go command's telemetry counters in the configuration directory.
        fs::path config = home / ("config-" + std::string(setting));
        // A separate configuration directory for each setting, so a write by that one run shows
        // up.
        env.vars["XDG_CONFIG_HOME"] = config.string();
        // Earlier useGo calls may already have made the cache, so the check compares against its
        // state before this run.
        bool cacheBefore = pathExists(home / "cache");
        const doctorCheck go = find(diagnose(env, doctorRequest{}, none), "Go");
        EXPECT_FALSE(pathExists(config));
        EXPECT_EQ(pathExists(home / "cache"), cacheBefore);

        std::string chosen;
        std::ostream quiet(nullptr);
        // The stream has no buffer, so its progress output is dropped.
        toolchain place(env, (home / "cache/ostrel/toolchain").string(), quiet, none);
        try {
            // The first line of VERSION in the chosen Go root is the release name, such as
            // go1.27.3.
            chosen = readFile(fs::path(useGo(env, dir.string(), place)) / "VERSION");
            chosen = chosen.substr(0, chosen.find('\n'));
        } catch (const error& e) {
            // When useGo fails, the doctor must have reported the Go as missing or failed.
            EXPECT_TRUE(go.status == "missing" || go.status == "failed") << go.status << ": " << go.detail << "\nuseGo: "
                                                                        << e.message();
            continue;
        }
        EXPECT_TRUE(go.status == "ok" || go.status == "will download") << go.status << ": " << go.detail;
        // The detail must start with the release useGo chose, followed by a comma or a space, as
        // in "go1.27.1, the go on PATH" or "go1.27.3 through ...".
        EXPECT_THAT(go.detail, ::testing::AnyOf(::testing::StartsWith(chosen + ","), ::testing::StartsWith(chosen + " ")))
            << "useGo chose " << chosen;
    }
}

}  // namespace
}  // namespace ostrel::module
