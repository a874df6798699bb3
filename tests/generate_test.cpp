// `ostrel module generate` as a user runs it, with the real Go: the generated files of the fixture modules
// under tests/generate are gofmt-clean, vet, build for wasip1, and the modules' own tests pass against the
// built tool as their test host. Then the failures: nothing written, earlier files untouched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/testing/replace_in.h"
#include "base/testing/temp_dir.h"
#include "support/module_test.h"
#include "support/process_helpers.h"

extern char** environ;

namespace fs = std::filesystem;

namespace ostrel::testing {
namespace {

using ::testing::HasSubstr;

const fs::path fixtures = fs::path(OSTREL_SOURCE_DIR) / "tests" / "generate";

class Generate : public moduleTest {
protected:
    fs::path copy(const std::string& fixture) { return moduleTest::copy(fixtures / fixture); }

    // Runs goCommand() with the given args in dir, starting from the fixture's env. Entries in
    // extra are written into spec.env, not into env, and override keys of the same name. The
    // wasip1 build, for example, passes GOOS=wasip1 and GOARCH=wasm this way while vet runs
    // natively.
    processResult go(const std::vector<std::string>& args, const fs::path& dir,
                     std::map<std::string, std::string> extra = {}) {
        processSpec spec;
        spec.program = goCommand();
        spec.args = args;
        spec.dir = dir.string();
        spec.env = env;
        for (auto& [k, v] : extra) spec.env[k] = v;
        spec.nullInput = true;
        // Both streams are captured so that a failing expectation can print them next to the exit
        // code.
        spec.out = outputSink::capture();
        spec.err = outputSink::capture();
        return runProcess(spec);
    }

