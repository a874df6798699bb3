/*
 * Tests the toolchain code against a local file server. The fixture gives each test a temporary
 * home with an empty PATH, points the three download bases at the server and uses its own digest
 * table, so serveTinygo both serves an archive and pins its digest. The cases cover URL forms and
 * the digest table, one download and its reuse, redirects and chunked answers, failures that must
 * leave the directory empty, the order of choices in find and locate, the TinyGo process spec, and
 * eight forked processes racing to install.
 */
#include "module/toolchain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/digest.h"
#include "base/failure.h"
#include "base/files.h"
#include "base/testing/temp_dir.h"
#include "module/testing/archives.h"
#include "module/testing/file_server.h"
#include "service/client.h"

namespace ostrel::module {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

unsigned permissions(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Only the permission bits; a failed stat leaves st zeroed, so the result is 0.
    return st.st_mode & 0777;
}

// Built with hostProcessor, so it matches the URL pinnedArchive forms on the machine running the
// tests, with the platform fixed to linux by the fixture.
const std::string tinygoPath = "/tinygo/v0.42.0/tinygo0.42.0.linux-" + hostProcessor() + ".tar.gz";
const std::string tinygoFile = "tinygo0.42.0.linux-" + hostProcessor() + ".tar.gz";

std::string tinygoArchive(const std::string& version = "0.42.0") {
    // A directory entry, an executable script that prints the version, and a 100000-byte file of
    // one repeated byte.
    return testing::tarGz({{"tinygo/", '5', "", "", 0755},
                           {"tinygo/bin/tinygo", '0', "#!/bin/sh\necho tinygo " + version + "\n", "", 0755},
                           {"tinygo/lib/data", '0', std::string(100000, 'd')}});
}

struct fixture {
    ostrel::testing::tempDir home;
    testing::fileServer server;
    std::ostringstream err;
    environment env;
    std::string dir;
    digestTable digests;

