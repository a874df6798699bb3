// `ostrel module test` and `ostrel module new` as a user runs them, through the built binary and the real
// Go: the module's tests run against this tool as their test host, their output and exit status reach the
// user, and a new module's own test is green at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>

#include "base/files.h"
#include "base/kept.h"
#include "base/json.h"
#include "base/process.h"
#include "base/testing/temp_dir.h"
#include "support/module_test.h"
#include "support/process_helpers.h"

extern char** environ;

namespace fs = std::filesystem;

namespace ostrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const fs::path fixtures = fs::path(OSTREL_SOURCE_DIR) / "tests" / "generate";

class ModuleCommands : public moduleTest {
protected:
    fs::path copy(const std::string& fixture) { return moduleTest::copy(fixtures / fixture); }
};

// The text of a string member, or empty.
std::string member(const json::value& v, std::string_view key) {
    const json::value* m = v.isObject() ? v.find(key) : nullptr;
    return m && m->isString() ? m->text() : std::string();
}

// The first line of a report; usage failures print the usage text after it.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n') + 1); }

std::vector<json::value> jsonLines(const std::string& text) {
    std::vector<json::value> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(json::parse(line));
    return out;
}

TEST_F(ModuleCommands, TestRunsTheModulesTestsWithTheirFlags) {
    fs::path dir = copy("inventory");

    // From inside the directory, "." is the default; go test's own output reaches the user.
    auto r = ostrel({"module", "test"}, dir);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("ok  \texample.com/inventory"));
    EXPECT_TRUE(fs::exists(dir / "ostrel_gen.go"));
    EXPECT_TRUE(fs::exists(dir / "ostrel_gen_test.go"));

    // The directory, then go test flags in their order.
    r = ostrel({"module", "test", dir.string(), "-count=1", "-run", "TestGrantItem", "-v"}, tmp.path());
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("=== RUN   TestGrantItem"));
    EXPECT_THAT(r.out, Not(HasSubstr("TestTooManyChangesNothing")));

    // With --json the standard output is go test's event stream and nothing else.
    r = ostrel({"module", "test", dir.string(), "--json", "-count=1"}, tmp.path());
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    auto events = jsonLines(r.out);
    ASSERT_FALSE(events.empty());
    bool passed = false;
    for (const auto& e : events) {
        ASSERT_NE(member(e, "Action"), "") << json::encode(e);
        if (member(e, "Action") == "pass" && member(e, "Test") == "TestGrantItem") passed = true;
    }
    EXPECT_TRUE(passed) << r.out;
}

// The package pattern goes before -args (after it, it would be the test binary's and only the root package
// would be tested); a help flag among go test's gets go test's own help and exit status, nothing else.
TEST_F(ModuleCommands, GoTestArgumentsKeepTheirMeaning) {
    fs::path dir = copy("inventory");
    processSpec spec;
    spec.program = "go";
    spec.args = {"test", "-v", "-h"};
    spec.dir = dir.string();
    spec.env = env;
    spec.nullInput = true;
    spec.out = outputSink::capture();
    spec.err = outputSink::capture();
    processResult help = runProcess(spec);
    ASSERT_NE(help.exitCode, 0);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"module", "test", "-v", "-h"},
                                                 std::vector<std::string>{"module", "test", "-run", "X", "--", "--help"}}) {
        SCOPED_TRACE(args.back());
        auto r = ostrel(args, dir);
        EXPECT_EQ(r.code, help.exitCode);
        EXPECT_EQ(r.out, help.out);
        EXPECT_EQ(r.err, help.err);
    }
    EXPECT_FALSE(fs::exists(dir / "ostrel_gen.go"));  // nothing generated for go test's help

    auto r = ostrel({"module", "test", "--wasm", "--time-limit", ""}, dir);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(firstLine(r.err), "ostrel: --time-limit \"\": want a duration such as 30s or 2m, or 0 for no limit\n");

    fs::create_directories(dir / "sub");
    writeFileAtomic(dir / "sub" / "sub_test.go",
                    "package sub\n\nimport \"testing\"\n\nfunc TestSubFails(t *testing.T) {\n"
                    "\tt.Fatal(\"sub failed\")\n}\n");
    r = ostrel({"module", "test", "-count=1", "-run", "GrantItem|SubFails", "-args", "-test.v"}, dir);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("sub failed"));
    EXPECT_THAT(r.out, HasSubstr("ok  \texample.com/inventory"));
}

