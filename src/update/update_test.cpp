/*
 * Tests the update command, both notices and fetchLatest against a local release server. The
 * fixture points the environment's release source at that server and its cache and config at a
 * temporary directory. Its executable is a file written there in SetUp, its clock reads the
 * fixture's `now`, and its output goes to two string streams. publish serves a checksum list and a
 * release file. The tests then check the server's recorded requests, the executable's content and
 * the files left beside it.
 */
#include "update/update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include "base/digest.h"
#include "base/files.h"
#include "base/testing/temp_dir.h"
#include "service/client.h"
#include "support/release_server.h"
#include "update/release.h"
#include "update/replace.h"

namespace ostrel::update {
namespace {

using ::testing::HasSubstr;

// The name uses linux and the running architecture, so latest finds it on whatever machine runs
// the tests.
std::string fileName(const std::string& version) { return "ostrel-" + version + "-linux-" + std::string(runningArchitecture()); }

// Each entry becomes one line: the SHA-256 of its content, two spaces and the file name, in the
// given order.
std::string sums(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string out;
    for (const auto& [version, content] : entries) out += sha256Hex(content) + "  " + fileName(version) + "\n";
    return out;
}

// env's initializer uses every member declared before it, so env must stay last.
class UpdateTest : public ::testing::Test {
protected:
    testing::tempDir dir;
    testing::releaseServer server;
    std::ostringstream out, err;
    clock_time now = clock_time(std::chrono::seconds(1800000000));
    fs::path exe = dir / "bin/ostrel";
    environment env = [this] {
        environment e;
        e.out = &out;
        e.err = &err;
        e.platform = "linux";
        e.vars = {{"HOME", (dir / "home").string()},
                  {"XDG_CACHE_HOME", (dir / "cache").string()},
                  {"XDG_CONFIG_HOME", (dir / "config").string()}};
        e.now = [this] { return now; };
        e.releaseSource = server.source();
        e.executable = exe.string();
        return e;
    }();

    // The executable starts with mode 0755 and a known text, which the tests compare against
    // afterwards.
    void SetUp() override {
        fs::create_directories(exe.parent_path());
        writeFileAtomic(exe, "the running executable", fs::perms(0755));
    }
    // The client's connections are closed after each test, so none reaches a server that no longer
    // exists.
    void TearDown() override { service::closeConnections(); }

