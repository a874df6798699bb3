/*
 * Tests the bridge to the Go front end in two groups. FrontEnd starts the real front end in the
 * shop test module for each test. It checks the syntax that parse returns, the facts that check
 * returns, and that failures come back as messages while the same process keeps answering.
 * FrontEndBuild works in a fresh temporary cache, and compiles small Go programs laid out as
 * "gofront" under a made-up version label. With them it tests cache keys, concurrent builds,
 * failed builds, crashed and killed processes, carried prebuilt programs, damaged cache entries,
 * and the fallback to a source build when a prebuilt front end cannot read export data. check
 * always needs a parse before it.
 */
#include "module/frontend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/failure.h"
#include "base/files.h"
#include "base/testing/temp_dir.h"
#include "module/testing/go_env.h"
#include "module/workspace.h"

namespace ostrel::module {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The shop module's player.go and other.go are parsed by the FrontEnd tests, and the line numbers
// asserted below (6, 48, 49, 102) are positions in those files, so editing them changes the
// expectations.
const std::string shopDir = std::string(OSTREL_SOURCE_DIR) + "/tests/modules/shop";
const std::string sdkPackage = "ostrel.dev/sdk/ostrel";

// Returns the message of the ostrel error that f throws, or "(no error)" so that an unexpected
// success shows as a mismatch in the comparison; exceptions of other types are not caught and fail
// the test.
std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const error& e) {
        return e.message();
    }
    return "(no error)";
}

// A linear search of the package's type table by printed text; it throws rather than returning an
// end iterator so a missing type fails with its name.
const goType& typeWithText(const packageFacts& p, const std::string& text) {
    auto it = std::find_if(p.types.begin(), p.types.end(), [&](const goType& t) { return t.text == text; });
    if (it == p.types.end()) throw errorf("no type {}", text);
    return *it;
}

// Finds a package-scope entry by name and throws a message naming it when the scope has none.
const goObject& scopeObject(const packageFacts& p, const std::string& name) {
    for (const auto& e : p.scope)
        if (e.name == name) return e.object;
    throw errorf("no {} in scope", name);
}

// Members initialise in declaration order, so err and env exist before start uses them; each test
// gets its own front end, and err collects any progress line.
class FrontEnd : public ::testing::Test {
protected:
    std::ostringstream err;
    environment env = testing::goEnvironment(OSTREL_TEST_CACHE, err);
    std::unique_ptr<frontEnd> front = frontEnd::start(env, shopDir);
    std::vector<std::string> files{shopDir + "/player.go", shopDir + "/other.go"};
};