TEST_F(ModuleCommands, FailingTestsAndBrokenContractsFail) {
    fs::path dir = copy("inventory");
    writeFileAtomic(dir / "zz_fail_test.go",
                    "package main\n\nimport \"testing\"\n\nfunc TestAlwaysFails(t *testing.T) {\n"
                    "\tt.Fatal(\"deliberate failure\")\n}\n");

    auto r = ostrel({"module", "test", "-count=1"}, dir);
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.out, HasSubstr("deliberate failure"));
    EXPECT_THAT(r.err, HasSubstr("ostrel: go test: exit status 1"));

    r = ostrel({"module", "test", "--json", "-count=1"}, dir);
    EXPECT_EQ(r.code, 1);
    auto events = jsonLines(r.out);
    ASSERT_FALSE(events.empty());
    const json::value& last = events.back();
    ASSERT_TRUE(last.find("error")) << r.out;
    EXPECT_EQ(member(*last.find("error"), "code"), "tests_failed");
    EXPECT_EQ(member(*last.find("error"), "message"), "go test: exit status 1");
    bool failed = false;
    for (std::size_t i = 0; i + 1 < events.size(); i++)
        if (member(events[i], "Action") == "fail" && member(events[i], "Test") == "TestAlwaysFails") failed = true;
    EXPECT_TRUE(failed) << r.out;

    // A lock of a release with a function this code lacks: generation refuses before go test starts, and
    // module test never allows the break.
    fs::remove(dir / "zz_fail_test.go");
    writeFileAtomic(dir / "ostrel.lock.json",
                    R"({"functions": {"sell": {"kind": "mutation"}}, "fields": {}, "events": {}, "timers": {}})");
    r = ostrel({"--allow-breaking", "module", "test", "-count=1", "-v"}, dir);
    EXPECT_EQ(r.code, 5) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("ostrel: ostrel.lock.json: "));
    EXPECT_THAT(r.out, Not(HasSubstr("=== RUN")));
}


runOutput runIn(const std::string& binary, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env, const fs::path& dir) {
    processSpec spec;
    spec.program = binary;
    spec.args = args;
    spec.dir = dir.string();
    spec.env = env;
    spec.nullInput = true;
    spec.out = outputSink::capture();
    spec.err = outputSink::capture();
    processResult r = runProcess(spec);
    return {r.exitCode, r.out, r.err};
}

// `go env GOVERSION` of the go on PATH with the given GOTOOLCHAIN.
std::string goVersionOf(std::map<std::string, std::string> env, const std::string& toolchain) {
    processSpec spec;
    spec.program = "go";
    spec.args = {"env", "GOVERSION"};
    spec.env = env;
    spec.env["GOTOOLCHAIN"] = toolchain;
    spec.dir = "/";
    spec.nullInput = true;
    spec.out = outputSink::capture();
    spec.err = outputSink::capture();
    std::string out = runProcess(spec).out;
    return out.substr(0, out.find('\n'));
}

// Whether the tool under test carries a prebuilt front end (`ostrel doctor` says so on a fresh cache).
bool carriesPrebuiltFrontEnd() {
    tempDir home;
    auto env = moduleEnvironment(home / "config");
    env["XDG_CACHE_HOME"] = (home / "cache").string();
    auto r = runOstrel({"doctor"}, env, home.path());
    return r.out.find("front end: the one carried") != std::string::npos;
}

TEST_F(ModuleCommands, NewModulePassesItsTestAtOnce) {
    fs::path work = tmp / "work";
    fs::create_directories(work);
    auto r = ostrel({"module", "new", "clicker"}, work);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    fs::path dir = work / "clicker";
    EXPECT_EQ(r.out, "created the module clicker 0.1.0 in " + dir.string() +
                         "; ostrel module test and ostrel module build run in it\n");
    for (const char* name : {"AGENTS.md", ".gitignore", "go.mod", "main.go", "main_test.go", "manifest.json",
                             "go.work", "ostrel_gen.go", "ostrel_gen_test.go"})
        EXPECT_TRUE(fs::is_regular_file(dir / name)) << name;
    for (const auto& entry : fs::directory_iterator(dir))
        EXPECT_FALSE(entry.path().filename().string().ends_with(".tmpl")) << entry.path();
    EXPECT_EQ(readFile(dir / "go.mod"), "module clicker\n\ngo 1.27.0\n\nrequire ostrel.dev/sdk v0.0.0\n");
    EXPECT_EQ(readFile(dir / ".gitignore"), "go.work\ngo.work.sum\n*.wasm\n*.manifest.json\n");
    EXPECT_EQ(fs::status(dir / "main.go").permissions() & fs::perms::all, fs::perms(0644));
    auto manifest = json::parse(readFile(dir / "manifest.json"));
    EXPECT_EQ(member(manifest, "module"), "clicker");
    EXPECT_EQ(member(manifest, "version"), "0.1.0");

    // The guide names the module and holds its ten sections in order.
    std::string guide = readFile(dir / "AGENTS.md");
    EXPECT_EQ(guide.substr(0, guide.find('\n')), "# The clicker module");
    std::size_t at = 0;
    for (const char* section : {"## Introduction", "## Files", "## Commands", "## Contract",
                                "## The player type and its functions", "## The shared type", "## Content",
                                "## Events, timers and other modules", "## Tests", "## Limits"}) {
        auto found = guide.find(std::string("\n") + section + "\n", at);
        ASSERT_NE(found, std::string::npos) << section;
        at = found + 1;
    }
    EXPECT_THAT(guide, HasSubstr("`ostrel.dev/sdk/ostrel`"));
    EXPECT_THAT(guide, Not(HasSubstr("{{")));

    // The written Go is gofmt-clean, and the module's own test is green.
    processSpec fmt;
    fmt.program = "gofmt";
    fmt.args = {"-l", (dir / "main.go").string(), (dir / "main_test.go").string()};
    fmt.env = env;
    fmt.nullInput = true;
    fmt.out = outputSink::capture();
    fmt.err = outputSink::capture();
    auto formatted = runProcess(fmt);
    EXPECT_EQ(formatted.exitCode, 0) << formatted.err;
    EXPECT_EQ(formatted.out, "");
    r = ostrel({"module", "test", "-count=1", "-v"}, dir);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("--- PASS: TestClick"));
}

