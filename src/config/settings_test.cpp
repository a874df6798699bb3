/*
 * Exercises the config layer inside a temporary directory: each test builds an environment whose
 * working directory and HOME lie in that directory, writes project and credentials files there,
 * and checks what resolve, findProjectConfig, projectConfigPath and the credentials reader and
 * writer return. The fixture sets the platform to linux with only HOME set, so the credentials
 * file sits under HOME/.config, which is the path credsFile rebuilds. Failures are checked by
 * message text and by classification: a set classification carries the exit code, and a null one
 * is the plain failure.
 */
#include "config/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/failure.h"
#include "base/os/files.h"
#include "base/testing/temp_dir.h"

namespace ostrel::config {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

class SettingsTest : public ::testing::Test {
protected:
    testing::tempDir dir;
    environment env;

    // Only HOME is set and XDG_CONFIG_HOME is not, so on linux userConfigDir is HOME/.config, as
    // the UserDirectories test shows; credsFile depends on exactly this.
    void SetUp() override {
        env.cwd = dir.path().string();
        env.platform = "linux";
        env.defaultAddress = "https://api.example.test";
        env.vars["HOME"] = (dir / "home").string();
    }
    // Parent directories are created first because an ofstream does not create them, and a stream
    // that fails to open writes nothing without any error.
    void write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    fs::path credsFile() { return dir / "home/.config/ostrel/credentials.json"; }
};

// The table traces precedence. In row one the address flag, with three trailing slashes, beats
// OSTREL_URL and is trimmed, and its token comes from that address's credentials entry. In row two
// OSTREL_URL, with its slash trimmed, picks the second entry, and the flags beat the file's
// project and environment. In row three only the file is left, and its address has no entry, so
// the token is empty.
TEST_F(SettingsTest, ResolveOrderOfSources) {
    write(dir / "ostrel.json", R"({"address": "https://file.test", "project": "p-file", "environment": "prod", "other": 1})");
    write(credsFile(), R"({"https://flag.test": {"email": "a@b", "tokenId": "t1", "token": "flag-token"},
                          "https://env.test": {"token": "env-token"}})");
    struct {
        std::string addressFlag, projectFlag, environmentFlag, urlVar;
        std::string address, token, project, environment;
    } cases[] = {
        {"https://flag.test///", "", "", "https://env.test", "https://flag.test", "flag-token", "p-file", "prod"},
        {"", "p-flag", "staging", "https://env.test/", "https://env.test", "env-token", "p-flag", "staging"},
        {"", "", "", "", "https://file.test", "", "p-file", "prod"},
    };
    for (const auto& c : cases) {
        // Each row sets or clears OSTREL_URL, so a value from an earlier row cannot reach the next
        // one.
        if (c.urlVar.empty()) env.unset("OSTREL_URL"); else env.set("OSTREL_URL", c.urlVar);
        settings s = resolve(env, c.addressFlag, c.projectFlag, c.environmentFlag);
        EXPECT_EQ(s.address, c.address);
        EXPECT_EQ(s.token, c.token);
        EXPECT_EQ(s.project, c.project);
        EXPECT_EQ(s.environment, c.environment);
        EXPECT_EQ(s.configPath, (dir / "ostrel.json").string());
    }
    // OSTREL_TOKEN beats the token kept for the flag's address, even though that address has an
    // entry in the credentials file.
    env.set("OSTREL_TOKEN", "from-env");
    EXPECT_EQ(resolve(env, "https://flag.test", "", "").token, "from-env");
}

// With no files and no variables, the address comes from the environment's defaultAddress and the
// environment name falls back to staging.
TEST_F(SettingsTest, DefaultsWithoutAnyFile) {
    settings s = resolve(env, "", "", "");
    EXPECT_EQ(s.address, "https://api.example.test");
    EXPECT_EQ(s.token, "");
    EXPECT_EQ(s.project, "");
    EXPECT_EQ(s.environment, "staging");
    EXPECT_EQ(s.configPath, "");
}

// From a/b/c the upward search finds a/ostrel.json two levels up; once a file exists in c itself,
// the nearer one wins.
TEST_F(SettingsTest, NearestProjectFileWins) {
    write(dir / "a/ostrel.json", R"({"project": "outer"})");
    fs::create_directories(dir / "a/b/c");
    env.cwd = (dir / "a/b/c").string();
    EXPECT_EQ(findProjectConfig(env).path, (dir / "a/ostrel.json").string());
    EXPECT_EQ(findProjectConfig(env).project, "outer");
    write(dir / "a/b/c/ostrel.json", R"({"project": "inner"})");
    EXPECT_EQ(resolve(env, "", "", "").project, "inner");
}

// Each row writes one file or the other. The error must begin with that file's path and then the
// decoder's text. wantPrefix is also the ADD_FAILURE message, so a row that does not throw names
// itself.
TEST_F(SettingsTest, BadFilesStopWithPathAndDecoderMessage) {
    struct {
        std::string projectFile, credentials;
        bool tokenVar;
        std::string wantPrefix;
    } cases[] = {
        {"{broken", "", false, (dir / "ostrel.json").string() + ": invalid JSON"},
        {R"({"project": 5})", "", false, (dir / "ostrel.json").string() + ": json: cannot unmarshal number into Go struct field"},
        {"", "[1, 2]", false, credsFile().string() + ": json: cannot unmarshal array"},
        {"", R"({"https://api.example.test": "x"})", false, credsFile().string() + ": json: cannot unmarshal string"},
    };
    for (const auto& c : cases) {
        // Both files are removed before every row, so a file left by the previous row cannot cause
        // or hide a failure.
        fs::remove(dir / "ostrel.json");
        fs::remove(credsFile());
        if (!c.projectFile.empty()) write(dir / "ostrel.json", c.projectFile);
        if (!c.credentials.empty()) write(credsFile(), c.credentials);
        try {
            resolve(env, "", "", "");
            ADD_FAILURE() << c.wantPrefix;
        } catch (const error& e) {
            EXPECT_THAT(e.message(), StartsWith(c.wantPrefix));
            EXPECT_EQ(e.classification(), nullptr);  // exit 1, "failed"
        }
    }
    // With OSTREL_TOKEN the credentials file is not read at all.
    env.set("OSTREL_TOKEN", "t");
    EXPECT_NO_THROW(resolve(env, "", "", ""));
}

// Files are read before the environment name is checked, so a bad credentials file wins over
// "dev". Once it is removed, the unknown name is a usage error with exit 2.
TEST_F(SettingsTest, UnknownEnvironmentOnlyAfterFilesWereRead) {
    write(credsFile(), "nope");
    EXPECT_THROW(resolve(env, "", "", "dev"), error);  // the credentials file fails first
    fs::remove(credsFile());
    try {
        resolve(env, "", "", "dev");
        FAIL();
    } catch (const error& e) {
        EXPECT_EQ(e.message(), R"(unknown environment "dev", want staging or prod)");
        EXPECT_EQ(e.classification()->exit, 2);
    }
}

// The fields in order are address, token, project, environment, configPath and keptTokenProblem.
// withProject checks sign-in first, so with neither a token nor a project the exit-3 sign-in
// failure comes out. Only once a token is set does the project usage error appear.
TEST_F(SettingsTest, Guards) {
    settings s{"https://a.test", "", "", "staging", "", ""};
    try {
        s.withProject();
        FAIL();
    } catch (const error& e) {
        EXPECT_EQ(e.message(), "not signed in to https://a.test, run ostrel login or set OSTREL_TOKEN");
        EXPECT_EQ(e.classification()->exit, 3);
        EXPECT_EQ(e.classification()->code, "not_signed_in");
    }
    s.token = "t";
    try {
        s.withProject();
        FAIL();
    } catch (const error& e) {
        EXPECT_EQ(e.message(), "no project: run ostrel project use <name> or pass --project");
        EXPECT_EQ(e.classification()->exit, 2);
    }
}

// From repo/game/src, with no file read, the path climbs to repo because it holds .git. A
// configPath that is passed in is returned unchanged. From the temporary root, with no .git above
// the working directory, the working directory itself is used.
TEST_F(SettingsTest, ProjectUseWritesWhereCommandsRead) {
    fs::create_directories(dir / "repo/.git");
    fs::create_directories(dir / "repo/game/src");
    env.cwd = (dir / "repo/game/src").string();
    EXPECT_EQ(projectConfigPath(env, ""), (dir / "repo/ostrel.json").string());
    EXPECT_EQ(projectConfigPath(env, "/elsewhere/ostrel.json"), "/elsewhere/ostrel.json");
    env.cwd = dir.path().string();
    EXPECT_EQ(projectConfigPath(env, ""), (dir / "ostrel.json").string());

    writeProjectConfig((dir / "ostrel.json").string(), "https://a.test", "p1", "staging");
    std::ifstream f(dir / "ostrel.json");
    std::string text((std::istreambuf_iterator<char>(f)), {});
    // The project file has two-space indentation, the keys in the order address, project,
    // environment, and a trailing newline.
    EXPECT_EQ(text, "{\n  \"address\": \"https://a.test\",\n  \"project\": \"p1\",\n  \"environment\": \"staging\"\n}\n");
}

TEST_F(SettingsTest, CredentialsAreOwnerOnlyAndSorted) {
    credentials creds;
    creds["https://b.test"] = {"b@x", "id-b", "tok-b"};
    creds["https://a.test"] = {"a@x", "id-a", "tok-<a>"};
    writeCredentials(env, creds);
    os::fileInfo st;
    ASSERT_EQ(os::stat(credsFile(), st), 0);
    EXPECT_EQ(st.mode & 0777, 0600u);
    ASSERT_EQ(os::stat(credsFile().parent_path(), st), 0);
    EXPECT_EQ(st.mode & 0777, 0700u);
    std::ifstream f(credsFile());
    std::string text((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(text,
              "{\n  \"https://a.test\": {\n    \"email\": \"a@x\",\n    \"tokenId\": \"id-a\",\n    \"token\": \"tok-\\u003ca\\u003e\"\n  },\n"
              "  \"https://b.test\": {\n    \"email\": \"b@x\",\n    \"tokenId\": \"id-b\",\n    \"token\": \"tok-b\"\n  }\n}\n");
    // Nothing but the file itself is left in the directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(credsFile().parent_path()), fs::directory_iterator()), 1);
    EXPECT_EQ(readCredentials(env).at("https://a.test").token, "tok-<a>");

    // Whatever the file's mode was, the credentials file is owner-only again after a write.
    fs::permissions(credsFile(), fs::perms(0644));
    // A second write to a file that was loosened to 0644 must bring it back to owner-only.
    writeCredentials(env, creds);
    ASSERT_EQ(os::stat(credsFile(), st), 0);
    EXPECT_EQ(st.mode & 0777, 0600u);
}

// Run from a directory that was removed, the failure says why the working directory is unknown.
TEST(WorkingDirectory, ADeletedOneNamesTheCause) {
    // The process working directory really changes, so the old one is saved. The temporary
    // directory is deleted while it is still current, and environment::process then cannot learn
    // the working directory and leaves cwd empty.
    fs::path back = fs::current_path();
    environment env;
    {
        testing::tempDir gone;
        fs::current_path(gone.path());
        fs::remove(gone.path());
        env = environment::process();
        // The working directory is restored inside the block, so the rest of the test binary runs
        // from a directory that exists.
        fs::current_path(back);
    }
    EXPECT_EQ(env.cwd, "");
    try {
        findProjectConfig(env);
        ADD_FAILURE();
    } catch (const error& e) {
        // Instead of searching from an empty path, findProjectConfig fails and names why the
        // working directory is unknown.
        EXPECT_EQ(e.message(), "working directory: getwd: no such file or directory");
    }
}

// On linux, XDG_CONFIG_HOME changes only the config directory and never the cache directory;
// darwin uses Library under HOME. vars is reset on each row, so a variable from one row does not
// reach the next.
TEST(UserDirectories, FollowThePlatform) {
    environment env;
    env.vars = {{"HOME", "/home/u"}};
    struct {
        std::string platform, var, value, config, cache;
    } cases[] = {
        {"linux", "", "", "/home/u/.config", "/home/u/.cache"},
        {"linux", "XDG_CONFIG_HOME", "/x", "/x", "/home/u/.cache"},
        {"darwin", "", "", "/home/u/Library/Application Support", "/home/u/Library/Caches"},
    };
    for (const auto& c : cases) {
        env.platform = c.platform;
        env.vars = {{"HOME", "/home/u"}};
        if (!c.var.empty()) env.vars[c.var] = c.value;
        EXPECT_EQ(env.userConfigDir(), c.config);
        EXPECT_EQ(env.userCacheDir(), c.cache);
    }
    // On windows the directories come from AppData and LocalAppData rather than HOME. On linux
    // with no variables at all there is no HOME to build from, so the call throws.
    env.platform = "windows";
    env.vars = {{"AppData", "C:\\Users\\u\\AppData\\Roaming"}, {"LocalAppData", "C:\\L"}};
    EXPECT_EQ(env.userConfigDir(), "C:\\Users\\u\\AppData\\Roaming");
    EXPECT_EQ(env.userCacheDir(), "C:\\L");
    env.platform = "linux";
    env.vars = {};
    EXPECT_THROW(env.userConfigDir(), error);
}

}  // namespace
}  // namespace ostrel::config
