// `ostrel module generate` as a user runs it, with the real Go: the generated files of the fixture modules
// under tests/generate are gofmt-clean, vet, build for wasip1, and the modules' own tests pass against the
// built tool as their test host. Then the failures: nothing written, earlier files untouched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/testing/temp_dir.h"
#include "support/process_helpers.h"

extern char** environ;

namespace fs = std::filesystem;

namespace ostrel::testing {
namespace {

using ::testing::HasSubstr;

const fs::path fixtures = fs::path(OSTREL_SOURCE_DIR) / "tests" / "generate";

class Generate : public ::testing::Test {
protected:
    tempDir tmp;
    std::map<std::string, std::string> env;

    void SetUp() override {
        if (goCommand().empty()) GTEST_SKIP() << "go is not on PATH";
        env = moduleEnvironment(tmp / "config");
    }

    fs::path copy(const std::string& fixture) {
        fs::path to = tmp / fixture;
        fs::copy(fixtures / fixture, to, fs::copy_options::recursive);
        return to;
    }

    runOutput ostrel(const std::vector<std::string>& args, const fs::path& dir) { return runOstrel(args, env, dir); }

    processResult go(const std::vector<std::string>& args, const fs::path& dir,
                     std::map<std::string, std::string> extra = {}) {
        processSpec spec;
        spec.program = goCommand();
        spec.args = args;
        spec.dir = dir.string();
        spec.env = env;
        for (auto& [k, v] : extra) spec.env[k] = v;
        spec.nullInput = true;
        spec.out = outputSink::capture();
        spec.err = outputSink::capture();
        return runProcess(spec);
    }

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

TEST_F(Generate, GeneratedModulesVetBuildForWasiAndPassTheirTests) {
    for (std::string name : {"inventory", "shop"}) {
        SCOPED_TRACE(name);
        fs::path dir = copy(name);
        auto r = ostrel({"module", "generate", "--json", dir.string()}, tmp.path());
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        std::string version = name == "shop" ? "0.3.0" : "1.2.0";
        EXPECT_EQ(r.out, "{\"module\":\"" + name + "\",\"version\":\"" + version + "\"}\n");

        // In text mode a success prints nothing; run from inside the directory, "." is the default.
        r = ostrel({"module", "generate"}, dir);
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_EQ(r.out, "");

        std::vector<std::string> generated = {"ostrel_gen.go", "ostrel_gen_test.go"};
        if (name == "shop")
            for (const char* f : {"requires/inventory/inventory_gen.go", "requires/inventory/inventory_stub_gen.go"})
                generated.push_back(f);
        auto fmtResult = gofmtList(dir, generated);
        EXPECT_EQ(fmtResult.exitCode, 0) << fmtResult.err;
        EXPECT_EQ(fmtResult.out, "") << "not gofmt-clean";

        auto vet = go({"vet", "./..."}, dir);
        EXPECT_EQ(vet.exitCode, 0) << vet.out << vet.err;
        auto wasm = go({"build", "-buildmode=c-shared", "-o", (tmp / (name + ".wasm")).string(), "."}, dir,
                       {{"GOOS", "wasip1"}, {"GOARCH", "wasm"}});
        EXPECT_EQ(wasm.exitCode, 0) << wasm.out << wasm.err;

        // The embedded manifest comes back byte for byte: a compact JSON text, escapes included.
        writeFileAtomic(dir / "zz_manifest_test.go",
                        "package main"
                            "\n\nimport (\n\t\"os\"\n\t\"testing\"\n)\n\nfunc TestZZManifest(t *testing.T) {\n"
                            "\tif err := os.WriteFile(os.Getenv(\"MANIFEST_OUT\"), []byte(ostrelManifest), 0o644); "
                            "err != nil {\n\t\tt.Fatal(err)\n\t}\n}\n");
        auto test = go({"test", "-count=1", "./..."}, dir,
                       {{"OSTREL", ostrelBinary()}, {"MANIFEST_OUT", (tmp / (name + ".manifest")).string()}});
        EXPECT_EQ(test.exitCode, 0) << test.out << test.err;
        std::string manifest = readFile(tmp / (name + ".manifest"));
        EXPECT_EQ(json::encode(json::parse(manifest)), manifest);
        if (name == "shop") {
            EXPECT_THAT(manifest, HasSubstr(R"("title":"Shop \"Deluxe\" — \u003citems\u003e \u0026 more")"));
            EXPECT_THAT(manifest, HasSubstr(R"("on":["inventory.itemGranted","shop.levelUp"])"));
        }
    }
}

TEST_F(Generate, AFailedRunLeavesTheEarlierFilesAlone) {
    fs::path dir = copy("shop");
    auto r = ostrel({"module", "generate", dir.string()}, tmp.path());
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string glue = readFile(dir / "ostrel_gen.go"), tests = readFile(dir / "ostrel_gen_test.go");
    auto untouched = [&](const std::string& label) {
        EXPECT_EQ(readFile(dir / "ostrel_gen.go"), glue) << label;
        EXPECT_EQ(readFile(dir / "ostrel_gen_test.go"), tests) << label;
    };

    // A type error in the author's code.
    const std::string shop = readFile(dir / "shop.go");
    writeFileAtomic(dir / "shop.go", shop + "\nvar broken int = \"text\"\n");
    r = ostrel({"module", "generate", "--json", dir.string()}, tmp.path());
    EXPECT_EQ(r.code, 6);
    EXPECT_THAT(r.out, HasSubstr(R"({"error":{"code":"invalid_module","message":"type check: )"));
    untouched("type error");

    // A manifest that names the module badly: the failure's path says where.
    writeFileAtomic(dir / "shop.go", shop);
    const std::string manifest = readFile(dir / "manifest.json");
    std::string renamed = manifest;
    renamed.replace(renamed.find("\"shop\""), 6, "\"Shop\"");
    writeFileAtomic(dir / "manifest.json", renamed);
    r = ostrel({"module", "generate", "--json", dir.string()}, tmp.path());
    EXPECT_EQ(r.code, 6);
    EXPECT_EQ(r.out,
              "{\"error\":{\"code\":\"invalid_module\",\"message\":\"manifest.json: a module is named with lowercase "
              "letters and digits, starting with a letter: \\\"Shop\\\"\",\"path\":\"module\"}}\n");
    untouched("module name");
    writeFileAtomic(dir / "manifest.json", manifest);

    // A lock of a release that had a function this code no longer has refuses the change; the files stay
    // unless the change is allowed.
    writeFileAtomic(dir / "ostrel.lock.json",
                    R"({"functions": {"sell": {"kind": "mutation"}}, "fields": {}, "events": {}, "timers": {}})");
    writeFileAtomic(dir / "ostrel_gen.go", "package shop // stale\n");
    r = ostrel({"module", "generate", dir.string()}, tmp.path());
    EXPECT_EQ(r.code, 5) << r.err;
    EXPECT_THAT(r.err, HasSubstr("ostrel: ostrel.lock.json: "));
    EXPECT_EQ(readFile(dir / "ostrel_gen.go"), "package shop // stale\n");
    r = ostrel({"module", "generate", "--allow-breaking", dir.string()}, tmp.path());
    EXPECT_EQ(r.code, 0) << r.err;
    untouched("allowed");

    // A broken ostrel_gen.go left behind is never read: the next run succeeds and replaces it.
    fs::remove(dir / "ostrel.lock.json");
    writeFileAtomic(dir / "ostrel_gen.go", "package shop\n\nfunc broken( {\n");
    r = ostrel({"module", "generate", dir.string()}, tmp.path());
    EXPECT_EQ(r.code, 0) << r.err;
    untouched("stale glue");
}

TEST_F(Generate, MissingCopyOfARequiredModule) {
    fs::path dir = copy("shop");
    fs::remove(dir / "requires/inventory.json");
    auto r = ostrel({"module", "generate", "--json", dir.string()}, tmp.path());
    EXPECT_EQ(r.code, 6);
    EXPECT_THAT(r.out, HasSubstr("\"path\":\"requires.inventory\""));
    EXPECT_THAT(r.out, HasSubstr("requires inventory: read requires/inventory.json: "));
    EXPECT_THAT(r.out, HasSubstr("ostrel module require inventory@<range> or ostrel module require <directory of inventory>"));
    EXPECT_FALSE(fs::exists(dir / "ostrel_gen.go"));
}

}  // namespace
}  // namespace ostrel::testing