// The README's main job on a machine whose Go is older than the SDK's go line and whose go.env says
// GOTOOLCHAIN=local, as distributions ship it: no export needed. On an empty tool cache the front end is the
// one the tool carries (no build of it), when the tool's build had the Go the commands select.
TEST_F(ModuleCommands, TheFirstRunNeedsNoToolchainExportAndBuildsNoFrontEnd) {
    std::string local = goVersionOf(env, "local");
    if (local.rfind("go1.2", 0) != 0 || local >= "go1.27") GTEST_SKIP() << "the go on PATH is " << local;
    env.erase("GOTOOLCHAIN");
    writeFileAtomic(tmp / "go.env", "GOTOOLCHAIN=local\n");
    env["GOENV"] = (tmp / "go.env").string();
    if (!env.contains("GOCACHE")) env["GOCACHE"] = (fs::path(env["XDG_CACHE_HOME"]) / "go-build").string();
    env["XDG_CACHE_HOME"] = (tmp / "cache").string();

    const bool carried = carriesPrebuiltFrontEnd();
    auto r = ostrel({"module", "new", "clicker"}, tmp.path());
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    r = ostrel({"module", "test", "-count=1"}, tmp / "clicker");
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("ok  \tclicker"));
    if (carried) {
        EXPECT_THAT(r.err, Not(HasSubstr("building the Go front end")));
    }
    // An edit starts the front end: the carried one, still no build.
    writeFileAtomic(tmp / "clicker" / "more.go", "package main\n\nconst more = 1\n");
    r = ostrel({"module", "generate"}, tmp / "clicker");
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    if (carried) {
        EXPECT_THAT(r.err, Not(HasSubstr("building the Go front end")));
    }
}

// The new module's first test starts from the outcome module new found: with the front end made to fail,
// the test still runs, and an edit is analysed again (and so meets the broken front end).
TEST_F(ModuleCommands, ANewModuleIsNotAnalysedAgainUntilItChanges) {
    // A tool cache of its own; the go command's build cache stays the shared one.
    if (!env.contains("GOCACHE")) env["GOCACHE"] = (fs::path(env["XDG_CACHE_HOME"]) / "go-build").string();
    env["XDG_CACHE_HOME"] = (tmp / "cache").string();
    auto r = ostrel({"module", "new", "clicker"}, tmp.path());
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    fs::path dir = tmp / "clicker";
    int broken = 0;
    for (const auto& entry : fs::recursive_directory_iterator(tmp / "cache" / "ostrel" / "gofront"))
        if (entry.path().filename() == "gofront" && entry.is_regular_file()) {
            // Of the size of the program it replaces, and recorded as whole: it passes for a good build, so
            // only a run that starts it meets it.
            std::string script = "#!/bin/sh\necho broken front end >&2\nexit 3\n";
            script.resize(std::max<std::size_t>(fs::file_size(entry.path()), script.size()), '#');
            fs::remove(entry.path());
            writeFileAtomic(entry.path(), script, fs::perms(0755));
            recordWhole(entry.path());
            ++broken;
        }
    ASSERT_EQ(broken, 1);

    r = ostrel({"module", "test", "-count=1"}, dir);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("ok"));
    r = ostrel({"module", "build", "--compiler", "go"}, dir);
    ASSERT_EQ(r.code, 0) << r.out << r.err;

    writeFileAtomic(dir / "more.go", "package main\n\nconst more = 1\n");
    r = ostrel({"module", "generate"}, dir);
    EXPECT_NE(r.code, 0);
    EXPECT_THAT(r.err, HasSubstr("broken front end"));
}

// On an empty go build cache, module new compiles and vets what the module's first test needs from outside
// the module (the SDK, the testing package, the standard library under them): that test compiles and vets
// the module's package alone. The compile ahead leaves nothing behind but the build cache's entries and its
// mark, which stands for its settings only: a module made before with another build cache does not make
// this one skip it.
TEST_F(ModuleCommands, ANewModulesFirstTestCompilesOnlyTheModule) {
    if (!env.contains("GOCACHE")) env["GOCACHE"] = (fs::path(env["XDG_CACHE_HOME"]) / "go-build").string();
    env["XDG_CACHE_HOME"] = (tmp / "cache").string();
    auto r = ostrel({"module", "new", "first"}, tmp.path());
    ASSERT_EQ(r.code, 0) << r.out << r.err;

    env["GOCACHE"] = (tmp / "go-build").string();
    r = ostrel({"module", "new", "clicker"}, tmp.path());
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    fs::path dir = tmp / "clicker";
    int marks = 0;
    for (const auto& entry : fs::directory_iterator(tmp / "cache" / "ostrel" / "prebuild")) {
        EXPECT_TRUE(entry.is_regular_file() && entry.path().extension() == ".done") << entry.path();
        ++marks;
    }
    EXPECT_EQ(marks, 2);

    r = ostrel({"module", "test", "-count=1", "-x"}, dir);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("ok  \tclicker"));
    std::set<std::string> compiled;
    int vetted = 0;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("/compile -o ") != std::string::npos) {
            auto at = line.find(" -p ");
            ASSERT_NE(at, std::string::npos) << line;
            compiled.insert(line.substr(at + 4, line.find(' ', at + 4) - at - 4));
        }
        if (line.find("/vet ") != std::string::npos && line.ends_with("vet.cfg")) ++vetted;
    }
    // The module's package with its tests, and the test binary's main package.
    EXPECT_TRUE(compiled.contains("clicker")) << r.err;
    compiled.erase("clicker");
    compiled.erase("main");
    EXPECT_EQ(compiled, std::set<std::string>{}) << r.err;
    EXPECT_EQ(vetted, 1) << r.err;
}

