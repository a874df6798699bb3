/*
 * Tests the outcome cache of `generate` against a fixture module that SetUp builds under a
 * temporary directory, with a cache directory, an environment string and an SDK directory of its
 * own. The digest tests change one input after another and compare `inputDigest` before and after
 * each change. The round-trip tests store an outcome with `cachedOutcome` and `storeOutcome`, or
 * with `keepOutcome`, and then call `generate` with `noFront`. Since `noFront` throws on any call,
 * a `generate` that returns proves a hit, and a thrown "front end started" proves a miss in which
 * the pipeline ran.
 */
#include "module/generate_cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/digest.h"
#include "base/failure.h"
#include "base/files.h"
#include "base/testing/temp_dir.h"

namespace fs = std::filesystem;

namespace ostrel::module::pipeline {
namespace {

// A front end that must not be asked anything: a cache hit analyses nothing.
class noFront : public frontEnd {
public:
    // Every method throws the same message, so a test can tell a run that reached the analysis
    // from any other failure by looking for "front end started".
    std::vector<fileSyntax> parse(const std::vector<std::string>&) override { throw error("front end started"); }
    packageFacts check(const std::string&, const std::string&) override { throw error("front end started"); }
    std::string format(const std::string&) override { throw error("front end started"); }
};

// Each test gets a fresh temporary directory, so the module, its linked and replaced neighbours,
// and the cache all start empty.
class OutcomeCache : public ::testing::Test {
protected:
    ostrel::testing::tempDir tmp;
    fs::path module = tmp / "game/shop";
    // The three values are, in order, the cache's directory, its environment string and its SDK
    // directory; later tests change `environment` and read `sdk` and `directory`.
    outcomeCache cache{(tmp / "cache/generate").string(), "tool dev, go1.27.3", (tmp / "cache/sdk/1.0.0").string()};