    fixture() {
        // PATH is an existing empty directory, so no real tool is found, and cwd is home, so
        // relative override values resolve under it.
        fs::create_directories(home / "empty-path");
        env.vars["HOME"] = home.path().string();
        env.vars["PATH"] = (home / "empty-path").string();
        env.cwd = home.path().string();
        env.platform = "linux";
        env.err = &err;
        env.goDownloadBase = server.address() + "/dl";
        env.tinygoDownloadBase = server.address() + "/tinygo";
        env.binaryenDownloadBase = server.address() + "/binaryen";
        dir = (home / ".cache/ostrel/toolchain").string();
    }
    toolchain place() { return toolchain(env, dir, err, digests); }
    // Serves the bytes and pins their real digest, so the download passes unless a test changes
    // the digest afterwards.
    void serveTinygo(const std::string& bytes) {
        server.serve(tinygoPath, bytes);
        digests[tinygoFile] = sha256Hex(bytes);
    }
    std::vector<std::string> installed() {
        std::vector<std::string> out;
        // A missing directory gives an empty list instead of an iterator error; sorting makes the
        // result independent of directory order.
        if (fs::exists(dir))
            for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // Returns the message of an `error` that f throws, or "" when f returns normally; other
    // exception types pass through and fail the test.
    std::string failure(const std::function<void()>& f) {
        try {
            f();
        } catch (const error& e) {
            return e.message();
        }
        return "";
    }
};

TEST(PinnedArchive, NamesEveryArchiveOnItsHostWithItsDigest) {
    environment env;
    env.goDownloadBase = "https://go.example/dl";
    // The trailing slash checks that no double slash appears in the URL.
    env.tinygoDownloadBase = "https://gh.example/tinygo-org/tinygo/releases/download/";
    env.binaryenDownloadBase = "https://gh.example/WebAssembly/binaryen/releases/download";
    struct {
        const descriptor& d;
        std::string os, arch, url;
    } cases[] = {
        {goToolchain(), "linux", "amd64", "https://go.example/dl/go1.27.3.linux-amd64.tar.gz"},
        {goToolchain(), "windows", "amd64", "https://go.example/dl/go1.27.3.windows-amd64.zip"},
        {tinygoToolchain(), "darwin", "arm64",
         "https://gh.example/tinygo-org/tinygo/releases/download/v0.42.0/tinygo0.42.0.darwin-arm64.tar.gz"},
        {tinygoToolchain(), "windows", "amd64",
         "https://gh.example/tinygo-org/tinygo/releases/download/v0.42.0/tinygo0.42.0.windows-amd64.zip"},
        {binaryenToolchain(), "linux", "arm64",
         "https://gh.example/WebAssembly/binaryen/releases/download/version_133/binaryen-version_133-aarch64-linux.tar.gz"},
        {binaryenToolchain(), "windows", "amd64",
         "https://gh.example/WebAssembly/binaryen/releases/download/version_133/binaryen-version_133-x86_64-windows.tar.gz"},
    };
    for (const auto& c : cases) EXPECT_EQ(pinnedArchive(env, c.d, c.os, c.arch).url, c.url);

    // The table holds exactly the fifteen files, each with no digest or a well-formed one.
    std::set<std::string> names;
    // Forms all fifteen URLs from three descriptors and five platforms, so comparing with the
    // table catches both missing and extra names.
    for (const descriptor* d : {&goToolchain(), &tinygoToolchain(), &binaryenToolchain()})
        for (auto [os, arch] : {std::pair{"darwin", "amd64"}, {"darwin", "arm64"}, {"linux", "amd64"}, {"linux", "arm64"},
                                {"windows", "amd64"}}) {
            std::string url = pinnedArchive(env, *d, os, arch).url;
            names.insert(url.substr(url.rfind('/') + 1));
        }
    std::set<std::string> pinned;
    for (const auto& [name, digest] : pinnedDigests()) {
        pinned.insert(name);
        // A digest is either unset or exactly 64 lower-case hex digits.
        EXPECT_TRUE(digest.empty() || (digest.size() == 64 && digest.find_first_not_of("0123456789abcdef") == std::string::npos))
            << name;
    }
    EXPECT_EQ(pinned, names);

    digestTable injected{{"go1.27.3.linux-amd64.tar.gz", std::string(64, 'a')}};
    EXPECT_EQ(pinnedArchive(env, goToolchain(), "linux", "amd64", injected).sha256, std::string(64, 'a'));
    // A table with an entry for another file gives no digest for this one.
    EXPECT_EQ(pinnedArchive(env, goToolchain(), "linux", "arm64", injected).sha256, "");

    try {
        // windows/arm64 is not among the platforms, so this must throw.
        pinnedArchive(env, tinygoToolchain(), "windows", "arm64");
        FAIL();
    } catch (const error& e) {
        EXPECT_EQ(e.message(),
                  "ostrel downloads no TinyGo for windows/arm64; set OSTREL_TINYGO to tinygo 0.42.0 and WASMOPT to "
                  "wasm-opt of binaryen version_133, put go 1.25 to 1.27 on PATH, or build with --compiler go");
    }
}

TEST(Toolchain, DownloadsOnceIntoTheCacheAndSaysSo) {
    fixture f;
    f.serveTinygo(tinygoArchive());
    int calls = 0;
    auto start = std::chrono::system_clock::now();
    // Each call to now advances the clock 63 seconds from the start, so two readings 63 seconds
    // apart give "1m3s".
    f.env.now = [&] { return start + std::chrono::seconds(63 * calls++); };
    toolchain place = f.place();
    std::string exe = place.path(tinygoToolchain());
    EXPECT_EQ(exe, f.dir + "/tinygo-0.42.0/bin/tinygo");
    EXPECT_EQ(permissions(exe), 0755u);
    EXPECT_EQ(f.err.str(), "ostrel: downloading TinyGo 0.42.0 (0 MB) into " + f.dir + "\n" +
                               "ostrel: TinyGo 0.42.0 ready in 1m3s\n");
    EXPECT_THAT(f.installed(), ElementsAre("tinygo-0.42.0"));  // the temporary directory is gone
    // Installed once, never downloaded or checked again.
    f.digests[tinygoFile] = std::string(64, '0');
    EXPECT_EQ(place.path(tinygoToolchain()), exe);
    EXPECT_EQ(f.server.requests, 1);
}

TEST(Toolchain, FollowsRedirectsAndLeavesOutAnUnknownSize) {
    fixture f;
    f.serveTinygo(tinygoArchive());
    std::string bytes = f.server.files[tinygoPath];
    f.server.files.erase(tinygoPath);
    f.server.serve("/objects/store", bytes);
    // The archive is reachable only through the redirect, and a chunked answer carries no length,
    // so the progress line has no size.
    f.server.redirects[tinygoPath] = f.server.address() + "/objects/store";
    f.server.chunked = true;
    EXPECT_EQ(f.place().path(tinygoToolchain()), f.dir + "/tinygo-0.42.0/bin/tinygo");
    EXPECT_THAT(f.err.str(), ::testing::StartsWith("ostrel: downloading TinyGo 0.42.0 into " + f.dir + "\n"));
}

TEST(Toolchain, AFailedDownloadLeavesNothingInstalled) {
    std::string good = tinygoArchive();
    // "<server>" and "<dir>" are replaced per case, since each case gets its own fixture with its
    // own server and home.
    std::string url = "<server>" + tinygoPath;
    const std::string fix = "; install TinyGo 0.42.0 and put it on PATH or set OSTREL_TINYGO to it, or build with --compiler go";
    struct {
        std::string label;
        std::function<void(fixture&)> setup;
        std::string want;  // with <server> for the server's address
    } cases[] = {
        {"wrong digest",
         [&](fixture& f) {
             f.serveTinygo(good);
             f.digests[tinygoFile] = std::string(64, 'f');
         },
         "download TinyGo 0.42.0: SHA-256 mismatch: got " + sha256Hex(good) + ", want " + std::string(64, 'f') + fix},
        {"not found", [&](fixture& f) { f.digests[tinygoFile] = sha256Hex(good); },
         "download TinyGo 0.42.0: " + url + ": 404 Not Found" + fix},
        {"no digest", [&](fixture& f) { f.server.serve(tinygoPath, good); },
         "download TinyGo 0.42.0: no pinned SHA-256 for " + url + fix},
        {"hostile archive",
         [&](fixture& f) { f.serveTinygo(testing::tarGz({{"tinygo/bin/tinygo", '0', "x"}, {"tinygo/../../evil", '0', "x"}})); },
         std::string("download TinyGo 0.42.0: archive entry \"tinygo/../../evil\" leaves its directory") + fix},
        {"link out",
         [&](fixture& f) { f.serveTinygo(testing::tarGz({{"tinygo/bin/tinygo", '2', "", "/bin/sh"}})); },
         std::string("download TinyGo 0.42.0: extract tinygo/bin/tinygo: archive link \"bin/tinygo\" to \"/bin/sh\" leaves its directory") + fix},
        {"no executable", [&](fixture& f) { f.serveTinygo(testing::tarGz({{"tinygo/README", '0', "x"}})); },
         std::string("TinyGo 0.42.0: stat <dir>/tinygo-0.42.0/bin/tinygo: no such file or directory") + fix},
    };
    for (const auto& c : cases) {
        fixture f;
        c.setup(f);
        std::string want = c.want;
        for (auto [from, to] : {std::pair{std::string("<server>"), f.server.address()}, {std::string("<dir>"), f.dir}})
            if (auto at = want.find(from); at != std::string::npos) want.replace(at, from.size(), to);
        EXPECT_EQ(f.failure([&] { f.place().path(tinygoToolchain()); }), want) << c.label;
        // This case unpacks a tree without the executable, so the directory is not empty.
        if (c.label != "no executable") {
            EXPECT_THAT(f.installed(), IsEmpty()) << c.label;
        }
    }

    fixture f;  // nobody answers
    // A connection failure goes through the same prefix and way out as an HTTP error.
    f.env.tinygoDownloadBase = "http://127.0.0.1:1/tinygo";
    f.digests[tinygoFile] = sha256Hex(good);
    std::string offline = f.failure([&] { f.place().path(tinygoToolchain()); });
    EXPECT_THAT(offline, ::testing::StartsWith("download TinyGo 0.42.0: reach 127.0.0.1:1: "));
    EXPECT_THAT(offline, ::testing::EndsWith(fix));
    EXPECT_THAT(f.installed(), IsEmpty());
}

TEST(Toolchain, EveryToolchainNamesItsWayOut) {
    fixture f;  // nothing on PATH, nothing installed, no digest pinned
    struct {
        const descriptor& d;
        std::string want;
    } cases[] = {
        {goToolchain(), "put Go 1.27 on PATH, or Go 1.21 or newer, which fetches Go 1.27.3 itself"},
        {tinygoToolchain(), "install TinyGo 0.42.0 and put it on PATH or set OSTREL_TINYGO to it, or build with --compiler go"},
        {binaryenToolchain(),
         "install wasm-opt of binaryen version_133 and put it on PATH or set WASMOPT to it, or build with --compiler go"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wayOut(c.d), c.want);
        // No digest is pinned in the fixture, so every path() fails before sending a request, yet
        // each message still ends with its way out.
        EXPECT_THAT(f.failure([&] { f.place().path(c.d); }), ::testing::EndsWith("; " + c.want)) << c.d.name;
    }
    EXPECT_EQ(f.server.requests, 0);
}

TEST(Toolchain, InstallsAZipArchive) {
    fixture f;
    // The third field gives full modes with type bits: 040755 for the directory and 0100755 for
    // the executable.
    std::string zip = testing::zipBytes({{"go/", "", 040755}, {"go/bin/go.exe", "MZ", 0100755}});
    f.server.serve("/dl/go1.27.3.windows-amd64.zip", zip);
    // The windows platform makes executable() add ".exe"; download is called directly with the URL
    // and digest, bypassing pinnedArchive.
    f.env.platform = "windows";
    toolchain place = f.place();
    place.download(goToolchain(), f.server.address() + "/dl/go1.27.3.windows-amd64.zip", sha256Hex(zip));
    EXPECT_TRUE(fs::is_regular_file(place.executable(goToolchain())));
    EXPECT_EQ(place.executable(goToolchain()), f.dir + "/go-1.27.3/bin/go.exe");
}

void writeScript(const fs::path& p, const std::string& body) {
    fs::create_directories(p.parent_path());
    // The temporary ofstream is flushed and closed at the end of the statement, before the
    // permissions are set.
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms(0755));
}

TEST(Toolchain, FindPrefersTheVariableThenThePathThenTheDownload) {
    fixture f;
    fs::path bin = f.home / "bin";
    writeScript(bin / "tinygo", "");
    writeScript(f.home / "tools/my-tinygo", "");
    // Only bin is searched, so its "tinygo" is the one found on PATH.
    f.env.vars["PATH"] = bin.string();
    toolchain place = f.place();
    struct {
        std::string value;  // OSTREL_TINYGO
        std::string want;   // the path, or the failure
    } cases[] = {
        {"", bin.string() + "/tinygo"},
        {(f.home / "tools/my-tinygo").string(), (f.home / "tools/my-tinygo").string()},
        {"tools/my-tinygo", (f.home / "tools/my-tinygo").string()},  // from where the tool started
        {"tinygo", bin.string() + "/tinygo"},
        {"/nope/tinygo", "OSTREL_TINYGO=/nope/tinygo: stat /nope/tinygo: no such file or directory"},
        {"nope", "OSTREL_TINYGO=nope: exec: \"nope\": executable file not found in $PATH"},
    };
    for (const auto& c : cases) {
        if (c.value.empty())
            f.env.vars.erase("OSTREL_TINYGO");
        else
            f.env.vars["OSTREL_TINYGO"] = c.value;
        std::string got;
        try {
            got = place.find("OSTREL_TINYGO", tinygoToolchain());
        } catch (const error& e) {
            got = e.message();
        }
        EXPECT_EQ(got, c.want) << c.value;
    }
    EXPECT_EQ(f.server.requests, 0);

    // locate says where find() takes it from, and downloads nothing.
    f.env.vars["OSTREL_TINYGO"] = "tools/my-tinygo";
    EXPECT_EQ(place.locate("OSTREL_TINYGO", tinygoToolchain()).from, "OSTREL_TINYGO");
    f.env.vars.erase("OSTREL_TINYGO");
    EXPECT_EQ(place.locate("OSTREL_TINYGO", tinygoToolchain()).from, "PATH");

    // Nothing set and nothing on the search path: the pinned release.
    f.env.vars["PATH"] = (f.home / "empty-path").string();
    f.serveTinygo(tinygoArchive());
    // With nothing set, nothing on PATH and nothing installed, locate gives an empty path without
    // a request, find then downloads, and afterwards locate reports the cache.
    EXPECT_EQ(place.locate("OSTREL_TINYGO", tinygoToolchain()).path, "");
    EXPECT_EQ(f.server.requests, 0);
    EXPECT_EQ(place.find("OSTREL_TINYGO", tinygoToolchain()), f.dir + "/tinygo-0.42.0/bin/tinygo");
    located installed = place.locate("OSTREL_TINYGO", tinygoToolchain());
    EXPECT_EQ(installed.path, f.dir + "/tinygo-0.42.0/bin/tinygo");
    EXPECT_EQ(installed.from, "cache");
}

TEST(Toolchain, TinygoCommandBuildsWithTheFoundWasmOpt) {
    fixture f;
    writeScript(f.home / "stand-in/tinygo", "");
    writeScript(f.home / "stand-in/wasm-opt", "");
    f.env.vars["OSTREL_TINYGO"] = (f.home / "stand-in/tinygo").string();
    f.env.vars["WASMOPT"] = (f.home / "stand-in/wasm-opt").string();
    processSpec spec = tinygoCommand(f.env, f.place(), "/work/clicker", "clicker.wasm");
    EXPECT_EQ(spec.program, (f.home / "stand-in/tinygo").string());
    EXPECT_THAT(spec.args, ElementsAre("build", "-target=wasip1", "-buildmode=c-shared", "-no-debug", "-gc=leaking",
                                       "-scheduler=none", "-o", "clicker.wasm", "."));
    EXPECT_EQ(spec.dir, "/work/clicker");
    EXPECT_EQ(spec.env["WASMOPT"], (f.home / "stand-in/wasm-opt").string());
    EXPECT_EQ(spec.env["HOME"], f.home.path().string());
    EXPECT_EQ(spec.err.stream, &f.err);

    // The first failure is TinyGo's.
    f.env.vars["OSTREL_TINYGO"] = "/nope";
    f.env.vars["WASMOPT"] = "/nope-either";
    EXPECT_EQ(f.failure([&] { tinygoCommand(f.env, f.place(), "/work/clicker", "clicker.wasm"); }),
              "OSTREL_TINYGO=/nope: stat /nope: no such file or directory");
}

TEST(Toolchain, EightProcessesInstallOneCopy) {
    fixture f;
    std::string big = testing::tarGz({{"tinygo/bin/tinygo", '0', "#!/bin/sh\n", "", 0755},
                                      {"tinygo/lib/a", '0', std::string(3 << 20, 'a')},
                                      {"tinygo/lib/b", '0', std::string(1 << 20, 'b')}});
    f.serveTinygo(big);
    // Every answer waits a little, so that all eight are downloading at once.
    f.server.delay = std::chrono::milliseconds(300);
    std::vector<pid_t> children;
    for (int i = 0; i < 8; i++) {
        // Each child inherits the fixture's server address, directory and digests and builds its
        // own toolchain with a private progress stream.
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int code = 1;
            try {
                std::ostringstream progress;
                toolchain place(f.env, f.dir, progress, f.digests);
                std::string exe = place.path(tinygoToolchain());
                std::ifstream in(f.dir + "/tinygo-0.42.0/lib/a", std::ios::binary);
                std::string a(std::istreambuf_iterator<char>(in), {});
                // Exit code 0 means success, 2 a wrong size or path, 3 any exception; reading
                // lib/a in full checks that the copy found is complete.
                code = a.size() == (3u << 20) && exe == f.dir + "/tinygo-0.42.0/bin/tinygo" ? 0 : 2;
            } catch (...) {
                code = 3;
            }
            ::_exit(code);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    // Exactly one install directory and no temporary directory is left, whichever process won the
    // rename.
    EXPECT_THAT(f.installed(), ElementsAre("tinygo-0.42.0"));
    EXPECT_GT(f.server.requests, 1);  // they raced rather than waited for one another
}

TEST(CompactDuration, WritesHoursMinutesAndSeconds) {
    EXPECT_EQ(compactDuration(0), "0s");
    EXPECT_EQ(compactDuration(12), "12s");
    EXPECT_EQ(compactDuration(63), "1m3s");
    // Once there are hours, zero minutes and seconds still print.
    EXPECT_EQ(compactDuration(3600), "1h0m0s");
}

}  // namespace
}  // namespace ostrel::module