// The compile ahead only saves time: when it cannot run (here its directory in the tool's cache is a file),
// module new makes the same module and its test passes.
TEST_F(ModuleCommands, ANewModuleStandsWithoutItsCompileAhead) {
    if (!env.contains("GOCACHE")) env["GOCACHE"] = (fs::path(env["XDG_CACHE_HOME"]) / "go-build").string();
    env["XDG_CACHE_HOME"] = (tmp / "cache").string();
    auto r = ostrel({"module", "new", "first"}, tmp.path());
    ASSERT_EQ(r.code, 0) << r.out << r.err;

    env["XDG_CACHE_HOME"] = (tmp / "other").string();
    fs::create_directories(tmp / "other" / "ostrel");
    writeFileAtomic(tmp / "other" / "ostrel" / "prebuild", "not a directory");
    fs::create_directories(tmp / "second");
    r = ostrel({"module", "new", "first"}, tmp / "second");
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    for (const char* name : {"go.mod", "main.go", "main_test.go", "manifest.json", "ostrel_gen.go", "ostrel_gen_test.go"})
        EXPECT_EQ(readFile(tmp / "second" / "first" / name), readFile(tmp / "first" / name)) << name;
    EXPECT_EQ(readFile(tmp / "other" / "ostrel" / "prebuild"), "not a directory");
    r = ostrel({"module", "test", "-count=1"}, tmp / "second" / "first");
    ASSERT_EQ(r.code, 0) << r.out << r.err;
}

TEST_F(ModuleCommands, NewModuleInTheCurrentDirectoryAndWithAReleaseVersion) {
    fs::path dir = tmp / "arena2";
    fs::create_directories(dir);
    auto r = ostrel({"module", "new", ".", "--json"}, dir);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "{\"module\":\"arena2\",\"version\":\"0.1.0\",\"directory\":" +
                         json::encode(json::value::string(dir.string())) + "}\n");

    // A release build requires the SDK at its own version; go.work still finds the carried copy.
    fs::path work = tmp / "release";
    fs::create_directories(work);
    r = runIn(OSTREL_RELEASE_BINARY, {"module", "new", "a1"}, env, work);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(readFile(work / "a1" / "go.mod"), "module a1\n\ngo 1.27.0\n\nrequire ostrel.dev/sdk v1.9.0\n");
}

TEST_F(ModuleCommands, NewModuleRefusals) {
    fs::path work = tmp / "work";
    fs::create_directories(work / "taken");
    writeFileAtomic(work / "taken" / ".hidden", "keep");
    const std::string naming = "a module is named with lowercase letters and digits, starting with a letter: ";
    struct refusal {
        std::vector<std::string> args;
        int code;
        std::string message;
    };
    const refusal refusals[] = {
        {{}, 2, "ostrel module new takes the name of one module"},
        {{"one", "two"}, 2, "ostrel module new takes the name of one module"},
        {{"2fast"}, 2, naming + "\"2fast\""},
        {{"my-module"}, 2, naming + "\"my-module\""},
        {{"Clicker"}, 2, naming + "\"Clicker\""},
        {{"/"}, 2, naming + "\"\""},
        {{""}, 2, naming + "\"\""},
        // Names that give no Go module that builds and tests.
        {{"go"}, 2, "a module cannot be named \"go\": Go reserves that name"},
        {{"type"}, 2, "a module cannot be named \"type\": Go reserves that name"},
        {{"std"}, 2, "a module cannot be named \"std\": Go reserves that name"},
        {{"../outside/main"}, 2, "a module cannot be named \"main\": Go reserves that name"},
        {{"vendor"}, 2, "a module cannot be named \"vendor\": Go reserves that name"},
        // Every directory of the standard library of the Go in use: packages, those behind an experiment,
        // and directories that hold only packages below them.
        {{"fmt"}, 2, "a module cannot be named \"fmt\": Go's standard library has a directory of that name"},
        {{"arena"}, 2, "a module cannot be named \"arena\": Go's standard library has a directory of that name"},
        {{"archive"}, 2, "a module cannot be named \"archive\": Go's standard library has a directory of that name"},
        {{"taken"}, 5, (work / "taken").string() + " is not empty"},
    };
    for (const auto& c : refusals) {
        std::vector<std::string> args = {"module", "new"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = ostrel(args, work);
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_EQ(firstLine(r.err), "ostrel: " + c.message + "\n");
    }
    auto r = ostrel({"module", "new", "--json", "taken"}, work);
    EXPECT_THAT(r.out, HasSubstr("\"code\":\"directory_not_empty\""));
    // Nothing was written anywhere.
    EXPECT_EQ(readFile(work / "taken" / ".hidden"), "keep");
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(work)) left.push_back(e.path().lexically_relative(work).string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"taken", "taken/.hidden"}));
    EXPECT_FALSE(fs::exists(tmp / "outside"));
}