    // gofmt -l prints the name of each file whose formatting differs from gofmt's. Exit code 0
    // with empty output therefore means every listed file is already formatted. spec.dir is not
    // set here, so each file is joined to dir to give gofmt a full path.
    processResult gofmtList(const fs::path& dir, const std::vector<std::string>& files) {
        processSpec spec;
        spec.program = "gofmt";
        spec.args = {"-l"};
        for (const auto& f : files) spec.args.push_back((dir / f).string());
        spec.env = env;
        spec.nullInput = true;
        spec.out = outputSink::capture();
        spec.err = outputSink::capture();
        return runProcess(spec);
    }
};

// Each fixture is generated twice, first with --json and an explicit path from tmp, then in text
// mode from inside the module. After that the same copy must pass gofmt, vet, a wasip1 build and
// go test.
TEST_F(Generate, GeneratedModulesVetBuildForWasiAndPassTheirTests) {
    for (std::string name : {"inventory", "shop"}) {
        SCOPED_TRACE(name);
        fs::path dir = copy(name);
        // With --json a success prints a single line holding the module name and its version from
        // the manifest.
        auto r = ostrel({"module", "generate", "--json", dir.string()}, tmp.path());
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        // These versions are the ones the fixture manifests declare: shop is 0.3.0 and inventory
        // is 1.2.0.
        std::string version = name == "shop" ? "0.3.0" : "1.2.0";
        EXPECT_EQ(r.out, "{\"module\":\"" + name + "\",\"version\":\"" + version + "\"}\n");

        // In text mode a success prints nothing; run from inside the directory, "." is the default.
        r = ostrel({"module", "generate"}, dir);
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_EQ(r.out, "");

        // Shop requires inventory, so generating shop also writes a package under
        // requires/inventory. Both of its files join the gofmt list. Inventory has only the two
        // root files.
        std::vector<std::string> generated = {"ostrel_gen.go", "ostrel_gen_test.go"};
        if (name == "shop")
            for (const char* f : {"requires/inventory/inventory_gen.go", "requires/inventory/inventory_stub_gen.go"})
                generated.push_back(f);
        auto fmtResult = gofmtList(dir, generated);
        EXPECT_EQ(fmtResult.exitCode, 0) << fmtResult.err;
        EXPECT_EQ(fmtResult.out, "") << "not gofmt-clean";

        // ./... covers the generated requires/inventory package as well as the module's root
        // package.
        auto vet = go({"vet", "./..."}, dir);
        EXPECT_EQ(vet.exitCode, 0) << vet.out << vet.err;
        // The wasm output goes into tmp rather than the module directory. Only the exit code of
        // the c-shared build is checked.
        auto wasm = go({"build", "-buildmode=c-shared", "-o", (tmp / (name + ".wasm")).string(), "."}, dir,
                       {{"GOOS", "wasip1"}, {"GOARCH", "wasm"}});
        EXPECT_EQ(wasm.exitCode, 0) << wasm.out << wasm.err;

        // The embedded manifest comes back byte for byte: a compact JSON text, escapes included.
        writeFileAtomic(dir / "zz_manifest_test.go",
                        "package main"
                            "\n\nimport (\n\t\"os\"\n\t\"testing\"\n)\n\nfunc TestZZManifest(t *testing.T) {\n"
                            "\tif err := os.WriteFile(os.Getenv(\"MANIFEST_OUT\"), []byte(ostrelManifest), 0o644); "
                            "err != nil {\n\t\tt.Fatal(err)\n\t}\n}\n");
        // -count=1 turns off go test's result cache, so the tests run against the current binary
        // each time. OSTREL names that binary for the generated tests. MANIFEST_OUT tells
        // TestZZManifest where to dump the ostrelManifest constant.
        auto test = go({"test", "-count=1", "./..."}, dir,
                       {{"OSTREL", ostrelBinary()}, {"MANIFEST_OUT", (tmp / (name + ".manifest")).string()}});
        EXPECT_EQ(test.exitCode, 0) << test.out << test.err;
        std::string manifest = readFile(tmp / (name + ".manifest"));
        // Parsing and re-encoding must give back the same bytes. That holds only if the embedded
        // text already has the compact form json::encode writes.
        EXPECT_EQ(json::encode(json::parse(manifest)), manifest);
        if (name == "shop") {
            EXPECT_THAT(manifest, HasSubstr(R"("title":"Shop \"Deluxe\" — \u003citems\u003e \u0026 more")"));
            EXPECT_THAT(manifest, HasSubstr(R"("on":["inventory.itemGranted","shop.levelUp"])"));
        }
    }
}

// One successful run sets the baseline. Each failure after it must leave both root generated files
// byte for byte as that run wrote them.
TEST_F(Generate, AFailedRunLeavesTheEarlierFilesAlone) {
    fs::path dir = copy("shop");
    auto r = ostrel({"module", "generate", dir.string()}, tmp.path());
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string glue = readFile(dir / "ostrel_gen.go"), tests = readFile(dir / "ostrel_gen_test.go");
    // untouched compares the files on disk with the baseline. The label says which step broke it.
    auto untouched = [&](const std::string& label) {
        EXPECT_EQ(readFile(dir / "ostrel_gen.go"), glue) << label;
        EXPECT_EQ(readFile(dir / "ostrel_gen_test.go"), tests) << label;
    };

    // A type error in the author's code.
    const std::string shop = readFile(dir / "shop.go");
    // Assigning a string to an int var passes parsing but fails type checking. The run must
    // therefore report invalid_module with exit code 6 instead of writing.
    writeFileAtomic(dir / "shop.go", shop + "\nvar broken int = \"text\"\n");
    r = ostrel({"module", "generate", "--json", dir.string()}, tmp.path());
    EXPECT_EQ(r.code, 6);
    EXPECT_THAT(r.out, HasSubstr(R"({"error":{"code":"invalid_module","message":"type check: )"));
    untouched("type error");

    // A manifest that names the module badly: the failure's path says where.
    writeFileAtomic(dir / "shop.go", shop);
    const std::string manifest = readFile(dir / "manifest.json");
    std::string renamed = manifest;
    // Only the first occurrence of the six characters "shop", quotes included, is replaced. The
    // fixture's module name is expected to come first in manifest.json.
    renamed.replace(renamed.find("\"shop\""), 6, "\"Shop\"");
    writeFileAtomic(dir / "manifest.json", renamed);
    r = ostrel({"module", "generate", "--json", dir.string()}, tmp.path());
    EXPECT_EQ(r.code, 6);
    EXPECT_EQ(r.out,
              "{\"error\":{\"code\":\"invalid_module\",\"message\":\"manifest.json: a module is named with lowercase "
              "letters and digits, starting with a letter: \\\"Shop\\\"\",\"path\":\"module\"}}\n");
    untouched("module name");
    // The original manifest is restored so that the lock step below fails for the lock alone.
    writeFileAtomic(dir / "manifest.json", manifest);

    // A lock of a release that had a function this code no longer has refuses the change; the files stay
    // unless the change is allowed.
    writeFileAtomic(dir / "ostrel.lock.json",
                    R"({"functions": {"sell": {"kind": "mutation"}}, "fields": {}, "events": {}, "timers": {}})");
    // The glue is overwritten with a marker first. Finding the same marker after the refused run
    // shows that run wrote nothing.
    writeFileAtomic(dir / "ostrel_gen.go", "package shop // stale\n");
    r = ostrel({"module", "generate", dir.string()}, tmp.path());
    // In text mode the refusal gives exit code 5, not the 6 of an invalid module. Its message goes
    // to stderr prefixed with the lock file's name.
    EXPECT_EQ(r.code, 5) << r.err;
    EXPECT_THAT(r.err, HasSubstr("ostrel: ostrel.lock.json: "));
    EXPECT_EQ(readFile(dir / "ostrel_gen.go"), "package shop // stale\n");
    // With --allow-breaking the same lock is accepted. The files then come out identical to the
    // first run's, so the lock does not alter what is generated.
    r = ostrel({"module", "generate", "--allow-breaking", dir.string()}, tmp.path());
    EXPECT_EQ(r.code, 0) << r.err;
    untouched("allowed");

    // A broken ostrel_gen.go left behind is never read: the next run succeeds and replaces it.
    fs::remove(dir / "ostrel.lock.json");
    // A syntax error in the glue would fail the type check if the file were loaded with the
    // author's code. The run succeeds and restores the baseline bytes.
    writeFileAtomic(dir / "ostrel_gen.go", "package shop\n\nfunc broken( {\n");
    r = ostrel({"module", "generate", dir.string()}, tmp.path());
    EXPECT_EQ(r.code, 0) << r.err;
    untouched("stale glue");
}

TEST_F(Generate, MissingCopyOfARequiredModule) {
    fs::path dir = copy("shop");
    // Without the required module's saved copy, generation stops. The error's path is
    // requires.inventory, and the hint offers the two require commands.
    fs::remove(dir / "requires/inventory.json");
    auto r = ostrel({"module", "generate", "--json", dir.string()}, tmp.path());
    EXPECT_EQ(r.code, 6);
    EXPECT_THAT(r.out, HasSubstr("\"path\":\"requires.inventory\""));
    EXPECT_THAT(r.out, HasSubstr("requires inventory: read requires/inventory.json: "));
    EXPECT_THAT(r.out, HasSubstr("ostrel module require inventory@<range> or ostrel module require <directory of inventory>"));
    // This copy was never generated, so the missing glue file shows the failed run wrote none.
    EXPECT_FALSE(fs::exists(dir / "ostrel_gen.go"));
}

// Modules as Go sees them: each case changes the shop, which must then generate, vet, build for wasip1 and
// pass a test of its own (zz_case_test.go) that runs the warm-up and checks JSON forms.
TEST_F(Generate, WhatGoSeesIsWhatIsGenerated) {
    // Each case holds a change applied to a fresh shop and a Go test written after generation.
    // manifestHas lists substrings the built manifest must contain once re-encoded.
    struct {
        const char* name;
        std::function<void(const fs::path&)> change;
        std::string test;  // zz_case_test.go
        std::vector<std::string> manifestHas;
    } cases[] = {
        {"files the wasip1 build leaves out",
         [](const fs::path& d) {
             // Go leaves out files tagged ignore, files ending in _windows when GOOS is wasip1,
             // cgo files when CGO_ENABLED is 0, and files starting with an underscore. Three of
             // these declare a second main and one imports "C", so reading any of them would break
             // the package.
             writeFileAtomic(d / "tool.go", "//go:build ignore\n\npackage main\n\nfunc main() {}\n");
             writeFileAtomic(d / "main_windows.go", "package main\n\nfunc main() {}\n");
             writeFileAtomic(d / "native.go", "package main\n\nimport \"C\"\n\nfunc nativeOnly() {}\n");
             writeFileAtomic(d / "_scratch.go", "package main\n\nfunc main() {}\n");
         },
         "package main\n\nimport \"testing\"\n\nfunc TestZZCase(t *testing.T) { ostrelWarmup() }\n", {}},
        {"a type in a function body that embeds ostrel.Project",
         [](const fs::path& d) {
             // The local struct embeds ostrel.Project inside a function body. Generation must
             // still succeed, and the manifest must keep showing the shop's restocked counter
             // owned by the project.
             writeFileAtomic(d / "local.go",
                             "package main\n\nimport \"ostrel.dev/sdk/ostrel\"\n\nfunc local() any {\n"
                             "\ttype scratch struct{ ostrel.Project }\n\treturn scratch{}\n}\n");
         },
         "package main\n\nimport \"testing\"\n\nfunc TestZZCase(t *testing.T) { _ = local() }\n",
         {R"("restocked":{"type":"counter","owner":"project")"}},
        {"raw JSON as state, argument and result",
         [](const fs::path& d) {
             // The encoding/json import goes in just before "errors". A Raw field follows the
             // Remind timer in the shop's state struct, and a new Echo mutation uses both.
             replaceIn(d / "shop.go", "\"errors\"", "\"encoding/json\"\n\t\"errors\"");
             replaceIn(d / "shop.go", "Remind  ostrel.Timer[Reminder]", "Remind  ostrel.Timer[Reminder]\n\tRaw ostrel.Value[json.RawMessage]");
             writeFileAtomic(d / "raw.go",
                             "package main\n\nimport \"encoding/json\"\n\n"
                             "//ostrel:mutation\nfunc (s *Shopper) Echo(v json.RawMessage) (json.RawMessage, error) {\n"
                             "\ts.Raw.Put(v)\n\treturn v, nil\n}\n");
         },
         "package main\n\nimport \"testing\"\n\nfunc TestZZCase(t *testing.T) { ostrelWarmup() }\n",
         {R"("echo":{"kind":"mutation","arguments":{"type":"json"},"result":{"type":"json"}})",
          R"("raw":{"type":"value"})"}},
        {"top-level types of kind json and date-time",
         [](const fs::path& d) {
             // Two entries go at the front of the manifest's types object. The case test checks
             // that Blob marshals as the raw JSON it holds and Stamp as an RFC 3339 string, and
             // that both decode back.
             replaceIn(d / "manifest.json", R"("types": {)",
                       R"("types": {"Blob": {"type": "json"}, "Stamp": {"type": "string", "format": "date-time"},)");
         },
         "package main\n\nimport (\n\t\"encoding/json\"\n\t\"testing\"\n\t\"time\"\n)\n\n"
         "func TestZZCase(t *testing.T) {\n\tostrelWarmup()\n"
         "\tb, err := json.Marshal(Blob(`{\"a\":[1]}`))\n"
         "\tif err != nil || string(b) != `{\"a\":[1]}` {\n\t\tt.Fatalf(\"blob %s %v\", b, err)\n\t}\n"
         "\tat := time.Date(2026, 1, 2, 3, 4, 5, 0, time.UTC)\n"
         "\tb, err = json.Marshal(Stamp(at))\n"
         "\tif err != nil || string(b) != `\"2026-01-02T03:04:05Z\"` {\n\t\tt.Fatalf(\"stamp %s %v\", b, err)\n\t}\n"
         "\tvar back struct {\n\t\tS Stamp\n\t\tB Blob\n\t}\n"
         "\tif err := json.Unmarshal([]byte(`{\"S\":\"2026-01-02T03:04:05Z\",\"B\":{\"x\":true}}`), &back); err != nil {\n"
         "\t\tt.Fatal(err)\n\t}\n"
         "\tif !time.Time(back.S).Equal(at) || string(back.B) != `{\"x\":true}` {\n\t\tt.Fatalf(\"%v %s\", back.S, back.B)\n\t}\n"
         "}\n",
         {}},
    };
    // Natively too, the package is what the wasip1 build sees: no cgo.
    env["CGO_ENABLED"] = "0";
    // Each case starts clean. The old tmp/shop is removed and copy("shop") recreates it there, so
    // changes from one case never reach the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path dir = tmp / "shop";
        fs::remove_all(dir);
        copy("shop");
        c.change(dir);
        auto r = ostrel({"module", "generate"}, dir);
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        auto vet = go({"vet", "."}, dir);
        EXPECT_EQ(vet.exitCode, 0) << vet.out << vet.err;
        // The case test is written only after generate and vet, so only go test compiles it.
        writeFileAtomic(dir / "zz_case_test.go", c.test);
        // -run limits the run to the case's own test. OSTREL is set as in the first test.
        auto test = go({"test", "-count=1", "-run", "TestZZCase", "."}, dir, {{"OSTREL", ostrelBinary()}});
        EXPECT_EQ(test.exitCode, 0) << test.out << test.err;
        // The wasip1 build, and its manifest.
        r = ostrel({"module", "build", "--compiler", "go"}, dir);
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        // The manifest is re-encoded so that the compact substrings in manifestHas match whatever
        // spacing the file has.
        std::string manifest = json::encode(json::parse(readFile(dir / "shop.manifest.json")));
        for (const auto& want : c.manifestHas) EXPECT_THAT(manifest, HasSubstr(want));
    }
}

// A cloned module may hold links where the tool writes: a link to a file is replaced by the file, a linked
// directory is refused, and nothing outside the module changes.
TEST_F(Generate, NothingIsWrittenThroughLinks) {
    fs::path dir = copy("shop");
    fs::path outside = tmp / "outside";
    fs::create_directories(outside);
    // The outside file has mode 0600, so a file that still shares its inode with the output would
    // not show the 0644 checked below.
    writeFileAtomic(outside / "victim.go", "keep", fs::perms(0600));
    // One link points at an existing file outside the module. The other dangles, pointing at a
    // file that does not exist.
    fs::create_symlink(outside / "victim.go", dir / "ostrel_gen.go");
    fs::create_symlink(outside / "missing.go", dir / "ostrel_gen_test.go");
    auto r = ostrel({"module", "generate"}, dir);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    for (const char* f : {"ostrel_gen.go", "ostrel_gen_test.go"}) {
        // symlink_status inspects the entry itself, not its target, so regular means the link was
        // replaced by a real file. status then reads that file's mode, expected to be 0644.
        EXPECT_EQ(fs::symlink_status(dir / f).type(), fs::file_type::regular) << f;
        EXPECT_EQ(fs::status(dir / f).permissions(), fs::perms(0644)) << f;
    }
    // The outside file keeps its content, and the dangling link's target is never created.
    EXPECT_EQ(readFile(outside / "victim.go"), "keep");
    EXPECT_FALSE(fs::exists(outside / "missing.go"));

    // The built module and its manifest replace links too.
    fs::create_symlink(outside / "victim.go", dir / "shop.wasm");
    fs::create_symlink(outside / "victim.go", dir / "shop.manifest.json");
    r = ostrel({"module", "build", "--compiler", "go"}, dir);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(fs::symlink_status(dir / "shop.wasm").type(), fs::file_type::regular);
    EXPECT_EQ(fs::symlink_status(dir / "shop.manifest.json").type(), fs::file_type::regular);
    EXPECT_EQ(readFile(outside / "victim.go"), "keep");

    // A required module's package directory that links outside is refused, naming it.
    fs::remove_all(dir / "requires/inventory");
    // requires/inventory becomes a link to the outside directory. The run must refuse it rather
    // than write the generated package there.
    fs::create_directory_symlink(outside, dir / "requires/inventory");
    const std::string glue = readFile(dir / "ostrel_gen.go");
    r = ostrel({"module", "generate", "--json"}, dir);
    EXPECT_NE(r.code, 0);
    EXPECT_THAT(r.out, HasSubstr("write requires/inventory/inventory_gen.go: requires/inventory is a symbolic link; "
                                 "files of the module are never written through a linked directory"));
    EXPECT_EQ(readFile(dir / "ostrel_gen.go"), glue);
    // Only victim.go may remain outside. Any file the refused run wrote through the link would
    // show up in this list.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(outside)) left.push_back(e.path().filename().string());
    EXPECT_THAT(left, ::testing::ElementsAre("victim.go"));
}

// Messages name the directory as the user gave it, and the hint for "." shows.
TEST_F(Generate, MessagesNameTheDirectoryAsGiven) {
    fs::path empty = tmp / "empty";
    fs::create_directories(empty);
    // Run from inside with the default ".", the message names the full directory path and adds the
    // hint to run in the module directory.
    auto r = ostrel({"module", "generate"}, empty);
    EXPECT_EQ(r.code, 6);
    EXPECT_EQ(r.err, "ostrel: no manifest.json in " + empty.string() + ", run this command in the module directory\n");
    // Given as the relative name "empty" from tmp, the message still names empty.string() but
    // drops the hint.
    r = ostrel({"module", "generate", "empty"}, tmp.path());
    EXPECT_EQ(r.err, "ostrel: no manifest.json in " + empty.string() + "\n");

    fs::path dir = copy("shop");
    fs::remove(dir / "shop.go");
    // With shop.go removed no Go file remains. The message names the directory exactly as passed:
    // "shop" here and "." from inside.
    r = ostrel({"module", "generate", "shop"}, tmp.path());
    EXPECT_EQ(r.code, 6);
    EXPECT_EQ(r.err, "ostrel: no Go files in shop\n");
    r = ostrel({"module", "generate"}, dir);
    EXPECT_EQ(r.err, "ostrel: no Go files in .\n");
}

// Every file and directory below dir with its bytes and modification time.
std::map<std::string, std::pair<std::string, fs::file_time_type>> snapshot(const fs::path& dir) {
    std::map<std::string, std::pair<std::string, fs::file_time_type>> out;
    // The keys are paths relative to dir. Directories are stored with a "<dir>" marker, and their
    // modification times are kept too, so a file created or removed below one also changes the
    // snapshot.
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        std::string rel = fs::relative(e.path(), dir).string();
        // The timestamp is part of the entry, so a file rewritten with identical bytes still
        // counts as changed.
        out[rel] = {e.is_regular_file() ? readFile(e.path()) : std::string("<dir>"), fs::last_write_time(e.path())};
    }
    return out;
}

// --check runs the whole pipeline and compares what generate would write with the disk, writing nothing:
// every way a module goes stale fails it with the files named and their diffs, generate mends it, and the
// next check passes.
TEST_F(Generate, CheckFindsStaleFilesAndWritesNothing) {
    fs::path dir = copy("shop");

    // Nothing generated yet, not even requires/inventory/: all of it is missing. Only go.work is prepared.
    auto before = snapshot(dir);
    // Exit code 1 marks stale files, apart from the 6 of a failing pipeline. A missing file's diff
    // starts from /dev/null.
    auto r = ostrel({"module", "generate", "--check"}, dir);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr("ostrel: not as ostrel module generate would write them: ostrel_gen.go, "
                                             "ostrel_gen_test.go, requires/inventory/inventory_gen.go, "
                                             "requires/inventory/inventory_stub_gen.go\n--- /dev/null\n+++ b/ostrel_gen.go\n"));
    auto after = snapshot(dir);
    // go.work is the one entry the check may add, so only it is dropped before comparing.
    after.erase("go.work");
    EXPECT_EQ(after, before);

