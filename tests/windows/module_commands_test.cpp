// The module commands of ostrel.exe as a user runs them on Windows, against a stand-in go.exe (the compiled
// stand-in, tests/windows/standin) that answers what the tool and its front end ask of the go command and
// records every run: its arguments, environment and working directory. What is checked is the tool's side
// of each go invocation: the program found through Path, the paths and their quoting, the working
// directory, the environment (GOTOOLCHAIN, GOOS/GOARCH, OSTREL), in a module directory and a user profile
// whose names hold spaces and letters outside ASCII. The go command's own work (compiling, testing) is the
// Linux suite's, with the real Go.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/environment.h"
#include "base/files.h"
#include "base/os/path_text.h"
#include "base/process.h"
#include "base/testing/temp_dir.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using nlohmann::json;

fs::path u8path(std::string_view s) { return os::pathFromUtf8(std::string(s)); }
std::string text(const fs::path& p) { return os::utf8Text(p); }

// The release the tool switches a go outside its range to.
constexpr const char* pinnedRelease = "go1.27.3";

struct run {
    int code = 0;
    std::string out, err;
};

struct goRun {
    std::vector<std::string> args;
    std::string dir;
    std::map<std::string, std::string> env;  // names as the child saw them

    // A variable by name without regard to case, as Windows looks names up; nullopt when unset.
    std::optional<std::string> get(std::string_view name) const {
        for (const auto& [k, v] : env)
            if (k.size() == name.size() &&
                std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return std::toupper(a) == std::toupper(b); }))
                return v;
        return std::nullopt;
    }
};

class ModuleCommandsOnWindows : public ::testing::Test {
protected:
    testing::tempDir tmp;
    fs::path goRoot, goExe, profile, work;
    std::map<std::string, std::string> env;

    // The release the carried front end was built with; the stand-in claims it, so that the tool uses that
    // front end as it is (and its go list answer holds export data of that release).
    std::string goRelease;

    void SetUp() override {
        goRelease = readFile(fs::path(OSTREL_FRONT_END_RELEASE));
        while (!goRelease.empty() && std::isspace(static_cast<unsigned char>(goRelease.back()))) goRelease.pop_back();
        if (goRelease.empty()) GTEST_SKIP() << "the build carries no prebuilt front end (no usable go when it was built)";
        goRoot = tmp.path() / u8path("Go 1.27 für Windows");
        goExe = goRoot / "bin" / "go.exe";
        fs::create_directories(goRoot / "bin");
        fs::copy_file(OSTREL_STANDIN, goExe);
        // What the tool reads of a Go root itself: its release and the standard library's directory names.
        writeFileAtomic(goRoot / "VERSION", goRelease + "\ntime 2026-01-01T00:00:00Z\n");
        for (const char* d : {"fmt", "net/http", "testing"}) fs::create_directories(goRoot / "src" / d);
        answer(goRelease);

        profile = tmp.path() / u8path("Zoë Müller");
        work = tmp.path() / u8path("Spiele mit Leerzeichen 模块");
        fs::create_directories(work);
        env = environment::process().vars;
        for (auto it = env.begin(); it != env.end();) {
            std::string upper = it->first;
            for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            bool drop = upper == "PATH" || upper == "GOTOOLCHAIN" || upper == "GOFLAGS" || upper == "GOROOT" ||
                        upper == "OSTREL" || upper == "APPDATA" || upper == "LOCALAPPDATA";
            it = drop ? env.erase(it) : std::next(it);
        }
        // Windows spells it Path; a second entry after the go shows that the list is split at ';'.
        env["Path"] = text(goRoot / "bin") + ";C:\\windows\\system32;C:\\windows";
        env["AppData"] = text(profile / "AppData" / "Roaming");
        env["LocalAppData"] = text(profile / "AppData" / "Local");
        env["OSTREL_NO_UPDATE_CHECK"] = "1";
    }