    void SetUp() override {
        put("manifest.json", R"({"module": "shop", "version": "1.0.0", "requires": {"inventory": "^1"}})");
        // The replace points at ../util, so that directory outside the module becomes an input of
        // the digest.
        put("go.mod", "module example.com/shop\n\nreplace (\n\texample.com/util => ../util // local\n)\n");
        // The workspace uses both the module and the SDK directory, which lets the digest cases
        // check that the SDK's files are not counted.
        put("go.work", "go 1.27.0\n\nuse (\n\t.\n\t" + cache.sdk + "\n)\n");
        put("player.go", "package shop\n");
        put("main_test.go", "package shop\n");
        put("ostrel_gen.go", "package shop // generated\n");
        put("sub/util.go", "package sub\n");
        put(".hidden/kinds.go", "package kinds\n");
        put("_private/kinds.go", "package kinds\n");
        put("testdata/kinds/kinds.go", "package kinds\n");
        put("../linked/kinds.go", "package kinds\n");
        // The link is relative to the module, so `linked` resolves to the sibling directory that
        // the previous line filled.
        fs::create_directory_symlink("../linked", module / "linked");
        // A nested module inside the directory whose go.mod still counts as an input, as a digest
        // case checks.
        put("nested/go.mod", "module example.com/nested\n");
        put("requires/inventory.json", R"({"module": "inventory"})");
        put("requires/inventory/inventory_gen.go", "package inventory\n");
        put("../util/util.go", "package util\n");
        makeDirectories(fs::path(cache.sdk) / "ostrel");
        writeFileAtomic(fs::path(cache.sdk) / "ostrel/call.go", "package ostrel\n");
    }
    void put(const std::string& rel, const std::string& text) {
        makeDirectories((module / rel).parent_path());
        writeFileAtomic(module / rel, text);
    }
    // Maps a nullopt digest to a fixed word so that EXPECT comparisons and their failure output
    // work on plain strings.
    std::string digest(bool allowBreaking = false) {
        auto d = inputDigest(cache, module.string(), allowBreaking);
        return d ? *d : "unreadable";
    }
};

// The last member of each case tells whether the change must alter the digest. Generated files,
// test files and the SDK must leave it as it was, while every source, manifest, module file and
// linked or replaced directory must change it.
TEST_F(OutcomeCache, DigestFollowsEveryInputAndNoOutput) {
    struct {
        const char* name;
        std::function<void()> change;
        bool changes;
    } cases[] = {
        {"an author's file", [&] { put("player.go", "package shop\n\nvar x = 1\n"); }, true},
        {"a new author's file", [&] { put("items.go", "package shop\n"); }, true},
        {"a package of the module", [&] { put("sub/util.go", "package sub\n// edited\n"); }, true},
        {"the manifest", [&] { put("manifest.json", "{}"); }, true},
        {"a copy of a required module", [&] { put("requires/inventory.json", "{}"); }, true},
        {"a hand-written file beside a generated package", [&] { put("requires/inventory/extra.go", "package inventory\n"); }, true},
        {"a new lock", [&] { put("ostrel.lock.json", "{}"); }, true},
        {"a sample", [&] { put("samples/summer.json", "{}"); }, true},
        {"go.sum", [&] { put("go.sum", "x"); }, true},
        {"a replaced directory outside the module", [&] { put("../util/util.go", "package util\n// edited\n"); }, true},
        {"the glue", [&] { put("ostrel_gen.go", "broken"); }, false},
        {"the test client", [&] { put("ostrel_gen_test.go", "broken"); }, false},
        {"a generated package", [&] { put("requires/inventory/inventory_gen.go", "broken"); }, false},
        {"a stub file", [&] { put("requires/inventory/inventory_stub_gen.go", "broken"); }, false},
        {"a test file", [&] { put("main_test.go", "package shop\n// edited\n"); }, false},
        {"a directory starting with a dot", [&] { put(".hidden/kinds.go", "package kinds\ntype ID = string\n"); }, true},
        {"a directory starting with an underscore", [&] { put("_private/kinds.go", "package kinds\ntype ID = string\n"); }, true},
        {"a package under testdata", [&] { put("testdata/kinds/kinds.go", "package kinds\ntype ID = string\n"); }, true},
        {"a linked directory", [&] { put("../linked/kinds.go", "package kinds\ntype ID = string\n"); }, true},
        {"a link moved to another directory", [&] {
             // The link keeps its name but now points at a different directory with equal content,
             // so only the link's target can account for the change in the digest.
             put("../other/kinds.go", "package kinds\n");
             fs::remove(module / "linked");
             fs::create_directory_symlink("../other", module / "linked");
         }, true},
        {"a link that leads nowhere", [&] { fs::create_directory_symlink("../later", module / "later"); }, true},
        {"the directory it names comes to exist", [&] { put("../later/kinds.go", "package kinds\n"); }, true},
        {"a cycle of links", [&] { fs::create_directory_symlink("..", module / "sub/up"); }, true},
        {"a nested module's go.mod", [&] { put("nested/go.mod", "module example.com/renamed\n"); }, true},
        {"vendor/modules.txt", [&] { put("vendor/modules.txt", "# example.com/util v1.0.0\n"); }, true},
        {"the SDK go.work uses", [&] { writeFileAtomic(fs::path(cache.sdk) / "ostrel/call.go", "edited"); }, false},
    };
    // The cases run in order on one module and each change stays in place, so the digest is taken
    // again before every change. For example, "the directory it names comes to exist" fills the
    // target of the dangling link that the case before it created.
    for (const auto& c : cases) {
        std::string before = digest();
        // This holds even after the dangling directory link is added, so a link to a directory
        // that does not exist yet counts as an input and does not make the digest unreadable.
        ASSERT_NE(before, "unreadable") << c.name;
        c.change();
        if (c.changes)
            EXPECT_NE(digest(), before) << c.name;
        else
            EXPECT_EQ(digest(), before) << c.name;
    }
    // The allowBreaking flag takes part in the digest, so a success stored under one flag is never
    // a hit for the other.
    EXPECT_NE(digest(true), digest(false));
    // A copy with only the environment string changed, such as another Go release, must give
    // another digest.
    outcomeCache other = cache;
    other.environment = "tool dev, go1.27.4";
    EXPECT_NE(inputDigest(other, module.string(), false), inputDigest(cache, module.string(), false));
}

TEST_F(OutcomeCache, AnInputThatCannotBeReadIsNeverTrusted) {
    // A file link that leads nowhere is an input that cannot be read, so both the digest and the
    // lookup give nullopt.
    fs::create_symlink(tmp / "nowhere.go", module / "gone.go");
    EXPECT_EQ(inputDigest(cache, module.string(), false), std::nullopt);
    EXPECT_EQ(cachedOutcome(cache, module.string(), false), std::nullopt);
    fs::remove(module / "gone.go");
    // A replace that points at a directory that does not exist also makes the digest unreadable.
    put("go.mod", "module example.com/shop\n\nreplace example.com/util => ../missing\n");
    EXPECT_EQ(inputDigest(cache, module.string(), false), std::nullopt);
}

TEST_F(OutcomeCache, AHitPutsTheFilesBackWithoutAnalysing) {
    preparedModule prepared;
    prepared.manifest.requirements = {{"inventory", "^1"}};
    prepared.glue = "package shop // glue\n";
    prepared.tests = "package shop // tests\n";
    // The cache is empty at this point, so the first lookup is a miss whose entry carries the path
    // and the digest needed to store.
    auto entry = cachedOutcome(cache, module.string(), false);
    ASSERT_TRUE(entry);
    EXPECT_FALSE(entry->hit);
    storeOutcome(cache, *entry, module.string(), prepared, false);

    // The files were damaged or left behind since: a hit puts each back as it was.
    put("ostrel_gen.go", "broken");
    // The stub is not one of the stored outcome's files, so a hit must delete it, which shows that
    // the entry records the files that must not exist.
    put("requires/inventory/inventory_stub_gen.go", "stale");
    fs::remove(module / "requires/inventory/inventory_gen.go");
    noFront front;
    // With noFront this call can only succeed as a hit.
    generate(front, module.string(), false, cache);
    EXPECT_EQ(readFile(module / "ostrel_gen.go"), prepared.glue);
    EXPECT_EQ(readFile(module / "ostrel_gen_test.go"), prepared.tests);
    EXPECT_EQ(readFile(module / "requires/inventory/inventory_gen.go"), "package inventory\n");
    EXPECT_FALSE(fs::exists(module / "requires/inventory/inventory_stub_gen.go"));

    // Another flag, a changed input or a damaged entry is a miss: the pipeline runs.
    auto runs = [&](bool allowBreaking) {
        try {
            generate(front, module.string(), allowBreaking, cache);
            return false;
        } catch (const error& e) {
            return e.message().find("front end started") != std::string::npos;
        }
    };
    EXPECT_FALSE(runs(false));
    // A miss throws before anything is stored, so the entry for the other flag stays and the next
    // call with false is still a hit.
    EXPECT_TRUE(runs(true));
    put("player.go", "package shop\n\nvar y = 2\n");
    EXPECT_TRUE(runs(false));
    put("player.go", "package shop\n");
    // Putting the input back restores the old digest, and the entry that was stored earlier, which
    // no failed run has replaced, is a hit again.
    EXPECT_FALSE(runs(false));
    // An entry that names a file outside the generated ones is not trusted, even with its head sealed anew.
    std::string stored = readFile(entry->path);
    // The first 65 bytes are the digest line, as the damage case "without its digest line" shows,
    // so the head runs from there to the next newline.
    std::size_t headEnd = stored.find('\n', 65);
    std::string head = stored.substr(65, headEnd - 65);
    // 15 is the length of "\"ostrel_gen.go\"" with its quotes: 13 letters and 2 quotes, replaced
    // by a path that leads out of the module.
    head.replace(head.find("\"ostrel_gen.go\""), 15, "\"../evil.go\"");
    // The edited head is sealed again so that its digest line matches, which leaves only the check
    // on file paths to refuse the entry.
    writeFileAtomic(entry->path, sealText(head) + stored.substr(headEnd));
    EXPECT_TRUE(runs(false));
    // Refusing the entry must also mean that nothing was written outside the module directory.
    EXPECT_FALSE(fs::exists(module.parent_path() / "evil.go"));
    writeFileAtomic(entry->path, stored);
    EXPECT_FALSE(runs(false));
    // Bytes that cannot be decoded as an entry give a miss, not an error of their own.
    writeFileAtomic(entry->path, "{\"directory\": ");
    EXPECT_TRUE(runs(false));
}

// Each kind of damage to a stored entry is a miss (the pipeline runs and the module's files stay as they
// are), and the damaged entry is removed so that the next success stores a whole one.
TEST_F(OutcomeCache, ADamagedEntryIsAMissAndGoes) {
    preparedModule prepared;
    prepared.manifest.requirements = {{"inventory", "^1"}};
    prepared.glue = "package shop // glue\n";
    prepared.tests = "package shop // tests\n";
    auto entry = cachedOutcome(cache, module.string(), false);
    ASSERT_TRUE(entry);
    storeOutcome(cache, *entry, module.string(), prepared, false);
    const std::string stored = readFile(entry->path);
    // The module's glue is made equal to the stored glue, so any change that a damaged restore
    // wrote would show up in the check inside the loop.
    put("ostrel_gen.go", prepared.glue);

    struct damage {
        const char* name;
        std::function<std::string(std::string)> change;  // the bytes left in the entry
        bool removed;
    } cases[] = {
        {"one letter of the glue", [](std::string s) { s[s.find("// glue") + 3] = 'G'; return s; }, true},
        {"truncated", [](std::string s) { return s.substr(0, s.size() / 2); }, true},
        {"emptied", [](std::string) { return std::string(); }, true},
        {"digest line changed", [](std::string s) { s[0] = s[0] == '0' ? '1' : '0'; return s; }, true},
        {"without its digest line", [](std::string s) { return s.substr(65); }, true},
    };
    noFront front;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts again from the whole stored bytes, since the damaged entry of the case
        // before has been removed.
        writeFileAtomic(entry->path, c.change(stored));
        EXPECT_THROW(generate(front, module.string(), false, cache), error);  // a miss: the front end is asked
        // A miss must leave the module's files as they were, without restoring anything from the
        // damaged entry.
        EXPECT_EQ(readFile(module / "ostrel_gen.go"), prepared.glue);
        EXPECT_EQ(pathExists(entry->path), !c.removed);
    }
    // Deleted, or something unreadable in its place: a miss as well.
    EXPECT_THROW(generate(front, module.string(), false, cache), error);
    // A directory in the entry's place cannot be read as a file and must count as a miss.
    fs::create_directories(entry->path);
    EXPECT_THROW(generate(front, module.string(), false, cache), error);
    fs::remove(entry->path);
    writeFileAtomic(entry->path, stored);
    // Once the original bytes are back, the lookup is a hit again, so the misses above came from
    // the damage and not from a cache left unusable.
    EXPECT_NO_THROW(generate(front, module.string(), false, cache));
}

// An outcome found elsewhere (module new's staging directory) is kept for the directory only when it holds
// exactly the analysed files.
TEST_F(OutcomeCache, AnOutcomeFoundElsewhereIsKeptOnlyForTheSameFiles) {
    fs::path fresh = tmp / "fresh";
    const moduleFiles analysed = {{"manifest.json", "{\"module\": \"fresh\"}"},
                                  {"go.mod", "module fresh\n"},
                                  {"main.go", "package main\n"},
                                  {"ostrel_gen.go", "package main // glue\n"}};
    preparedModule prepared;
    prepared.glue = "package main // glue\n";
    // The outcome's generated files equal the glue that the analysed set holds, so the "same
    // files" case matches exactly.
    prepared.files = {{"ostrel_gen.go", prepared.glue}};
    struct {
        const char* name;
        std::function<void()> change;
        bool kept;
    } cases[] = {
        {"the same files", [] {}, true},
        {"an author's file edited", [&] { writeFileAtomic(fresh / "main.go", "package main\n// edited\n"); }, false},
        {"a file more", [&] { writeFileAtomic(fresh / "more.go", "package main\n"); }, false},
        {"a file less", [&] { fs::remove(fresh / "main.go"); }, false},
        {"a directory more", [&] { makeDirectories(fresh / "sub"); }, false},
        {"the glue changed", [&] { writeFileAtomic(fresh / "ostrel_gen.go", "broken"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case clears both the staging directory and the whole cache, so the hit checked
        // below can come only from this case's keepOutcome.
        fs::remove_all(fresh);
        fs::remove_all(cache.directory);
        makeDirectories(fresh);
        // Writes exactly the analysed files before the case changes anything.
        for (const auto& [name, text] : analysed) writeFileAtomic(fresh / name, *text, fs::perms(0644));
        c.change();
        // Keeps the outcome for the staging directory, given the files that were analysed.
        keepOutcome(cache, fresh.string(), prepared, analysed);
        auto entry = cachedOutcome(cache, fresh.string(), false);
        ASSERT_TRUE(entry);
        // Only when the staging directory holds exactly the analysed files is the kept outcome a
        // hit; an extra empty directory is enough to refuse it.
        EXPECT_EQ(entry->hit, c.kept);
    }
}

}  // namespace
}  // namespace ostrel::module::pipeline