TEST_F(FrontEnd, FactsOfTheShopModule) {
    // One fileSyntax comes back per file, in the order the files were given.
    auto syntax = front->parse(files);
    ASSERT_EQ(syntax.size(), 2u);
    const fileSyntax& player = syntax[0];
    EXPECT_EQ(player.name, files[0]);
    EXPECT_EQ(player.packageName, "shop");
    ASSERT_EQ(player.imports.size(), 2u);
    // The second import is the SDK, imported under the local name sdk.
    EXPECT_EQ(player.imports[1].name, "sdk");
    EXPECT_EQ(player.imports[1].path, sdkPackage);
    EXPECT_EQ(player.imports[1].pos.line, 6);
    ASSERT_GE(player.comments.size(), 2u);
    EXPECT_EQ(player.comments[0][0].text, "// Gold is the player's coin balance.");
    // Structs in walk order; the local struct inside helper's body too, embedded X.Sel only.
    std::vector<std::string> structs;
    for (const auto& s : player.structs) structs.push_back(s.typeName);
    EXPECT_THAT(structs, ::testing::ElementsAre("Item", "Player", "World", "local"));
    ASSERT_EQ(player.structs[1].embedded.size(), 1u);
    EXPECT_EQ(player.structs[1].embedded[0].x, "sdk");
    EXPECT_EQ(player.structs[1].embedded[0].sel, "Player");
    EXPECT_EQ(player.structs[3].embedded[0].sel, "Amount");
    EXPECT_FALSE(player.structs[1].local);
    EXPECT_TRUE(player.structs[3].local);

    // The glue declares Items, and it is checked with the parsed files as ostrel_gen.go in
    // shopDir.
    packageFacts p = front->check("package shop\n\nvar Items = 1\n", sdkPackage);
    EXPECT_EQ(p.path, "shop");
    EXPECT_EQ(p.name, "shop");
    // errorType is an index into p.types, like every type reference in the facts.
    EXPECT_EQ(p.types.at(p.errorType).text, "error");
    // The scope in name order, the glue's declarations included.
    std::vector<std::string> names;
    for (const auto& e : p.scope) names.push_back(e.name);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(scopeObject(p, "Items").kind, "var");

    // Gold is an alias: the object is flagged, its type has kind alias, and actual points at the
    // SDK's Counter.
    const goObject& gold = scopeObject(p, "Gold");
    EXPECT_TRUE(gold.alias);
    const goType& goldType = p.types.at(gold.type);
    EXPECT_EQ(goldType.of, goType::kind::alias);
    EXPECT_EQ(p.types.at(goldType.actual).text, "ostrel.Counter");
    EXPECT_EQ(p.types.at(goldType.actual).pkgPath, sdkPackage);

    // For an instance of a generic type, typeArgs holds the arguments and origin the generic
    // declaration with its parameter.
    const goType& level = typeWithText(p, "ostrel.Value[int]");
    EXPECT_EQ(level.of, goType::kind::named);
    EXPECT_EQ(level.name, "Value");
    EXPECT_EQ(level.pkgName, "ostrel");
    ASSERT_EQ(level.typeArgs.size(), 1u);
    EXPECT_EQ(p.types.at(level.typeArgs[0]).name, "int");
    EXPECT_EQ(p.types.at(level.typeArgs[0]).basicClass, "integer");
    EXPECT_EQ(p.types.at(level.origin).text, "ostrel.Value[T any]");

    // The underlying type of shop.Item is the struct, whose field tags are kept as written.
    const goType& item = p.types.at(typeWithText(p, "shop.Item").underlying);
    ASSERT_EQ(item.fields.size(), 2u);
    EXPECT_EQ(item.fields[1].tag, "json:\"price,omitempty\"");

    ASSERT_EQ(p.files.size(), 2u);  // the glue is left out
    const fileFacts& facts = p.files[0];
    ASSERT_EQ(facts.methods.size(), 2u);
    EXPECT_EQ(facts.methods[0].name, "Buy");
    EXPECT_EQ(p.types.at(facts.methods[0].recv).text, "shop.Player");
    // The doc comment keeps all three lines, the last one being the directive.
    ASSERT_EQ(facts.methods[0].doc.size(), 3u);
    EXPECT_EQ(facts.methods[0].doc[2].text, "//ostrel:mutation");
    const goType& buy = p.types.at(facts.methods[0].signature);
    EXPECT_EQ(buy.text, "func(item shop.Item) (int64, error)");
    EXPECT_EQ(buy.paramNames, std::vector<std::string>{"item"});
    EXPECT_EQ(buy.results.size(), 2u);

    ASSERT_EQ(facts.vars.size(), 3u);
    // The argument values are folded constants: codeBroke resolves to "broke" and the
    // concatenation to a single string.
    const varInit& broke = facts.vars[1];  // (sdk.Error(codeBroke, "not enough "+"gold"))
    EXPECT_TRUE(broke.isCall);
    EXPECT_EQ(broke.text, "sdk.Error(codeBroke, \"not enough \"+\"gold\")");
    ASSERT_TRUE(broke.callee);
    EXPECT_EQ(broke.callee->pkgPath, sdkPackage);
    EXPECT_EQ(broke.callee->name, "Error");
    ASSERT_EQ(broke.args.size(), 2u);
    EXPECT_TRUE(broke.args[0].isString);
    EXPECT_EQ(broke.args[0].value, "broke");
    EXPECT_EQ(broke.args[1].value, "not enough gold");
    EXPECT_FALSE(facts.vars[2].isCall);

    // Discarded results of SDK calls, at the function expression: the plain statement and the deferred call.
    std::vector<int> discards;
    for (const auto& w : facts.walk)
        if (w.kind == "discard") {
            EXPECT_EQ(w.object.name, "Spend");
            EXPECT_EQ(p.types.at(w.object.recv).text, "ostrel.Counter");
            discards.push_back(w.pos.line);
        }
    EXPECT_EQ(discards, (std::vector<int>{48, 49}));

    // A line directive renames the file (relative to the file's directory) and moves the line.
    const methodDecl& count = p.files[1].methods.at(0);
    EXPECT_EQ(count.pos.file, shopDir + "/renamed.go");
    EXPECT_EQ(count.pos.line, 102);
}