    // The stand-in's rules: the release the go on Path reports (and that of GOTOOLCHAIN=go1.27.3, which the
    // tool sets when the first is outside the range it supports), the SDK's listing, a build that writes
    // its -o file, and a test run that passes.
    void answer(const std::string& release) {
        const std::string root = text(goRoot) + "\n";
        const json switched = {{"GOTOOLCHAIN", pinnedRelease}};
        json rules = json::array({
            {{"args", {"env", "GOVERSION", "GOROOT"}}, {"when", switched}, {"stdout", goRelease + "\n" + root}},
            {{"args", {"env", "GOVERSION", "GOROOT"}}, {"stdout", release + "\n" + root}},
            {{"args", {"env", "GOVERSION"}}, {"stdout", goRelease + "\n"}},
            {{"args", {"list", "..."}}, {"stdoutFile", OSTREL_GO_LIST_ANSWER}},
            {{"args", {"build", "-buildmode=c-shared", "-o", "*", "."}},
             {"write", {{"-o", std::string("\0asm\x01\0\0\0", 8)}}}},
            {{"args", {"test", "..."}}, {"stdout", "ok  \tclicker\t0.011s\n"}},
        });
        writeFileAtomic(goRoot / "bin" / "go.json", json{{"rules", rules}}.dump());
    }

    run ostrel(const std::vector<std::string>& args, const fs::path& dir) {
        processSpec spec;
        spec.program = OSTREL_BINARY;
        spec.args = args;
        spec.dir = text(dir);
        spec.env = env;
        spec.nullInput = true;
        spec.out = outputSink::capture();
        spec.err = outputSink::capture();
        processResult r = runProcess(spec);
        // Standard output is in text mode on Windows: line ends come out as CR LF.
        auto lf = [](std::string s) {
            s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
            return s;
        };
        return {r.exitCode, lf(r.out), lf(r.err)};
    }

    // The go runs the stand-in recorded since the last call, in order.
    std::vector<goRun> goRuns() {
        std::vector<goRun> out;
        fs::path log = goRoot / "bin" / "go.log";
        std::string all = readFileIfExists(log).value_or("");
        fs::remove(log);
        std::size_t start = 0;
        for (std::size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
            json j = json::parse(all.substr(start, end - start));
            goRun r;
            r.args = j["args"].get<std::vector<std::string>>();
            r.dir = j["dir"].get<std::string>();
            for (const auto& kv : j["env"].get<std::vector<std::string>>()) {
                auto eq = kv.find('=', 1);
                if (eq != std::string::npos) r.env[kv.substr(0, eq)] = kv.substr(eq + 1);
            }
            out.push_back(std::move(r));
        }
        return out;
    }
};

