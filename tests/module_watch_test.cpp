// `ostrel module test --watch` as a user runs it: the built binary on a real module, driven through real
// file changes, its lines read as they come.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "base/testing/temp_dir.h"
#include "support/process_helpers.h"

namespace fs = std::filesystem;

namespace ostrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

const fs::path fixtures = fs::path(OSTREL_SOURCE_DIR) / "tests" / "generate";

// The tool with both of its streams on one pipe, read line by line; the first line is its process id.
class watching {
public:
    watching(const std::map<std::string, std::string>& env, const fs::path& dir, std::vector<std::string> args) {
        processSpec spec;
        spec.program = "sh";
        spec.args = {"-c", "echo $$; exec \"$0\" \"$@\" 2>&1", ostrelBinary()};
        spec.args.insert(spec.args.end(), args.begin(), args.end());
        spec.env = env;
        spec.dir = dir.string();
        child_.emplace(spec);
        pid_ = std::stoi(child_->readLine().value_or("0"));
    }

    // The next line of the watch itself ("watch: ..."), the output of go test passed over; everything read
    // is kept for failure messages.
    std::string next() {
        while (auto line = child_->readLine()) {
            seen_ += *line + "\n";
            if (line->starts_with("watch: ")) return *line;
        }
        return "(output ended)";
    }

    void interrupt() const { ::kill(pid_, SIGINT); }
    int finish() { return child_->finish(); }
    const std::string& seen() const { return seen_; }

private:
    std::optional<lineProcess> child_;
    int pid_ = 0;
    std::string seen_;
};

bool alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

TEST(ModuleWatch, RunsAgainOnChangesStopsStaleRunsAndExitsWithTheLastStatus) {
    if (goCommand().empty()) GTEST_SKIP() << "go is not on PATH";
    tempDir tmp;
    auto env = moduleEnvironment(tmp / "config");
    fs::path dir = tmp / "inventory";
    fs::copy(fixtures / "inventory", dir, fs::copy_options::recursive);

    watching w(env, tmp.path(), {"module", "test", "--watch", dir.string(), "-count=1"});
    EXPECT_EQ(w.next(), "watch: first run");
    // The first run writes the generated files; they start no run of their own.
    ASSERT_THAT(w.next(), MatchesRegex("watch: passed in [0-9]+\\.[0-9][0-9]s")) << w.seen();

    // A test that runs until it is stopped, and says where it runs.
    writeFileAtomic(dir / "zz_slow_test.go",
                    "package main\n\nimport (\n\t\"os\"\n\t\"strconv\"\n\t\"testing\"\n\t\"time\"\n)\n\n"
                    "func TestSlow(t *testing.T) {\n"
                    "\tos.WriteFile(\"slow.pid\", []byte(strconv.Itoa(os.Getpid())), 0o644)\n"
                    "\ttime.Sleep(time.Minute)\n}\n");
    EXPECT_EQ(w.next(), "watch: changed zz_slow_test.go") << w.seen();
    int slow = 0;
    for (int i = 0; i < 600 && !slow; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (auto text = readFileIfExists(dir / "slow.pid"); text && !text->empty()) slow = std::stoi(*text);
    }
    ASSERT_GT(slow, 0) << w.seen();

    // Two changes close together: the slow run stops, and one run follows for both.
    writeFileAtomic(dir / "zz_slow_test.go",
                    "package main\n\nimport \"testing\"\n\nfunc TestFails(t *testing.T) {\n\tt.Fatal(\"deliberate\")\n}\n");
    writeFileAtomic(dir / "manifest.json", *readFileIfExists(dir / "manifest.json"));
    EXPECT_THAT(w.next(), StartsWith("watch: stopped after ")) << w.seen();
    for (int i = 0; i < 50 && alive(slow); i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(alive(slow)) << "the stopped test process still runs";
    EXPECT_EQ(w.next(), "watch: changed manifest.json, zz_slow_test.go") << w.seen();
    EXPECT_THAT(w.next(), MatchesRegex("watch: failed in [0-9.]+s: go test: exit status 1")) << w.seen();
    EXPECT_THAT(w.seen(), HasSubstr("deliberate"));

    // Ctrl-C while waiting: the exit status is the last run's.
    w.interrupt();
    EXPECT_EQ(w.next(), "(output ended)") << w.seen();
    EXPECT_EQ(w.finish(), 1) << w.seen();
    EXPECT_THAT(w.seen(), HasSubstr("ostrel: go test: exit status 1\n"));
}

// A burst of changes makes one run: a checkout writing many files, and an editor writing one file in several
// steps.
TEST(ModuleWatch, BurstOfChangesMakesOneRun) {
    if (goCommand().empty()) GTEST_SKIP() << "go is not on PATH";
    tempDir tmp;
    auto env = moduleEnvironment(tmp / "config");
    fs::path dir = tmp / "inventory";
    fs::copy(fixtures / "inventory", dir, fs::copy_options::recursive);

    watching w(env, tmp.path(), {"module", "test", "--watch", dir.string(), "-count=1"});
    EXPECT_EQ(w.next(), "watch: first run");
    ASSERT_THAT(w.next(), MatchesRegex("watch: passed in [0-9]+\\.[0-9][0-9]s")) << w.seen();

    // Written as a checkout writes them: one after another, without waiting for the disk.
    for (int i = 0; i < 30; i++)
        std::ofstream(dir / fmt::format("burst{:02}.go", i)) << fmt::format("package main\n\nconst burst{} = {}\n", i, i);
    {
        std::ofstream out(dir / "zz_steps.go", std::ios::trunc);
        for (const char* part : {"package main\n", "\nconst steps", " = 3\n"}) {
            out << part << std::flush;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    EXPECT_EQ(w.next(), "watch: changed burst00.go, burst01.go, burst02.go, burst03.go, burst04.go and 26 more")
        << w.seen();
    EXPECT_THAT(w.next(), MatchesRegex("watch: passed in [0-9.]+s")) << w.seen();
    // Nothing of the burst is left for another run.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    w.interrupt();
    EXPECT_EQ(w.next(), "(output ended)") << w.seen();
    EXPECT_EQ(w.finish(), 0) << w.seen();
}

}  // namespace
}  // namespace ostrel::testing