// The names of a directory's entries, hidden ones included, in order.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A module may be made anywhere: beside the current directory, by an absolute path, through a link.
TEST_F(ModuleCommands, NewModuleOutsideTheCurrentDirectory) {
    fs::path work = tmp / "work";
    fs::create_directories(work);
    fs::create_directories(tmp / "real");
    fs::create_directory_symlink(tmp / "real", work / "linked");
    struct place {
        std::string argument;
        fs::path made;
    } places[] = {
        {"../game/inventory", tmp / "game" / "inventory"},
        {(tmp / "abs" / "shop").string(), tmp / "abs" / "shop"},
        {"linked/castle", tmp / "real" / "castle"},
    };
    for (const auto& p : places) {
        SCOPED_TRACE(p.argument);
        auto r = ostrel({"module", "new", p.argument, "--json"}, work);
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_TRUE(fs::is_regular_file(p.made / "ostrel_gen.go"));
        EXPECT_EQ(member(json::parse(readFile(p.made / "manifest.json")), "module"), p.made.filename().string());
        // Nothing of the staging is left beside it.
        EXPECT_EQ(entries(p.made.parent_path()), std::vector<std::string>{p.made.filename().string()});
    }
    EXPECT_EQ(entries(work), std::vector<std::string>{"linked"});
}

// A module that cannot be finished leaves nothing: no files, no directory, not the parents made for it; an
// empty directory it was to fill stays as it was. A retry then works.
TEST_F(ModuleCommands, AFailedNewModuleLeavesNothingBehind) {
    fs::path work = tmp / "work";
    fs::create_directories(work / "empty");
    // The only go is too old, and the pinned one cannot be downloaded: preparing the new module fails after
    // its files were written.
    fs::path bin = tmp / "old-go";
    fs::create_directories(bin);
    writeFileAtomic(bin / "go", "#!/bin/sh\necho go1.24.1\necho /old/go\n", fs::perms(0755));
    auto broken = env;
    broken["PATH"] = bin.string() + ":/usr/bin:/bin";
    broken["XDG_CACHE_HOME"] = (tmp / "cache").string();
    for (const char* argument : {"clicker", "deep/er/clicker", "empty"}) {
        SCOPED_TRACE(argument);
        auto r = runOstrel({"module", "new", argument}, broken, work);
        EXPECT_EQ(r.code, 7) << r.err;
        EXPECT_EQ(entries(work), std::vector<std::string>{"empty"});
        EXPECT_TRUE(fs::is_empty(work / "empty"));
    }
    auto r = ostrel({"module", "new", "empty"}, work);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(fs::is_regular_file(work / "empty" / "ostrel_gen.go"));
    EXPECT_EQ(std::count_if(fs::directory_iterator(work / "empty"), fs::directory_iterator(),
                            [](const auto& e) { return e.path().filename().string().find(".ostrel-tmp-") != std::string::npos; }),
              0);
}