    r = ostrel({"module", "generate"}, dir);
    ASSERT_EQ(r.code, 0) << r.err;
    r = ostrel({"module", "generate", "--check"}, dir);
    EXPECT_EQ(r.code, 0) << r.err;
    // A passing check in text mode prints nothing to either stream.
    EXPECT_EQ(r.out + r.err, "");

    // Each case holds an edit, the files the check must name in the listed order, and one line the
    // joined diffs must contain. In the diffs the disk is side a and the generated text side b, so
    // a hand edit shows as a removed "-" line.
    struct {
        const char* name;
        std::function<void()> change;
        std::vector<std::string> stale;
        std::string diffLine;  // a line the diff shows
    } cases[] = {
        {"a method added",
         [&] { writeFileAtomic(dir / "extra.go", "package main\n\n//ostrel:query\nfunc (s *Shopper) Wealth() (int64, error) {\n\treturn s.Coins.Get(), nil\n}\n"); },
         {"ostrel_gen.go", "ostrel_gen_test.go"}, "wealth"},
        {"the manifest changed", [&] { replaceIn(dir / "manifest.json", "\"0.3.0\"", "\"0.3.1\""); },
         {"ostrel_gen.go"}, "0.3.1"},
        {"a required copy changed",
         [&] { replaceIn(dir / "requires/inventory.json", "one grant holds at most 99 items", "at most 99 items"); },
         {"requires/inventory/inventory_gen.go"}, "+var ErrTooMany = ostrel.Error(\"too_many\", \"at most 99 items\")"},
        {"a generated file edited by hand", [&] { replaceIn(dir / "ostrel_gen_test.go", "package main", "package main // mine"); },
         {"ostrel_gen_test.go"}, "-package main // mine"},
        {"a generated package deleted", [&] { fs::remove_all(dir / "requires/inventory"); },
         {"requires/inventory/inventory_gen.go", "requires/inventory/inventory_stub_gen.go"}, "--- /dev/null"},
    };
    // The cases build on each other. Each edit is applied to the module the previous case
    // repaired, then checked, generated and checked again.
    for (const auto& c : cases) {
        c.change();
        before = snapshot(dir);
        r = ostrel({"module", "generate", "--check", "--json"}, dir);
        EXPECT_EQ(r.code, 1) << c.name << r.out << r.err;
        // The snapshot taken after the edit must survive the failing check unchanged, timestamps
        // included.
        EXPECT_EQ(snapshot(dir), before) << c.name;
        json::value got = json::parse(r.out);
        const json::value& e = *got.find("error");
        EXPECT_EQ(e.find("code")->text(), "stale") << c.name;
        std::vector<std::string> names;
        std::string diffs;
        for (const auto& f : e.find("files")->items()) {
            names.push_back(f.find("name")->text());
            diffs += f.find("diff")->text();
        }
        EXPECT_EQ(names, c.stale) << c.name;
        EXPECT_THAT(diffs, HasSubstr(c.diffLine)) << c.name;

        r = ostrel({"module", "generate"}, dir);
        ASSERT_EQ(r.code, 0) << c.name << r.err;
        r = ostrel({"module", "generate", "--check", "--json"}, dir);
        EXPECT_EQ(r.code, 0) << c.name << r.out << r.err;
        // After generate mends the files, a check with --json prints the same success line as
        // generate does.
        EXPECT_THAT(r.out, ::testing::StartsWith("{\"module\":\"shop\",\"version\":")) << c.name;
    }