    // Serves a list with this version, whose file has this content and the digest of `listed`.
    void publish(const std::string& version, const std::string& content, const std::string& listed) {
        // The listed digest is of `listed`, not `content`. Passing two different texts makes the
        // download fail its digest check.
        server.file("SHA256SUMS", sha256Hex(listed) + "  " + fileName(version) + "\n");
        server.file(fileName(version), content);
    }
    // The names in the executable's directory show whether a ".download" or ".old" file was left
    // behind.
    std::vector<std::string> leftovers() {
        std::vector<std::string> names;
        for (const auto& e : listDirectory(exe.parent_path())) names.push_back(e.path().filename().string());
        return names;
    }
};

// Each case starts without a cache and may first write an entry dated `age` minutes earlier. It
// then records how many requests the notice made, what it printed and what the cache holds
// afterwards.
TEST_F(UpdateTest, NoticeWhenANewerReleaseExists) {
    const std::string notice = "ostrel: 1.10.0 is available, you have 1.9.0; run ostrel update\n";
    struct {
        const char* name;
        std::optional<std::string> cached;  // remembered this long ago
        std::chrono::minutes age;
        std::string current;
        std::map<std::string, std::string> vars;
        std::size_t requests;
        std::string printed;
        std::optional<std::string> remembered;
    } cases[] = {
        {"no cache: checks and remembers", std::nullopt, {}, "1.9.0", {}, 1, notice, "1.10.0"},
        {"checked 10 minutes ago: no request", "1.10.0", std::chrono::minutes(10), "1.9.0", {}, 0, notice, "1.10.0"},
        {"same version cached", "1.9.0", std::chrono::minutes(10), "1.9.0", {}, 0, "", "1.9.0"},
        {"checked 20 minutes ago: checks again", "1.9.0", std::chrono::minutes(20), "1.9.0", {}, 1, notice, "1.10.0"},
        {"running the newest", std::nullopt, {}, "1.10.0", {}, 1, "", "1.10.0"},
        {"running a later one", std::nullopt, {}, "1.11.0", {}, 1, "", "1.10.0"},
        {"switched off", std::nullopt, {}, "1.9.0", {{"OSTREL_NO_UPDATE_CHECK", "1"}}, 0, "", std::nullopt},
        {"development build", std::nullopt, {}, "dev", {}, 0, "", std::nullopt},
    };
    // The list offers 1.9.0 and 1.10.0, so every case that asks finds 1.10.0.
    server.file("SHA256SUMS", sums({{"1.9.0", "a"}, {"1.10.0", "b"}}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "cache");
        // A copy per case keeps each case's variables out of the next one. The copy still reads
        // the shared clock.
        environment e = env;
        for (const auto& [k, v] : c.vars) e.set(k, v);
        const clock_time start = now;
        if (c.cached) {
            // Moving the clock back around remember dates the entry `age` minutes before the
            // restored now.
            now = start - c.age;
            remember(e, *c.cached);
            now = start;
        }
        std::size_t before = server.requests().size();
        err.str("");
        notifyUpdate(e, c.current);
        // For "same version cached", a fresh entry equal to the running version makes no request
        // and prints nothing.
        EXPECT_EQ(server.requests().size() - before, c.requests);
        EXPECT_EQ(err.str(), c.printed);
        // A switched-off check and a dev build leave no cache at all.
        EXPECT_EQ(cachedLatest(e), c.remembered);
    }
}

TEST_F(UpdateTest, FailedChecksAreSilentAndNotRemembered) {
    // A failing status makes fetchLatest throw, which notifyUpdate swallows before anything is
    // printed or remembered.
    for (int status : {404, 500}) {
        server.status("SHA256SUMS", status);
        notifyUpdate(env, "1.9.0");
        EXPECT_EQ(err.str(), "");
        EXPECT_FALSE(pathExists(updateCachePath(env)));
    }
    // The next command tries again.
    server.status("SHA256SUMS", 200);
    server.file("SHA256SUMS", sums({{"1.10.0", "b"}}));
    notifyUpdate(env, "1.9.0");
    EXPECT_THAT(err.str(), HasSubstr("1.10.0 is available"));
    // Three requests were made: two failed checks and one success, which shows the failures were
    // not cached.
    EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(UpdateTest, SilentReleaseSourceCostsAtMostThreeSeconds) {
    testing::silentServer silent;
    env.releaseSource = silent.source();
    auto start = std::chrono::steady_clock::now();
    notifyUpdate(env, "1.9.0");
    auto took = std::chrono::steady_clock::now() - start;
    // The bound of 4.5 s leaves a margin over the three-second limit of fetchLatest.
    EXPECT_LT(took, std::chrono::milliseconds(4500));
    EXPECT_EQ(err.str(), "");
    EXPECT_FALSE(pathExists(updateCachePath(env)));

    // The same limit stops `update`, whose failure names the step.
    start = std::chrono::steady_clock::now();
    try {
        // The command fails at fetchLatest, so the same limit bounds it. Its message names the
        // step and the time-out.
        updateCommand(env, "1.9.0");
        ADD_FAILURE() << "no error";
    } catch (const error& e) {
        EXPECT_THAT(e.message(), ::testing::StartsWith("reach 127.0.0.1:"));
        EXPECT_THAT(e.message(), HasSubstr("timed out"));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4500));
}

// An error status names the source and its status line. A list with extra darwin lines still
// yields 1.10.0. A list without any linux line fails, naming the system, the architecture and the
// source.
TEST_F(UpdateTest, FetchLatestFailures) {
    struct {
        std::optional<int> status;
        std::string list;
        std::string message;
    } cases[] = {
        {404, "", server.source() + ": 404 Not Found"},
        {503, "", server.source() + ": 503 Service Unavailable"},
        {std::nullopt, sums({{"1.10.0", "b"}}) + std::string(64, 'a') + "  ostrel-2.0.0-darwin-arm64\n", ""},
        {std::nullopt, std::string(64, 'a') + "  ostrel-2.0.0-darwin-arm64\n",
         "no release for linux/" + std::string(runningArchitecture()) + " at " + server.source()},
    };
    for (const auto& c : cases) {
        // Cases without a status are served with 200, and the list is replaced for each case.
        server.status("SHA256SUMS", c.status.value_or(200));
        server.file("SHA256SUMS", c.list);
        try {
            release r = fetchLatest(env);
            EXPECT_EQ(c.message, "") << "found " << r.version;
            EXPECT_EQ(r.version, "1.10.0");
        } catch (const error& e) {
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

TEST_F(UpdateTest, UpdateReplacesTheExecutableAfterTheDigestCheck) {
    // Run through a symbolic link: the file it points at is replaced, the link stays.
    fs::path link = dir / "ostrel-link";
    fs::create_symlink(exe, link);
    env.executable = link.string();
    // A stale ".old" from an earlier update is there first, so the later read of ".old" proves it
    // was replaced by the running executable.
    writeFileAtomic(exe.string() + ".old", "from an earlier update");
    // The size is reported as (1,500,000 + 500,000) / 1,000,000 = 2 whole megabytes.
    const std::string next(1'500'000, 'n');  // announced as 2 MB
    publish("1.10.0", next, next);
    // Served from elsewhere: the redirect's own body is not part of the download.
    server.file("files/next", next);
    // The release file answers with a redirect to files/next, which is why the requests show three
    // entries.
    server.move(fileName("1.10.0"), "files/next");

    cli::result r = updateCommand(env, "1.9.0");
    // The ".old" path is built from the resolved executable, not from the link.
    EXPECT_EQ(r.text, "updated ostrel 1.9.0 → 1.10.0\n" + exe.string() + ".old stays until you exit the shell");
    EXPECT_EQ(json::encode(*r.value), "{\"version\":\"1.10.0\",\"previous\":\"1.9.0\",\"updated\":true}");
    EXPECT_TRUE(replacedExecutable(r));
    EXPECT_EQ(err.str(), "ostrel: downloading 1.10.0 (2 MB)\n");
    EXPECT_EQ(readFile(exe), next);
    // Mode 0755 is set by replaceBinary after the download, not taken from the server.
    EXPECT_EQ(fs::status(exe).permissions(), fs::perms(0755));
    EXPECT_EQ(readFile(exe.string() + ".old"), "the running executable");
    EXPECT_TRUE(fs::is_symlink(link));
    // Only the new executable and its ".old" remain, so no ".download" file is left.
    EXPECT_EQ(leftovers(), (std::vector<std::string>{"ostrel", "ostrel.old"}));
    EXPECT_EQ(cachedLatest(env), "1.10.0");
    EXPECT_EQ(server.requests(), (std::vector<std::string>{"SHA256SUMS", fileName("1.10.0"), "files/next"}));
}

// With a status failure the sink refuses the answer before printing or creating anything. The
// other cases start the download of 16 bytes, reported as (16 + 500,000) / 1,000,000 = 0 MB.
TEST_F(UpdateTest, FailedDownloadsLeaveTheExecutableUntouched) {
    const std::string next = "the next release";
    const std::string want = sha256Hex("what the list promised"), got = sha256Hex(next);
    const std::string file = fileName("1.10.0");
    struct {
        const char* name;
        std::optional<int> status;
        bool cut;
        std::string message;
    } cases[] = {
        {"digest mismatch", std::nullopt, false,
         "download " + file + ": SHA-256 mismatch: got " + got + ", want " + want},
        {"file missing", 404, false, server.source() + "/" + file + ": 404 Not Found"},
        {"server failure", 502, false, server.source() + "/" + file + ": 502 Bad Gateway"},
        {"answer broken off", std::nullopt, true, "download " + file + ": read answer: "},
    };
    publish("1.10.0", next, "what the list promised");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.status(file, c.status.value_or(200));
        if (c.cut) server.cut(file);
        err.str("");
        try {
            updateCommand(env, "1.9.0");
            ADD_FAILURE() << "no error";
        } catch (const error& e) {
            // A cut answer's message ends with a reason from the client, so only its start is
            // compared.
            if (c.cut)
                EXPECT_THAT(e.message(), ::testing::StartsWith(c.message));
            else
                EXPECT_EQ(e.message(), c.message);
        }
        EXPECT_EQ(readFile(exe), "the running executable");
        // No ".download" or ".old" file remains after any failure.
        EXPECT_EQ(leftovers(), std::vector<std::string>{"ostrel"});
        EXPECT_EQ(err.str(), c.status ? "" : "ostrel: downloading 1.10.0 (0 MB)\n");
    }
}

// A release source on https never hands the download over to plain http: the refusal names both addresses
// and the executable stays. The loopback server's origin stands for an https one.
TEST_F(UpdateTest, ADownloadRedirectedFromHTTPSToPlainHTTPIsRefused) {
    const std::string next = "the next release";
    publish("1.10.0", next, next);
    // The same server under another name: plain http, not counted as https.
    const std::string plain = "http://localhost:" + server.source().substr(std::string("http://127.0.0.1:").size()) +
                              "/files/next";
    server.file("files/next", next);
    // The release file redirects to the same server under the name localhost over plain http.
    server.move(fileName("1.10.0"), plain);
    const service::clientRules saved = service::rules();
    // The server's origin, without its "/cli" path, counts as https, while the localhost address
    // does not.
    service::rules().secureOrigins = {server.source().substr(0, server.source().size() - std::string("/cli").size())};
    try {
        updateCommand(env, "1.9.0");
        ADD_FAILURE() << "the download went on over plain http";
    } catch (const error& e) {
        EXPECT_EQ(e.message(), "refused the redirect from " + server.source() + "/" + fileName("1.10.0") + " to " + plain +
                                   ": an https address is never left for plain http");
    }
    // Restoring the rules keeps the changed secure origins out of later tests.
    service::rules() = saved;
    EXPECT_EQ(readFile(exe), "the running executable");
    EXPECT_EQ(leftovers(), std::vector<std::string>{"ostrel"});
}

TEST_F(UpdateTest, ADirectoryTheUserMayNotWriteTo) {
    const std::string next = "the next release";
    publish("1.10.0", next, next);
    const std::string want =
        exe.string() + " is not writable by this user; install the release from " + server.source() + " instead";
    // With the directory read-only, creating the ".download" file fails with a permission error,
    // which the command turns into the not-writable message.
    fs::permissions(exe.parent_path(), fs::perms(0555));
    std::string message;
    if (::geteuid() != 0) {
        try {
            updateCommand(env, "1.9.0");
        } catch (const error& e) {
            message = e.message();
        }
    } else {
        // Root may write anywhere: run the update as an unprivileged user in a child process.
        fs::permissions(dir.path(), fs::perms(0755));
        // Connections are closed before fork, so parent and child share no open connection.
        service::closeConnections();
        int pipefd[2];
        ASSERT_EQ(::pipe(pipefd), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(pipefd[0]);
            // This text is sent when privileges could not be dropped, and it fails the comparison.
            std::string said = "dropped no privileges";
            // The group is changed first, because after setuid the process may no longer change
            // its group.
            if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
                try {
                    updateCommand(env, "1.9.0");
                    said = "updated";
                } catch (const std::exception& e) {
                    said = e.what();
                }
            }
            // The child reports through the pipe and leaves with _exit, skipping the test
            // framework's exit handling in the forked copy.
            [[maybe_unused]] auto n = ::write(pipefd[1], said.data(), said.size());
            ::_exit(0);
        }
        ::close(pipefd[1]);
        char buf[1024];
        ssize_t n;
        while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) message.append(buf, static_cast<std::size_t>(n));
        ::close(pipefd[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    // Permissions are restored before the checks, so the temporary directory can still be removed
    // afterwards.
    fs::permissions(exe.parent_path(), fs::perms(0755));
    EXPECT_EQ(message, want);
    EXPECT_EQ(readFile(exe), "the running executable");
    EXPECT_EQ(leftovers(), std::vector<std::string>{"ostrel"});
}

TEST_F(UpdateTest, AlreadyNewestAndDevelopmentBuilds) {
    server.file("SHA256SUMS", sums({{"1.9.0", "a"}}));
    cli::result r = updateCommand(env, "1.9.0");
    EXPECT_EQ(r.text, "ostrel 1.9.0 is the newest version");
    EXPECT_EQ(json::encode(*r.value), "{\"version\":\"1.9.0\",\"previous\":\"1.9.0\",\"updated\":false}");
    EXPECT_FALSE(replacedExecutable(r));
    EXPECT_EQ(cachedLatest(env), "1.9.0");
    // When the running version is already the newest, only the checksum list is requested.
    EXPECT_EQ(server.requests(), std::vector<std::string>{"SHA256SUMS"});

    try {
        updateCommand(env, "dev");
        ADD_FAILURE() << "no error";
    } catch (const error& e) {
        EXPECT_EQ(e.message(), "this is a dev build, install a release from " + server.source());
        EXPECT_EQ(e.classification(), nullptr);
    }
    // The dev build made no request, so the count is unchanged from before.
    EXPECT_EQ(server.requests().size(), 1u);
}

// Each heading carries the version, an em dash and a date. The 1.9.0 section ends in extra blank
// lines that trimming must drop.
const char* const sampleChangelog =
    "# Changelog\n\n"
    "## 1.10.0 — 2027-02-01\n\n### Added\n\n- Later things.\n\n"
    "## 1.9.0 — 2026-12-16\n\n### Added\n\n- Catalogs.\n\n### Fixed\n\n- A flag.\n\n\n"
    "## 1.8.0 — 2026-11-01\n\n- Older things.\n";

TEST(ReleaseNotes, TheSectionOfAVersion) {
    EXPECT_EQ(releaseNotes(sampleChangelog, "1.9.0"),
              "## 1.9.0 — 2026-12-16\n\n### Added\n\n- Catalogs.\n\n### Fixed\n\n- A flag.");
    EXPECT_EQ(releaseNotes(sampleChangelog, "1.8.0"), "## 1.8.0 — 2026-11-01\n\n- Older things.");
    // "1.9" is a prefix of the heading's first word but not equal to it.
    EXPECT_EQ(releaseNotes(sampleChangelog, "1.9"), std::nullopt);
    // A heading on the first line has no preceding line end, so it is not found.
    EXPECT_EQ(releaseNotes("## 1.9.0 — before any line end\n", "1.9.0"), std::nullopt);

    // The carried changelog announces this version.
    auto notes = releaseNotes(changelog(), "1.9.0");
    ASSERT_TRUE(notes);
    EXPECT_THAT(*notes, ::testing::StartsWith("## 1.9.0 — "));
    for (const char* item : {"### Added", "### Changed", "### Fixed", "catalog", "currency", "apply-sample",
                             "image upload", "environment", "release publish", "help", "--cursor",
                             "cursor_expired", "row_changed", "draft_changed", "staging", "once",
                             "--release-version"})
        EXPECT_THAT(*notes, HasSubstr(item));
}

// The cases run in order against one marker directory, so "next command" sees the marker left by
// "first command". The CI, dev and missing-section cases create no marker.
TEST_F(UpdateTest, ReleaseNotesOncePerVersion) {
    const fs::path markers = dir / "config/ostrel/release-notes";
    const std::string shown = "\n## 1.9.0 — 2026-12-16\n\n### Added\n\n- Catalogs.\n\n### Fixed\n\n- A flag.\n";
    struct {
        const char* name;
        std::string version;
        std::map<std::string, std::string> vars;
        bool prints;
    } cases[] = {
        {"under CI", "1.9.0", {{"CI", "true"}}, false},
        {"development build", "dev", {}, false},
        {"no section for the version", "1.9.1", {}, false},
        {"first command", "1.9.0", {}, true},
        {"next command", "1.9.0", {}, false},
        {"another version", "1.10.0", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        environment e = env;
        for (const auto& [k, v] : c.vars) e.set(k, v);
        err.str("");
        notifyReleaseNotes(e, c.version, sampleChangelog);
        if (c.prints) {
            EXPECT_THAT(err.str(), ::testing::StartsWith("\n## " + c.version + " — "));
            if (c.version == "1.9.0") EXPECT_EQ(err.str(), shown);
        } else {
            EXPECT_EQ(err.str(), "");
        }
    }
    std::vector<std::string> made;
    // Each marker is an empty file with mode 0600, inside a directory with mode 0700.
    for (const auto& m : listDirectory(markers)) {
        made.push_back(m.path().filename().string());
        EXPECT_EQ(fs::status(m.path()).permissions(), fs::perms(0600));
        EXPECT_EQ(fs::file_size(m.path()), 0u);
    }
    EXPECT_EQ(made, (std::vector<std::string>{"1.10.0", "1.9.0"}));
    EXPECT_EQ(fs::status(markers).permissions(), fs::perms(0700));
}

TEST_F(UpdateTest, ReleaseNotesThatCouldNotBePrintedWaitForTheNextCommand) {
    // A bad stream makes the print count as failed, so the marker is removed. After the stream is
    // cleared, the next call shows the notes and keeps the marker.
    err.setstate(std::ios::badbit);
    notifyReleaseNotes(env, "1.9.0", sampleChangelog);
    EXPECT_FALSE(pathExists(dir / "config/ostrel/release-notes/1.9.0"));
    err.clear();
    err.str("");
    notifyReleaseNotes(env, "1.9.0", sampleChangelog);
    EXPECT_THAT(err.str(), ::testing::StartsWith("\n## 1.9.0"));
    EXPECT_TRUE(pathExists(dir / "config/ostrel/release-notes/1.9.0"));
}

}  // namespace
}  // namespace ostrel::update