// A module directory that is not there is reported as such, before any Go is looked for (the only go here
// is too old) and before anything is asked or written.
TEST_F(ModuleCommands, AMissingModuleDirectoryIsReportedAsSuch) {
    fs::path dir = copy("inventory");
    writeFileAtomic(tmp / "file", "x");
    fs::path bin = tmp / "old-go";
    fs::create_directories(bin);
    writeFileAtomic(bin / "go", "#!/bin/sh\necho go1.24.1\necho /old/go\n", fs::perms(0755));
    env["PATH"] = bin.string() + ":/usr/bin:/bin";
    env["OSTREL_TOKEN"] = "t";
    const std::string missing = "the module directory " + (tmp / "nosuch").string() + " does not exist";
    struct cmd {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"test", "/nonexist"}, "the module directory /nonexist does not exist"},
        {{"build", "nosuch"}, missing},
        {{"generate", "nosuch"}, missing},
        {{"publish", "nosuch", "--project", "p", "--address", "http://127.0.0.1:9"}, missing},
        {{"test", "file"}, (tmp / "file").string() + " is not a directory"},
        {{"require", "inventory@^1", "nosuch", "--project", "p", "--address", "http://127.0.0.1:9"}, missing},
        {{"require", dir.string(), "nosuch"}, missing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        std::vector<std::string> args = {"module"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("--json");
        auto r = ostrel(args, tmp.path());
        EXPECT_EQ(r.code, 6) << r.out;
        EXPECT_EQ(r.out, "{\"error\":{\"code\":\"invalid_module\",\"message\":" +
                             json::encode(json::value::string(c.message)) + "}}\n");
    }
    EXPECT_FALSE(fs::exists(tmp / "nosuch"));
    EXPECT_FALSE(fs::exists(dir / "ostrel_gen.go"));

    // A directory without manifest.json is no module: every module command says so as generate does, with
    // the hint for ".", before a Go is looked for and before the tree below is read or anything written.
    fs::path empty = tmp / "empty";
    fs::create_directories(empty / "deep" / "er");
    const std::string here = "no manifest.json in " + empty.string() + ", run this command in the module directory";
    const std::string there = "no manifest.json in " + empty.string();
    struct run {
        fs::path dir;
        std::vector<std::string> args;
        std::string message;
    } runs[] = {
        {empty, {"test"}, here},
        {empty, {"test", "--watch"}, here},
        {empty, {"test", "--wasm", "--compiler", "go"}, here},
        {empty, {"build"}, here},
        {empty, {"generate"}, here},
        {empty, {"generate", "--check"}, here},
        {empty, {"publish", "--project", "p", "--address", "http://127.0.0.1:9"}, here},
        {empty, {"require", "inventory@^1", "--project", "p", "--address", "http://127.0.0.1:9"}, here},
        {empty, {"require", dir.string()}, here},
        {tmp.path(), {"test", "empty", "-run", "X"}, there},
        {tmp.path(), {"build", "empty"}, there},
        {tmp.path(), {"require", "empty", dir.string()}, there},
    };
    for (const auto& c : runs) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        std::vector<std::string> args = {"module"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = ostrel(args, c.dir);
        EXPECT_EQ(r.code, 6) << r.err;
        EXPECT_EQ(r.err, "ostrel: " + c.message + "\n");
    }
    EXPECT_EQ(entries(empty), std::vector<std::string>{"deep"});
    EXPECT_FALSE(fs::exists(dir / "requires"));

    // Its help is the one command that needs no module.
    for (const char* help : {"--help", "-h"}) {
        auto r = ostrel({"module", "test", help}, empty);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_THAT(r.out, ::testing::StartsWith("ostrel module test [directory] [go test flags]"));
        EXPECT_THAT(r.out, HasSubstr("--time-limit"));
    }
}