    // Failures of the pipeline keep their own codes and write nothing either.
    writeFileAtomic(dir / "shop.go", readFile(dir / "shop.go") + "\nvar broken int = \"text\"\n");
    // A type error must keep the pipeline's exit code 6 under --check instead of being reported as
    // stale, and it must still write nothing.
    before = snapshot(dir);
    r = ostrel({"module", "generate", "--check"}, dir);
    EXPECT_EQ(r.code, 6) << r.err;
    EXPECT_THAT(r.err, HasSubstr("ostrel: type check: "));
    EXPECT_EQ(snapshot(dir), before);
}

// A grown module (the template with hundreds of functions over many files): after each edit, what a run
// with the caches of the earlier runs writes is byte for byte what a run from scratch writes.
TEST_F(Generate, GrownModuleWritesWhatARunFromScratchWrites) {
    // Generating 300 functions at 10 per file gives files mutations0.go to mutations29.go, and 300
    // / 10 gives 30 counters, C0 to C29.
    constexpr int functions = 300, perFile = 10, counters = functions / 10;
    auto r = ostrel({"module", "new", "grown"}, tmp.path());
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    fs::path dir = tmp / "grown";
    std::string fields;
    for (int i = 0; i < counters; i++) fields += "\tC" + std::to_string(i) + " ostrel.Counter\n";
    // The counters go right after the template's Clicks field in main.go. That exact line is
    // expected to be in the template.
    replaceIn(dir / "main.go", "\tClicks ostrel.Counter\n", "\tClicks ostrel.Counter\n" + fields);
    // mutation(k, counter) builds Mutate<k>, which adds k % 7 + 1 to p.C<counter>. For k = 12 and
    // counter 12 % 30 = 12, it adds 6 to p.C12.
    auto mutation = [](int k, int counter) {
        std::string n = std::to_string(k), c = "p.C" + std::to_string(counter);
        return "\n// Mutate" + n + " adds to a counter.\n//\n//ostrel:mutation\nfunc (p *Player) Mutate" + n +
               "() (State, error) {\n\t" + c + ".Add(" + std::to_string(k % 7 + 1) + ")\n\treturn State{Clicks: " +
               c + ".Get()}, nil\n}\n";
    };
    // For f from 0 to 29, each file holds the methods with k from f * 10 to f * 10 + 9.
    for (int f = 0; f * perFile < functions; f++) {
        std::string text = "package main\n";
        for (int k = f * perFile; k < (f + 1) * perFile; k++) text += mutation(k, k % counters);
        writeFileAtomic(dir / ("mutations" + std::to_string(f) + ".go"), text);
    }
    // edits.go holds a constant no method uses, so changing it edits a source file without
    // changing the module's API.
    writeFileAtomic(dir / "edits.go", "package main\n\nconst edits = 0\n");
    r = ostrel({"module", "generate"}, dir);
    ASSERT_EQ(r.code, 0) << r.out << r.err;

    struct {
        const char* name;
        std::function<void()> edit;
    } edits[] = {
        {"a constant changed", [&] { writeFileAtomic(dir / "edits.go", "package main\n\nconst edits = 1\n"); }},
        {"a function added", [&] {
             // Mutate300 goes at the end of mutations3.go and uses counter C3.
             writeFileAtomic(dir / "mutations3.go", readFile(dir / "mutations3.go") + mutation(functions, 3));
         }},
        {"a counter added", [&] {
             replaceIn(dir / "main.go", "\tC0 ostrel.Counter\n", "\tC0 ostrel.Counter\n\tExtra ostrel.Counter\n");
         }},
        {"back to an earlier module", [&] {
             // The counter and the constant are undone, but Mutate300 stays. The final check below
             // relies on that.
             replaceIn(dir / "main.go", "\tExtra ostrel.Counter\n", "");
             writeFileAtomic(dir / "edits.go", "package main\n\nconst edits = 0\n");
         }},
    };
    const std::vector<std::string> generated = {"ostrel_gen.go", "ostrel_gen_test.go"};
    int step = 0;
    for (const auto& e : edits) {
        SCOPED_TRACE(e.name);
        e.edit();
        r = ostrel({"module", "generate"}, dir);
        ASSERT_EQ(r.code, 0) << r.out << r.err;

        // The same sources, without the generated files, generated with caches of its own.
        fs::path scratch = tmp / ("scratch" + std::to_string(step));
        // The scratch copy takes everything in dir, and then the generated files are deleted. Its
        // run therefore starts from the sources alone.
        fs::copy(dir, scratch, fs::copy_options::recursive);
        for (const auto& name : generated) fs::remove(scratch / name);
        auto fresh = env;
        // Each step points XDG_CACHE_HOME at a new directory (cache0, cache1, and so on), so the
        // scratch run does not start with the caches that the runs in dir filled.
        fresh["XDG_CACHE_HOME"] = (tmp / ("cache" + std::to_string(step++))).string();
        auto s = runOstrel({"module", "generate"}, fresh, scratch);
        ASSERT_EQ(s.code, 0) << s.out << s.err;
        for (const auto& name : generated) EXPECT_EQ(readFile(dir / name), readFile(scratch / name)) << name;
    }
    // The function added in the second edit must still be in the glue after the last edit.
    EXPECT_THAT(readFile(dir / "ostrel_gen.go"), HasSubstr("Mutate300()"));
}

}  // namespace
}  // namespace ostrel::testing