// module new, generate, build --compiler go and test in a directory with spaces and letters outside ASCII:
// each go invocation gets the arguments, working directory and environment the tool means.
TEST_F(ModuleCommandsOnWindows, EveryGoInvocationOfTheModuleCommands) {
    auto r = ostrel({"module", "new", "clicker"}, work);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const fs::path dir = work / "clicker";
    EXPECT_THAT(r.out, HasSubstr(text(dir)));
    for (const char* f : {"go.mod", "go.work", "main.go", "manifest.json", "ostrel_gen.go", "ostrel_gen_test.go"})
        EXPECT_TRUE(fs::exists(dir / f)) << f;
    auto runs = goRuns();
    // The go on Path answers where its root is; the front end asks the go of that root for the SDK's export
    // data. Both run in the new module's directory while it is being made beside its final place.
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_THAT(runs[0].args, ElementsAre("env", "GOVERSION", "GOROOT"));
    ASSERT_GE(runs[1].args.size(), 4u);
    EXPECT_THAT(std::vector<std::string>(runs[1].args.begin(), runs[1].args.begin() + 3), ElementsAre("list", "-e", "-export"));
    EXPECT_THAT(std::vector<std::string>(runs[1].args.end() - 2, runs[1].args.end()), ElementsAre("--", "ostrel.dev/sdk/ostrel"));
    for (const auto& g : runs) {
        EXPECT_EQ(u8path(g.dir).parent_path(), work) << g.dir;
        EXPECT_EQ(g.get("GOTOOLCHAIN"), std::nullopt) << "a go within the range is used as it is";
    }
    // The go.work the module builds in names the SDK the tool carries, in the user's cache.
    std::string quoted;
    for (char c : text(profile / "AppData" / "Local" / "ostrel" / "sdk")) quoted += c == '\\' ? std::string("\\\\") : std::string(1, c);
    EXPECT_THAT(readFile(dir / "go.work"), HasSubstr("\"" + quoted));

    r = ostrel({"module", "generate"}, dir);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    for (const auto& g : goRuns()) {
        EXPECT_EQ(u8path(g.dir), dir) << g.args[0];
        EXPECT_EQ(g.get("GOTOOLCHAIN"), std::nullopt);
    }

    // Built from a sibling directory, through a relative path with the other separator and one at its end.
    fs::create_directories(work / "other");
    r = ostrel({"module", "build", "--compiler", "go", "--json", "..\\clicker\\"}, work / "other");
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "{\"module\":\"clicker\",\"version\":\"0.1.0\"}\n");
    runs = goRuns();
    ASSERT_FALSE(runs.empty());
    const goRun& build = runs.back();
    EXPECT_THAT(build.args, ElementsAre("build", "-buildmode=c-shared", "-o", "clicker.wasm", "."));
    EXPECT_EQ(u8path(build.dir), dir);
    EXPECT_EQ(build.get("GOOS"), "wasip1");
    EXPECT_EQ(build.get("GOARCH"), "wasm");
    EXPECT_EQ(readFile(dir / "clicker.wasm"), std::string("\0asm\x01\0\0\0", 8));
    EXPECT_TRUE(fs::exists(dir / "clicker.manifest.json"));
    EXPECT_TRUE(fs::is_empty(work / "other"));

    // go test gets the user's flags before the packages, and this executable as the tests' host.
    r = ostrel({"module", "test", "-run", "TestClick", "-count=1"}, dir);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "ok  \tclicker\t0.011s\n");
    runs = goRuns();
    ASSERT_FALSE(runs.empty());
    const goRun& test = runs.back();
    EXPECT_THAT(test.args, ElementsAre("test", "-run", "TestClick", "-count=1", "./..."));
    EXPECT_EQ(u8path(test.dir), dir);
    ASSERT_TRUE(test.get("OSTREL"));
    EXPECT_TRUE(fs::equivalent(u8path(*test.get("OSTREL")), fs::path(OSTREL_BINARY))) << *test.get("OSTREL");
    EXPECT_EQ(test.get("GOOS"), std::nullopt);
    // The user's environment reaches the go command, Path among it as one variable.
    EXPECT_EQ(test.get("LocalAppData"), env["LocalAppData"]);
    EXPECT_EQ(test.get("PATH"), env["Path"]);
}

// A go on Path outside the supported range is switched to the pinned release for every later go command,
// the front end's included, through GOTOOLCHAIN in their environment.
TEST_F(ModuleCommandsOnWindows, AGoOutsideTheRangeIsSwitchedForEveryGoCommand) {
    if (goRelease != pinnedRelease) GTEST_SKIP() << "the carried front end was built with " << goRelease;
    answer("go1.24.1");
    auto r = ostrel({"module", "new", "clicker"}, work);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    r = ostrel({"module", "test"}, work / "clicker");
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    auto runs = goRuns();
    ASSERT_GE(runs.size(), 3u);
    EXPECT_THAT(runs[0].args, ElementsAre("env", "GOVERSION", "GOROOT"));
    EXPECT_EQ(runs[0].get("GOTOOLCHAIN"), std::nullopt);
    // Each command asks the go on Path first, as it is; everything after that runs the pinned release.
    for (std::size_t i = 1; i < runs.size(); ++i) {
        if (runs[i].args == std::vector<std::string>{"env", "GOVERSION", "GOROOT"} && !runs[i].get("GOTOOLCHAIN")) continue;
        EXPECT_EQ(runs[i].get("GOTOOLCHAIN"), pinnedRelease) << runs[i].args[0];
    }
    EXPECT_EQ(runs.back().args.front(), "test");
}

}  // namespace
}  // namespace ostrel