TEST_F(ModuleCommands, BuildWritesTheModuleAndItsManifestInItsDirectory) {
    fs::path work = tmp / "work";
    fs::create_directories(work);
    auto r = ostrel({"module", "new", "clicker"}, work);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    fs::path dir = work / "clicker";

    // An unknown compiler fails before anything is built.
    r = ostrel({"module", "build", "--compiler", "gcc"}, dir);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(firstLine(r.err), "ostrel: unknown compiler \"gcc\", want tinygo or go\n");
    EXPECT_FALSE(fs::exists(dir / "clicker.wasm"));

    // Built from elsewhere, the artefacts land in the module's directory, named after it.
    fs::create_directories(tmp / "other");
    r = ostrel({"module", "build", "--compiler", "go", "--json", "../work/clicker"}, tmp / "other");
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "{\"module\":\"clicker\",\"version\":\"0.1.0\"}\n");
    std::string wasm = readFile(dir / "clicker.wasm");
    ASSERT_GE(wasm.size(), 8u);
    EXPECT_EQ(wasm.substr(0, 4), std::string("\0asm", 4));
    // What the runtime relies on: a valid module that exports handle and imports the host's functions.
    // scripts/setup installs wabt.
    const char* path = std::getenv("PATH");
    if (lookPath("wasm-validate", path ? path : "").empty()) {
        ADD_FAILURE() << "wasm-validate and wasm-objdump (Debian's wabt) are missing: run scripts/setup";
    } else {
        auto tool = [&](const std::vector<std::string>& args) {
            processSpec spec;
            spec.program = args[0];
            spec.args.assign(args.begin() + 1, args.end());
            spec.env = env;
            spec.nullInput = true;
            spec.out = outputSink::capture();
            spec.err = outputSink::capture();
            return runProcess(spec);
        };
        auto valid = tool({"wasm-validate", (dir / "clicker.wasm").string()});
        EXPECT_EQ(valid.exitCode, 0) << valid.out << valid.err;
        auto dump = tool({"wasm-objdump", "-x", (dir / "clicker.wasm").string()});
        ASSERT_EQ(dump.exitCode, 0) << dump.err;
        EXPECT_THAT(dump.out, HasSubstr("-> \"handle\""));
        EXPECT_THAT(dump.out, HasSubstr("<- ostrel_v3.op"));
    }
    std::string manifestText = readFile(dir / "clicker.manifest.json");
    EXPECT_EQ(manifestText.back(), '\n');
    EXPECT_EQ(manifestText.substr(0, 4), "{\n  ");
    EXPECT_EQ(fs::status(dir / "clicker.manifest.json").permissions() & fs::perms::all, fs::perms(0644));
    auto manifest = json::parse(manifestText);
    EXPECT_EQ(member(manifest, "module"), "clicker");
    ASSERT_TRUE(manifest.find("functions") && manifest.find("functions")->find("click")) << manifestText;
    EXPECT_EQ(member(*manifest.find("functions")->find("click"), "kind"), "mutation");
    EXPECT_FALSE(fs::exists(tmp / "other" / "clicker.wasm"));
    EXPECT_TRUE(fs::is_empty(tmp / "other"));

    // Built again unchanged, the module the go command wrote stays the same file: the go command finds it
    // up to date and links nothing (a file removed first, or linked anew, would not be the one a second
    // name still points at); so does its manifest, which has nothing to change.
    fs::create_hard_link(dir / "clicker.wasm", tmp / "clicker.wasm.before");
    fs::create_hard_link(dir / "clicker.manifest.json", tmp / "clicker.manifest.json.before");
    r = ostrel({"module", "build", "--compiler", "go"}, dir);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(fs::hard_link_count(dir / "clicker.wasm"), 2u);
    EXPECT_EQ(fs::hard_link_count(dir / "clicker.manifest.json"), 2u);
    EXPECT_EQ(readFile(dir / "clicker.manifest.json"), manifestText);
    fs::remove(tmp / "clicker.wasm.before");
    fs::remove(tmp / "clicker.manifest.json.before");

    // A compiler that fails: its output reaches the standard error and the build fails with exit 7.
    fs::path fake = tmp / "tinygo";
    writeFileAtomic(fake, "#!/bin/sh\necho \"tinygo was asked: $*\" >&2\nexit 3\n", fs::perms(0755));
    env["OSTREL_TINYGO"] = fake.string();
    env["WASMOPT"] = fake.string();
    r = ostrel({"module", "build", "--json"}, dir);
    EXPECT_EQ(r.code, 7);
    EXPECT_THAT(r.err, HasSubstr("tinygo was asked: build -target=wasip1 -buildmode=c-shared -no-debug -gc=leaking "
                                 "-scheduler=none -o clicker.wasm .\n"));
    EXPECT_EQ(r.out, "{\"error\":{\"code\":\"build_failed\",\"message\":\"tinygo build: exit status 3\"}}\n");

    // TinyGo by default: it runs in the module directory with WASMOPT set, and its output is the module.
    fs::remove(dir / "clicker.manifest.json");
    fs::path wasmopt = tmp / "wasm-opt";
    writeFileAtomic(wasmopt, "#!/bin/sh\nexit 0\n", fs::perms(0755));
    writeFileAtomic(fake,
                    "#!/bin/sh\necho \"$PWD|$WASMOPT|$*\" > \"" + (tmp / "tinygo.log").string() +
                        "\"\nprintf 'tiny' > clicker.wasm\n",
                    fs::perms(0755));
    env["WASMOPT"] = wasmopt.string();
    r = ostrel({"module", "build"}, dir);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(readFile(tmp / "tinygo.log"),
              dir.string() + "|" + wasmopt.string() +
                  "|build -target=wasip1 -buildmode=c-shared -no-debug -gc=leaking -scheduler=none -o clicker.wasm .\n");
    EXPECT_EQ(readFile(dir / "clicker.wasm"), "tiny");
    EXPECT_EQ(json::encodeFile(json::parse(readFile(dir / "clicker.manifest.json"))), manifestText);

    // A compiler that succeeds without writing the module: the build fails, and the earlier build's module
    // and manifest are gone rather than left to pass for this one.
    writeFileAtomic(fake, "#!/bin/sh\nexit 0\n", fs::perms(0755));
    r = ostrel({"module", "build", "--json"}, dir);
    EXPECT_EQ(r.code, 7) << r.err;
    EXPECT_EQ(r.out, "{\"error\":{\"code\":\"build_failed\",\"message\":\"tinygo build: exited 0 but wrote no clicker.wasm\"}}\n");
    EXPECT_FALSE(fs::exists(dir / "clicker.wasm"));
    EXPECT_FALSE(fs::exists(dir / "clicker.manifest.json"));
}

TEST_F(ModuleCommands, AGoOutsideTheRangeIsSwitchedToGo1273ForEveryGoCommand) {
    fs::path dir = copy("inventory");
    // The go on the search path says it is Go 1.24 unless GOTOOLCHAIN asks for 1.27.3, in which case it is
    // the real go (which has that toolchain in its module cache already).
    fs::path bin = tmp / "old-go";
    fs::create_directories(bin);
    writeFileAtomic(bin / "go",
                    "#!/bin/sh\n[ \"$GOTOOLCHAIN\" = go1.27.3 ] && exec " + goCommand() +
                        " \"$@\"\necho \"$*\" >> " + (tmp / "old-go.log").string() + "\n"
                        "[ \"$1\" = env ] && { echo go1.24.1; echo /old/go; exit 0; }\nexit 9\n",
                    fs::perms(0755));
    env["PATH"] = bin.string() + ":" + env["PATH"];
    env.erase("GOTOOLCHAIN");
    auto r = ostrel({"module", "test", "-count=1", "-run", "TestGrantItem"}, dir);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("ok  \texample.com/inventory"));
    // Only the first question went to the old go; everything after it ran Go 1.27.3.
    EXPECT_EQ(readFile(tmp / "old-go.log"), "env GOVERSION GOROOT\n");
}

