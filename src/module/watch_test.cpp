/*
 * Checks which changed paths start a test run, when a burst of changes closes, and what
 * changeWatcher reports. The burst cases give changes as millisecond offsets from the first change
 * and compare end() against a 40 ms quiet time and a 200 ms cap. The watcher tests run once per
 * method, native and polling, on a temporary module directory. Files are written first and the
 * watcher is built after them. Later writes are then read back through changes(), which collect
 * polls until the expected set is in.
 */
#include "module/watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/testing/temp_dir.h"

namespace fs = std::filesystem;

namespace ostrel::module {
namespace {

// Each row pairs a path relative to the module directory with whether startsRun must accept it.
// The streamed path names the row that failed.
TEST(Watch, WhichChangesStartARun) {
    struct {
        const char* path;
        bool runs;
    } cases[] = {
        {"main.go", true},
        {"main_test.go", true},
        {"pkg/util/util.go", true},
        {"manifest.json", true},
        {"samples/starter.json", true},
        {"samples/starter.json.5f3a", false},
        {"samples/old/starter.json", false},
        {"requires/inventory.json", true},
        // Generated files, and what the go command leaves out.
        {"ostrel_gen.go", false},
        {"ostrel_gen_test.go", false},
        {"requires/inventory/inventory_gen.go", false},
        {"requires/inventory/inventory_stub_gen.go", false},
        {"requires/inventory.json.b990", false},
        {".main.go.swp", false},
        {".#main.go", false},
        {"_scratch/x.go", false},
        {".git/HEAD", false},
        // Other files.
        {"README.md", false},
        {"go.work", false},
        {"module.wasm", false},
        {"ostrel_gen.go.tmp123", false},
    };
    for (const auto& c : cases) EXPECT_EQ(startsRun(c.path), c.runs) << c.path;
}

TEST(Watch, BurstWindowEndsAfterAQuietTimeOrAtTheCap) {
    using ms = std::chrono::milliseconds;
    const burstWindow::clock::time_point t0{};
    struct {
        const char* name;
        std::vector<int> changes;  // when further changes came, ms after the first
        int end;                   // when the run may start, ms after the first
    } cases[] = {
        {"a single change waits the quiet time only", {}, 40},
        {"each change in the burst moves the end", {10, 30, 65}, 105},
        {"a change older than the latest moves nothing", {30, 10}, 70},
        {"a steady stream ends at the cap", {30, 60, 90, 120, 150, 180, 210}, 200},
    };
    for (const auto& c : cases) {
        // With quiet 40 and cap 200: changes at 10, 30 and 65 end at 65+40=105. Changes at 30 then
        // 10 keep the later one, 30, and end at 70. A stream whose last change is at 210 would end
        // at 250, but the cap stops it at 0+200=200.
        burstWindow w(t0, ms(40), ms(200));
        for (int at : c.changes) w.changed(t0 + ms(at));
        EXPECT_EQ(w.end(), t0 + ms(c.end)) << c.name;
    }
}

class Watcher : public ::testing::TestWithParam<changeWatcher::method> {
protected:
    testing::tempDir dir;

    void write(const std::string& rel, const std::string& text) {
        fs::create_directories((dir / rel).parent_path());
        writeFileAtomic(dir / rel, text);
    }

    // Collects changes until the expected ones are in or two seconds have passed.
    std::set<std::string> collect(changeWatcher& w, const std::set<std::string>& want) {
        std::set<std::string> got;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        // The loop ends as soon as the set equals want. An extra path keeps it looping to the
        // deadline, and the test's comparison then fails showing what came. The set drops
        // duplicates and order.
        while (got != want && std::chrono::steady_clock::now() < until) {
            for (auto& c : w.changes()) got.insert(c);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return got;
    }
};

TEST_P(Watcher, ReportsTheChangesThatStartARun) {
    write("main.go", "package main\n");
    write("manifest.json", "{}\n");
    write("samples/a.json", "{}\n");
    write("requires/inventory.json", "{}\n");
    write("requires/inventory/inventory_gen.go", "package inventory\n");
    fs::create_directories(dir / ".git");
    changeWatcher w(dir.path().string(), GetParam());
    // Only the native method has a descriptor to wait on.
    EXPECT_EQ(w.descriptor() != nullptr, GetParam() == changeWatcher::method::native);
    // Files already present when the watcher is built are not reported as changes.
    EXPECT_TRUE(w.changes().empty());

    // Generated files, hidden ones and other files change: nothing to report.
    write("ostrel_gen.go", "package main\n// generated\n");
    write("requires/inventory/inventory_gen.go", "package inventory\n// again\n");
    write(".git/index", "x");
    write("README.md", "hello\n");
    // The pause gives native notifications for the ignored writes time to arrive, so a wrongly
    // reported one would show in the next call.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_TRUE(w.changes().empty());

    // An edit, a new file in a new directory, a removal and a change of a required manifest.
    write("main.go", "package main\n\nfunc f() {}\n");
    write("pkg/util/util.go", "package util\n");
    fs::remove(dir / "samples" / "a.json");
    write("requires/inventory.json", "{\"module\": \"inventory\"}\n");
    // A removed file counts as a change too.
    EXPECT_EQ(collect(w, {"main.go", "pkg/util/util.go", "requires/inventory.json", "samples/a.json"}),
              (std::set<std::string>{"main.go", "pkg/util/util.go", "requires/inventory.json", "samples/a.json"}));

    // The new directory is watched from then on.
    write("pkg/util/more.go", "package util\n");
    // pkg/util was created after the watcher started. Its second file being reported shows that
    // the new directory came under watch.
    EXPECT_EQ(collect(w, {"pkg/util/more.go"}), (std::set<std::string>{"pkg/util/more.go"}));
    // collect has taken every pending change, so nothing is left to report.
    EXPECT_TRUE(w.changes().empty());
}

TEST_P(Watcher, ModuleReachedThroughALink) {
    write("module/main.go", "package main\n");
    fs::create_directory_symlink(dir / "module", dir / "link");
    // Paths are reported relative to the directory as given, so the change under module/ comes
    // back as main.go.
    changeWatcher w((dir / "link").string(), GetParam());
    write("module/main.go", "package main\n\nfunc g() {}\n");
    EXPECT_EQ(collect(w, {"main.go"}), (std::set<std::string>{"main.go"}));
}

INSTANTIATE_TEST_SUITE_P(Methods, Watcher,
                         ::testing::Values(changeWatcher::method::native, changeWatcher::method::polling),
                         [](const auto& info) {
                             return info.param == changeWatcher::method::native ? "Native" : "Polling";
                         });

}  // namespace
}  // namespace ostrel::module