TEST_F(FrontEnd, FailuresAreMessagesAndTheFrontEndGoesOn) {
    testing::tempDir dir;
    // bad.go sits outside the module, and the message carries its path, line and column.
    writeFileAtomic(dir / "bad.go", "package shop\n\nfunc (\n");
    EXPECT_EQ(errorOf([&] { front->parse({(dir / "bad.go").string()}); }),
              "parse: " + (dir / "bad.go").string() + ":3:8: expected ')', found 'EOF'");

    // A failed parse leaves nothing to check.
    EXPECT_EQ(errorOf([&] { front->check("package shop\n", sdkPackage); }), "check: no files were parsed");

    // A parse is repeated so that check has files again; glue errors name ostrel_gen.go in
    // shopDir, and parse errors add the glue text after a newline.
    front->parse(files);
    EXPECT_EQ(errorOf([&] { front->check("package shop\nvar = 1\n", sdkPackage); }),
              "parse glue: " + shopDir + "/ostrel_gen.go:2:5: expected 'IDENT', found '='\npackage shop\nvar = 1\n");
    // limit is already declared by the shop package, so declaring it again in the glue fails the
    // type check, not the parse.
    EXPECT_EQ(errorOf([&] { front->check("package shop\n\nvar limit = 4\n", sdkPackage); }),
              "type check: " + shopDir + "/ostrel_gen.go:3:5: limit redeclared in this block");
    // Format errors carry only line and column, with no file name.
    EXPECT_THAT(errorOf([&] { front->format("package x\nfunc {"); }), StartsWith("format: 2:6: expected"));
    EXPECT_EQ(front->format("package x\nfunc  f( ){ }"), "package x\n\nfunc f() {}\n");
}

// A small program standing in for the front end, to test the build and the reports.
std::vector<carriedFile> program(const std::string& main) {
    static std::vector<std::string> keep;  // carriedFile holds views
    keep.push_back(main);
    // The files are laid out under "gofront/" with their own go.mod, as a carried program's files
    // are, and main.go holds the given text.
    return {{"gofront/go.mod", "module ostrel.dev/gofront\n\ngo 1.25\n"}, {"gofront/main.go", keep.back()}};
}

// Each test has its own empty cache, so every entry counted belongs to that test. goExe is the go
// command of the Go root the workspace chooses for shopDir, and version is only a label that
// becomes part of the cache key and the progress line.
class FrontEndBuild : public ::testing::Test {
protected:
    testing::tempDir cache;
    std::ostringstream err;
    environment env = testing::goEnvironment(cache.path().string(), err);
    std::string goRoot = goRootFor(env, shopDir);
    std::string goExe = goRoot + "/bin/go";
    std::string version = "go-under-test";

    // Lists the names in cache/gofront, where each key has one entry; the list is empty when
    // nothing was made.
    std::vector<std::string> cacheEntries() {
        std::vector<std::string> out;
        if (!pathExists(cache / "gofront")) return out;
        for (const auto& e : listDirectory(cache / "gofront")) out.push_back(e.path().filename().string());
        return out;
    }
};

TEST_F(FrontEndBuild, BuiltOncePerSourceAndVersion) {
    auto source = program("package main\n\nfunc main() {}\n");
    // The first call builds, and so writes the one progress line.
    std::string first = frontEndExecutable(env, cache.path().string(), goExe, version, source);
    EXPECT_EQ(err.str(), "ostrel: building the Go front end with go-under-test\n");
    EXPECT_TRUE(pathExists(first));
    err.str("");
    EXPECT_EQ(frontEndExecutable(env, cache.path().string(), goExe, version, source), first);
    EXPECT_EQ(err.str(), "");  // no build, no progress line

    // The version label is part of the key, so a new label builds again even with the same goExe.
    std::string otherVersion = frontEndExecutable(env, cache.path().string(), goExe, "go-next", source);
    std::string otherSource =
        frontEndExecutable(env, cache.path().string(), goExe, version, program("package main\n\nfunc main() { _ = 1 }\n"));
    EXPECT_NE(otherVersion, first);
    EXPECT_NE(otherSource, first);
    EXPECT_EQ(cacheEntries().size(), 3u);  // three builds, no temporary directory left
}