TEST_F(ModuleCommands, WithoutASuitableGoThePinnedGoIsNeededAndNoneIsDownloadedUnchecked) {
    fs::path dir = copy("inventory");
    // The only go on the search path is too old to switch toolchains; the tool carries no digest for the
    // pinned Go yet, so it refuses the download before any request and says what to do instead.
    fs::path bin = tmp / "old-go";
    fs::create_directories(bin);
    writeFileAtomic(bin / "go", "#!/bin/sh\necho go1.20.14\necho /old/go\n", fs::perms(0755));
    env["PATH"] = bin.string() + ":/usr/bin:/bin";
    env["XDG_CACHE_HOME"] = (tmp / "cache").string();
#if defined(__x86_64__)
    const std::string processor = "amd64";
#elif defined(__aarch64__)
    const std::string processor = "arm64";
#else
    GTEST_SKIP() << "the tool downloads no Go for this processor";
#endif
    for (const char* command : {"generate", "test", "build"}) {
        SCOPED_TRACE(command);
        auto r = ostrel({"module", command, "--json"}, dir);
        EXPECT_EQ(r.code, 7) << r.err;
        EXPECT_EQ(r.out, "{\"error\":{\"code\":\"build_failed\",\"message\":\"the go on PATH is go1.20.14, older than the SDK's go 1.27.0: "
                         "download Go 1.27.3: no pinned SHA-256 for "
                         "https://go.dev/dl/go1.27.3.linux-" + processor + ".tar.gz; put Go 1.27 on PATH, or "
                         "Go 1.21 or newer, which fetches Go 1.27.3 itself\"}}\n");
    }
    EXPECT_FALSE(fs::exists(dir / "ostrel_gen.go"));
    EXPECT_FALSE(fs::exists(tmp / "cache/ostrel/toolchain/go-1.27.3"));
}

// A named pipe where the tool reads a file of the module or of the user's folders: the command fails at
// once, naming the path and what stands there, instead of waiting for a writer that never comes.
// A module's JSON input far larger than any real one (here a sparse file of 2 GiB) is refused before it is
// read, naming the file, rather than read whole into memory.
TEST_F(ModuleCommands, AnInputFarTooLargeIsRefusedUnread) {
    for (std::string name : {"manifest.json", "requires/inventory.json", "samples/huge.json", "ostrel.lock.json"}) {
        SCOPED_TRACE(name);
        fs::remove_all(tmp / "shop");
        fs::path dir = copy("shop");
        fs::create_directories((dir / name).parent_path());
        writeFileAtomic(dir / name, "{}");
        fs::resize_file(dir / name, std::uintmax_t{2} << 30);
        auto r = ostrel({"module", "generate", dir.string()}, tmp.path());
        EXPECT_NE(r.code, 0);
        EXPECT_THAT(r.err, HasSubstr((dir / name).string() + ": larger than 64 MiB")) << r.err;
    }
}

TEST_F(ModuleCommands, ANamedPipeWhereAFileIsReadFailsAtOnce) {
    struct {
        std::string name;  // made a named pipe, in the module or (from "config/") in the configuration
        std::vector<std::string> args;
        bool passedBefore = false;  // after a passing module test, whose kept outcome skips the analysis
    } cases[] = {
        {"manifest.json", {"module", "generate", "shop"}},
        {"shop.go", {"module", "generate", "shop"}},
        {"shop_test.go", {"module", "test", "shop"}},
        {"x_test.go", {"module", "test", "shop"}, true},
        {"sub/x.go", {"module", "test", "shop"}},
        {"sub/deeper/x_test.go", {"module", "test", "shop", "-run", "X"}, true},
        {"requires/inventory.json", {"module", "generate", "shop"}},
        {"samples/starter.json", {"module", "generate", "shop"}},
        {"ostrel.json", {"module", "require", "inventory@^1", "--address", "http://127.0.0.1:9"}},
        {"config/ostrel/credentials.json", {"whoami", "--address", "http://127.0.0.1:9"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp / "shop");
        fs::remove_all(tmp / "config");
        fs::path dir = copy("shop");
        if (c.passedBefore) {
            ASSERT_EQ(ostrel({"module", "test", dir.string()}, dir).code, 0);
        }
        fs::path pipe = c.name.starts_with("config/") ? tmp / c.name : dir / c.name;
        fs::create_directories(pipe.parent_path());
        fs::remove(pipe);
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
        // A command that blocks is ended by timeout (exit 124) rather than holding the suite; the bound leaves
        // room for a first build of the front end.
        std::vector<std::string> args = {"300", ostrelBinary()};
        for (const auto& a : c.args) args.push_back(a == "shop" ? dir.string() : a);
        processSpec spec;
        spec.program = "timeout";
        spec.args = args;
        spec.env = env;
        spec.dir = dir.string();
        spec.nullInput = true;
        spec.out = outputSink::capture();
        spec.err = outputSink::capture();
        processResult r = runProcess(spec);
        EXPECT_NE(r.exitCode, 0);
        EXPECT_NE(r.exitCode, 124) << "the command waited on the named pipe";
        EXPECT_THAT(r.err, HasSubstr(pipe.string() + ": is a named pipe")) << r.err;
    }
}

}  // namespace
}  // namespace ostrel::testing
