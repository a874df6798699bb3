// scripts/pin-toolchains against a loopback server that serves stand-in archives and checksum listings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "base/digest.h"
#include "base/files.h"
#include "base/process.h"
#include "base/testing/temp_dir.h"

namespace ostrel::testing {
namespace {

using ::testing::HasSubstr;

// The script runs as a child process against a copy of the table, passed in PIN_TOOLCHAINS_TABLE,
// so the carried table is only ever read.
const fs::path script = fs::path(OSTREL_SOURCE_DIR) / "scripts/pin-toolchains";
const fs::path table = fs::path(OSTREL_SOURCE_DIR) / "src/module/toolchain.cpp";

// The archive names of the carried table, in its order.
std::vector<std::string> archiveNames(const std::string& text) {
    std::vector<std::string> out;
    // Matches entries of the form {"name", "hex"}, followed by a comma, where the digest may be
    // empty. Unfilled and filled tables therefore give the same names. Capture 1 is the archive
    // name.
    std::regex entry(R"re(\{"([^"]+)", "[0-9a-f]*"\},)re");
    for (std::sregex_iterator it(text.begin(), text.end(), entry), end; it != end; ++it) out.push_back((*it)[1]);
    return out;
}

std::string pathOf(const std::string& name) {
    // rfind(prefix, 0) == 0 is a starts-with test. For example, "go1.27.3.linux-amd64.tar.gz" is
    // served at "/dl/go1.27.3.linux-amd64.tar.gz", and any name that starts with neither prefix
    // falls to binaryen's directory.
    if (name.rfind("go1.", 0) == 0) return "/dl/" + name;
    if (name.rfind("tinygo", 0) == 0) return "/tinygo/v0.42.0/" + name;
    return "/binaryen/version_133/" + name;
}

// Serves a stand-in for each archive, the Go download listing and binaryen's .sha256 files.
struct releaseHosts {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    // The request handler holds this while it looks a path up in files.
    std::mutex mu;
    std::map<std::string, std::string> files;

    explicit releaseHosts(const std::vector<std::string>& names) {
        std::string listing = "[{\"version\": \"go1.27.3\", \"stable\": true, \"files\": [";
        for (const auto& name : names) {
            std::string bytes = "stand-in for " + name;
            files[pathOf(name)] = bytes;
            if (name.rfind("go1.", 0) == 0)
                listing += "\n  {\"filename\": \"" + name + "\", \"os\": \"linux\", \"sha256\": \"" + sha256Hex(bytes) +
                           "\", \"size\": 20, \"kind\": \"archive\"},";
            // Each binaryen archive gets a sidecar at its path plus ".sha256", in the form "digest
            // name".
            if (name.rfind("binaryen", 0) == 0) files[pathOf(name) + ".sha256"] = sha256Hex(bytes) + "  " + name + "\n";
        }
        // Every entry from the loop ends in a comma, so this last entry, for a file the table does
        // not list, keeps the array valid JSON and closes it.
        listing += "\n  {\"filename\": \"go1.27.3.src.tar.gz\", \"sha256\": \"" + std::string(64, '0') + "\"}]}]\n";
        files["/dl/"] = listing;
        server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mu);
            std::string key = req.path;
            // The listing is served only when the query has mode=json. Any other request for /dl/
            // is sent to a key that is never stored and gets 404.
            if (key == "/dl/" && req.get_param_value("mode") != "json") key = "none";
            auto f = files.find(key);
            if (f == files.end()) {
                res.status = 404;
                return;
            }
            res.set_content(f->second, "application/octet-stream");
        });
        // Binding first makes the port known before the listen thread starts. The loop below keeps
        // the constructor from returning before the server accepts requests.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Stopping ends listen_after_bind, so the join can return. A thread still joinable at
    // destruction would terminate the program.
    ~releaseHosts() {
        server.stop();
        thread.join();
    }
    std::string address() const { return "http://127.0.0.1:" + std::to_string(port); }
};

struct pinRun {
    int code;
    std::string out, err;
};

// Gives the script a narrow PATH, no input, captured streams, and the three base URLs pointing at
// the loopback server.
pinRun pin(const releaseHosts& hosts, const fs::path& copy) {
    processSpec spec;
    spec.program = script.string();
    spec.env = {{"PATH", "/usr/bin:/bin"},
                {"PIN_TOOLCHAINS_TABLE", copy.string()},
                {"PIN_GO_BASE", hosts.address() + "/dl"},
                {"PIN_TINYGO_BASE", hosts.address() + "/tinygo"},
                {"PIN_BINARYEN_BASE", hosts.address() + "/binaryen"}};
    spec.nullInput = true;
    spec.out = outputSink::capture();
    spec.err = outputSink::capture();
    processResult r = runProcess(spec);
    return {r.exitCode, r.out, r.err};
}

TEST(PinToolchains, WritesTheDigestOfEveryArchiveIntoTheTable) {
    std::string carried = readFile(table);
    std::vector<std::string> names = archiveNames(carried);
    // The table is expected to list 15 archives. A change to its entries shows here first.
    ASSERT_EQ(names.size(), 15u);
    releaseHosts hosts(names);
    tempDir dir;
    // Mode 0640 lets the check below confirm that the rewrite keeps the file's permissions.
    writeFileAtomic(dir / "toolchain.cpp", carried, fs::perms(0640));

    pinRun r = pin(hosts, dir / "toolchain.cpp");
    ASSERT_EQ(r.code, 0) << r.err;
    std::string want = carried;
    for (const auto& name : names) {
        std::string digest = sha256Hex("stand-in for " + name);
        // Builds the expected table by putting each digest into its entry. Dots are escaped so
        // that, for example, go1.27.3 matches only the literal name.
        want = std::regex_replace(want, std::regex("\\{\"" + std::regex_replace(name, std::regex("\\."), "\\.") +
                                                   "\", \"[0-9a-f]*\"\\},"),
                                  "{\"" + name + "\", \"" + digest + "\"},");
        EXPECT_THAT(r.out, HasSubstr(digest + "  " + name + " ("));
    }
    // The filled table must differ from the carried one, so the equality below proves the script
    // wrote digests.
    EXPECT_NE(want, carried);
    EXPECT_EQ(readFile(dir / "toolchain.cpp"), want);  // only the digests changed
    EXPECT_EQ(fs::status(dir / "toolchain.cpp").permissions() & fs::perms::all, fs::perms(0640));
    EXPECT_THAT(r.out, HasSubstr("go1.27.3.linux-amd64.tar.gz (go download listing)"));
    EXPECT_THAT(r.out, HasSubstr("binaryen-version_133-x86_64-linux.tar.gz (binaryen-version_133-x86_64-linux.tar.gz.sha256)"));
    // Only the table remains in the directory, with no temporary or backup file left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    // A second run over a filled table gives the same table.
    r = pin(hosts, dir / "toolchain.cpp");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(readFile(dir / "toolchain.cpp"), want);
}

TEST(PinToolchains, RefusesToWriteAnyDigestWhenOneCannotBeChecked) {
    std::string carried = readFile(table);
    std::vector<std::string> names = archiveNames(carried);
    const std::string go = "go1.27.3.linux-arm64.tar.gz", binaryen = "binaryen-version_133-x86_64-macos.tar.gz";
    struct {
        const char* label;
        std::function<void(releaseHosts&)> change;
        std::string message;
    } cases[] = {
        {"the Go listing disagrees",
         [&](releaseHosts& h) { h.files[pathOf(go)] = "tampered"; },
         "SHA-256 mismatch for " + go + ": downloaded " + sha256Hex("tampered") + ", go download listing says " +
             sha256Hex("stand-in for " + go)},
        {"binaryen's listing disagrees",
         [&](releaseHosts& h) { h.files[pathOf(binaryen) + ".sha256"] = std::string(64, 'e') + "  " + binaryen + "\n"; },
         "SHA-256 mismatch for " + binaryen + ": downloaded " + sha256Hex("stand-in for " + binaryen) + ", " + binaryen +
             ".sha256 says " + std::string(64, 'e')},
        {"the Go listing leaves a file out",
         [&](releaseHosts& h) {
             auto& listing = h.files["/dl/"];
             // Renames the windows zip's entry, so the listing no longer names that archive but
             // stays valid JSON.
             listing = std::regex_replace(listing, std::regex("\"filename\": \"go1\\.27\\.3\\.windows-amd64\\.zip\""),
                                          "\"filename\": \"other.zip\"");
         },
         "the Go download site lists no SHA-256 for go1.27.3.windows-amd64.zip"},
        {"no Go listing", [&](releaseHosts& h) { h.files.erase("/dl/"); }, "/dl/?mode=json&include=all: HTTP 404"},
        {"an archive is missing", [&](releaseHosts& h) { h.files.erase(pathOf("tinygo0.42.0.darwin-arm64.tar.gz")); },
         "/tinygo/v0.42.0/tinygo0.42.0.darwin-arm64.tar.gz: HTTP 404"},
    };
    // Each case gets a fresh server and table copy, so one case's change cannot reach the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        releaseHosts hosts(names);
        c.change(hosts);
        tempDir dir;
        writeFileAtomic(dir / "toolchain.cpp", carried);
        pinRun r = pin(hosts, dir / "toolchain.cpp");
        // Every failure must report "; nothing written" and leave the copy byte-for-byte
        // unchanged.
        EXPECT_EQ(r.code, 1);
        EXPECT_THAT(r.err, HasSubstr(c.message + "; nothing written\n"));
        EXPECT_EQ(readFile(dir / "toolchain.cpp"), carried);
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    }
}

}  // namespace
}  // namespace ostrel::testing