// Three forked processes build the same source into one cache at once; all must succeed, and only
// one entry may remain.
TEST_F(FrontEndBuild, ProcessesBuildingAtOnceAllSucceedWithOneBuild) {
    auto source = program("package main\n\nfunc main() { println() }\n");
    std::vector<pid_t> children;
    for (int i = 0; i < 3; i++) {
        pid_t pid = ::fork();
        if (pid == 0) {
            // After the fork, env is the child's own copy, so pointing its err at a local stream
            // affects only the child.
            std::ostringstream quiet;
            env.err = &quiet;
            try {
                // Exit codes: 0 when the returned path exists, 2 when it does not, 1 when the
                // build threw; _exit skips the destructors, so a child never removes the parent's
                // temporary cache.
                std::string exe = frontEndExecutable(env, cache.path().string(), goExe, version, source);
                ::_exit(pathExists(exe) ? 0 : 2);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "child: %s\n", e.what());
                ::_exit(1);
            }
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Each child must have exited normally with status 0.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // A single entry means the builds that lost the race left no temporary directory beside it.
    EXPECT_EQ(cacheEntries().size(), 1u);
}

TEST_F(FrontEndBuild, BrokenSourceIsReportedWithTheCompilersErrorAndLeavesNothing) {
    std::string message = errorOf([&] {
        // The call to an undefined function fails to compile; the message starts with the label
        // and contains the compiler's error.
        frontEndExecutable(env, cache.path().string(), goExe, version, program("package main\n\nfunc main() { undefinedThing() }\n"));
    });
    EXPECT_THAT(message, StartsWith("build the Go front end: "));
    EXPECT_THAT(message, HasSubstr("undefined: undefinedThing"));
    // A failed build leaves nothing in the cache, not even its temporary directory.
    EXPECT_TRUE(cacheEntries().empty());
}

TEST_F(FrontEndBuild, CrashingFrontEndIsReportedWithItsStandardError) {
    // The program reads one request line, writes to standard error and exits with 3, so the report
    // must carry both the exit status and that text.
    auto source = program(
        "package main\n\nimport (\"bufio\"; \"fmt\"; \"os\")\n\n"
        "func main() { bufio.NewReader(os.Stdin).ReadString('\\n'); fmt.Fprintln(os.Stderr, \"boom: no facts today\"); os.Exit(3) }\n");
    std::string exe = frontEndExecutable(env, cache.path().string(), goExe, version, source);
    auto crashing = frontEnd::open(env, shopDir, exe, goExe);
    EXPECT_EQ(errorOf([&] { crashing->parse({shopDir + "/player.go"}); }),
              "run the Go front end: exit status 3\nboom: no facts today");
    // A later question, after the process has ended, gets the same report.
    EXPECT_EQ(errorOf([&] { crashing->format("package x"); }), "run the Go front end: exit status 3\nboom: no facts today");
}

// A front end killed from outside is reported as that, a plain failure: the module is not invalid.
TEST_F(FrontEndBuild, AKilledFrontEndIsNoInvalidModule) {
    // The program reads one request line and then kills itself with SIGKILL.
    auto source = program(
        "package main\n\nimport (\"bufio\"; \"os\"; \"syscall\")\n\n"
        "func main() { bufio.NewReader(os.Stdin).ReadString('\\n'); syscall.Kill(os.Getpid(), syscall.SIGKILL) }\n");
    std::string exe = frontEndExecutable(env, cache.path().string(), goExe, version, source);
    auto killed = frontEnd::open(env, shopDir, exe, goExe);
    try {
        killed->parse({shopDir + "/player.go"});
        FAIL() << "no failure";
    } catch (const error& e) {
        // A signal is reported by its number, not as an exit status.
        EXPECT_EQ(e.message(), "the Go front end was killed by signal 9");
        ASSERT_TRUE(e.classification());
        // The classification exit is 1, and classify with 6 and "invalid_module" leaves it at 1,
        // so a kill is never turned into an invalid module.
        EXPECT_EQ(e.classification()->exit, 1);
        EXPECT_EQ(classify(e, 6, "invalid_module").classification()->exit, 1);
    }
}

// A prebuilt program the executable carries stands in for a build only with the Go release that made it;
// with any other release, or none carried, the program is built from source.
TEST_F(FrontEndBuild, ACarriedPrebuiltIsUsedOnlyWithItsGoRelease) {
    auto source = program("package main\n\nfunc main() { println(\"from source\") }\n");
    // A shell script, used only as content compared with readFile; it is never run here.
    const std::string bytes = "#!/bin/sh\necho carried\n";
    struct {
        const char* label;
        std::optional<prebuiltProgram> prebuilt;
        bool used;
    } cases[] = {
        {"the same release", prebuiltProgram{version, bytes}, true},
        {"another release", prebuiltProgram{"go1.26.8", bytes}, false},
        {"none carried", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case uses its own cache, so a build made in an earlier case cannot be reused.
        testing::tempDir own;
        err.str("");
        std::string exe = carriedProgramExecutable(env, own.path().string(), goExe, version, source, frontEndProgram,
                                                   c.prebuilt);
        // The carried bytes are written as they are only when the prebuilt's release equals
        // version; otherwise the program is built from source.
        EXPECT_EQ(readFile(exe) == bytes, c.used);
        EXPECT_EQ(err.str(), c.used ? "" : "ostrel: building the Go front end with go-under-test\n");
        // Either way, the kept program gets mode 0755.
        EXPECT_EQ(fs::status(exe).permissions() & fs::perms::all, fs::perms(0755));
        // The prebuilt flag is part of the path, so a prebuilt and a source build of the same
        // source and version are kept apart.
        EXPECT_EQ(carriedProgramPath(own.path().string(), version, source, "gofront", c.used), exe);
    }
}

// A kept program is used only while it is known whole; a torn, truncated or changed one, or one without
// the record a finished write leaves, is made again, and the leftovers of a killed write go unnoticed.
TEST_F(FrontEndBuild, ADamagedKeptProgramIsMadeAgain) {
    auto source = program("package main\n\nfunc main() {}\n");
    // The text is longer than 20 bytes, so both truncations below really shorten it.
    const std::string bytes = "#!/bin/sh\necho carried, and long enough to be cut short\n";
    prebuiltProgram prebuilt{version, bytes};
    // make always offers a prebuilt whose release matches, so an entry that is made again holds
    // the carried bytes and no build runs.
    auto make = [&] {
        return carriedProgramExecutable(env, cache.path().string(), goExe, version, source, frontEndProgram, prebuilt);
    };
    struct {
        const char* label;
        std::function<void(const fs::path&)> damage;
    } cases[] = {
        {"truncated", [](const fs::path& exe) { fs::resize_file(exe, 20); }},
        {"emptied", [](const fs::path& exe) { fs::resize_file(exe, 0); }},
        {"one byte changed",
         [](const fs::path& exe) {
             std::string text = readFile(exe);
             // Flipping one bit keeps the size, so only a check of the content can notice.
             text[12] ^= 1;
             std::ofstream(exe, std::ios::binary | std::ios::trunc) << text;
         }},
        {"no record of a finished write", [](const fs::path& exe) { fs::remove(exe.string() + ".whole"); }},
        {"a killed write left a torn copy",
         [](const fs::path& exe) {
             fs::remove(exe.string() + ".whole");
             fs::resize_file(exe, 7);
             // The leftover directory is named as a temporary directory of the same key, in
             // cache/gofront, and dated an hour back; make must ignore it and still succeed.
             fs::path leftover = exe.parent_path().parent_path() / temporaryTemplate(exe.parent_path().filename().string());
             fs::create_directory(leftover);
             fs::last_write_time(leftover, fs::file_time_type::clock::now() - std::chrono::hours(1));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::path exe = make();
        // Each case starts from the entry that the previous case made again.
        ASSERT_EQ(readFile(exe), bytes);
        c.damage(exe);
        // The same path comes back, and the original bytes are restored.
        EXPECT_EQ(make(), exe.string());
        EXPECT_EQ(readFile(exe), bytes);
    }
    // Copied as it is (another inode and times), the program is still whole: its digest decides.
    fs::path exe = make();
    std::string copy = exe.string() + ".copy";
    fs::copy_file(exe, copy);
    // The rename replaces the kept program with a copy that has another inode and other times but
    // the same bytes.
    fs::rename(copy, exe);
    EXPECT_EQ(make(), exe.string());
    EXPECT_EQ(err.str(), "");  // every time the carried bytes, never a build
}

// A prebuilt front end that cannot read the export data of the selected Go gives way, once, to one built
// from source with that Go, which is asked the same questions again.
TEST_F(FrontEndBuild, APrebuiltFrontEndThatCannotReadTheExportDataGivesWayToASourceBuild) {
    // The real version of the selected Go, so that a prebuilt labelled with it matches.
    std::string goVersion = goVersionOf(env, goRoot, goExe);
    // Built from source, this program answers parse with no files, and answers check after a parse
    // with the package name "fromsource".
    auto source = program(
        "package main\n\nimport (\"bufio\"; \"fmt\"; \"os\"; \"strings\")\n\n"
        "func main() {\n\tparsed := false\n\ts := bufio.NewScanner(os.Stdin)\n\ts.Buffer(nil, 1<<24)\n"
        "\tfor s.Scan() {\n\t\tswitch {\n"
        "\t\tcase strings.Contains(s.Text(), `\"op\":\"parse\"`):\n\t\t\tparsed = true\n\t\t\tfmt.Println(`{\"files\":[]}`)\n"
        "\t\tcase parsed:\n\t\t\tfmt.Println(`{\"package\":{\"name\":\"fromsource\"}}`)\n"
        "\t\tdefault:\n\t\t\tfmt.Println(`{\"error\":{\"step\":\"check\",\"message\":\"no files were parsed\"}}`)\n"
        "\t\t}\n\t}\n}\n");
    // This script answers check with an error whose step is "read export data", and any other
    // question with no files.
    const std::string unreadable =
        "#!/bin/sh\nwhile read -r line; do case \"$line\" in\n"
        "  *'\"op\":\"check\"'*) echo '{\"error\":{\"step\":\"read export data\",\"message\":\"fmt: unsupported version\"}}';;\n"
        "  *) echo '{\"files\":[]}';;\nesac; done\n";
    // This script answers check with the package name "carried".
    const std::string readable =
        "#!/bin/sh\nwhile read -r line; do case \"$line\" in\n"
        "  *'\"op\":\"check\"'*) echo '{\"package\":{\"name\":\"carried\"}}';;\n  *) echo '{\"files\":[]}';;\nesac; done\n";
    struct {
        const char* label;
        std::string carried, version;
        std::string answer, progress;
    } cases[] = {
        {"readable", readable, goVersion, "carried", ""},
        {"unreadable", unreadable, goVersion, "fromsource", "ostrel: building the Go front end with " + goVersion + "\n"},
        {"another release", readable, "go1.0.1", "fromsource", ""},  // built by the case before
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        err.str("");
        // Each case starts a new front end with its own carried prebuilt program.
        auto front = frontEnd::start(env, shopDir, goRoot, source, prebuiltProgram{c.version, c.carried});
        front->parse({shopDir + "/player.go"});
        EXPECT_EQ(front->check("package shop\n", sdkPackage).name, c.answer);
        EXPECT_EQ(err.str(), c.progress);
    }
    // A front end built from source that cannot read the export data reports it: there is nothing to retry.
    auto front = frontEnd::open(env, shopDir, carriedProgramPath(env.cacheDirectory(), goVersion, source, "gofront", true), goExe);
    front->parse({shopDir + "/player.go"});
    EXPECT_EQ(errorOf([&] { front->check("package shop\n", sdkPackage); }), "read export data: fmt: unsupported version");
}

}  // namespace
}  // namespace ostrel::module
