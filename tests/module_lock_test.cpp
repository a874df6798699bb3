// One writer per module directory, as users meet it: commands started at the same time against one module,
// the built binary run as separate processes, the test service answering the lookups of module require.
#include <fcntl.h>
#include <signal.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "base/testing/temp_dir.h"
#include "support/process_helpers.h"
#include "support/service_module_test.h"

namespace fs = std::filesystem;

namespace ostrel::testing {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;

const fs::path fixtures = fs::path(OSTREL_SOURCE_DIR) / "tests" / "generate";

class ModuleLock : public serviceModuleTest {
protected:
    void SetUp() override {
        serviceModuleTest::SetUp();
        if (IsSkipped()) return;
        // The inventory the shop fixture requires, as its own copy describes it, and two more to require.
        service->addModuleVersion({{"slug", "inventory"},
                                   {"version", "1.2.0"},
                                   {"manifest", json::parse(readFile(fixtures / "shop" / "requires" / "inventory.json"))}});
        service->addModuleVersion({{"slug", "alpha"}, {"version", "1.0.0"}});
        service->addModuleVersion({{"slug", "beta"}, {"version", "1.0.0"}});
    }

    // Runs the commands at the same time, each as its own process, and gives their outputs in order.
    std::vector<runOutput> together(const std::vector<std::vector<std::string>>& commands, const fs::path& dir) {
        std::vector<runOutput> out(commands.size());
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < commands.size(); i++)
            threads.emplace_back([&, i] { out[i] = ostrel(commands[i], dir); });
        for (auto& t : threads) t.join();
        return out;
    }

    json requiresOf(const fs::path& dir) { return json::parse(readFile(dir / "manifest.json"))["requires"]; }

};

// Two requires of different modules into one module at once: each reads manifest.json, adds its module and
// writes it back. Without one writer at a time, one of the two additions is lost in most rounds.
TEST_F(ModuleLock, TwoRequiresAtOnceBothEndInTheManifest) {
    const fs::path dir = tmp / "game";
    fs::create_directories(dir);
    for (int round = 0; round < 50; round++) {
        SCOPED_TRACE(round);
        writeFileAtomic(dir / "manifest.json", "{\n  \"module\": \"game\",\n  \"version\": \"0.1.0\"\n}\n");
        auto runs = together({{"module", "require", "alpha@^1"}, {"module", "require", "beta@^1"}}, dir);
        ASSERT_EQ(runs[0].code, 0) << runs[0].err;
        ASSERT_EQ(runs[1].code, 0) << runs[1].err;
        EXPECT_EQ(runs[0].out, "required alpha ^1, wrote requires/alpha.json with alpha 1.0.0\n");
        ASSERT_EQ(requiresOf(dir), (json{{"alpha", "^1"}, {"beta", "^1"}}));
    }
}

// generate reads manifest.json and requires/ and writes the glue and the packages of required modules;
// require rewrites manifest.json and requires/. Run together, both succeed and neither loses the other's work.
TEST_F(ModuleLock, GenerateRacingRequireLosesNothing) {
    const fs::path shop = tmp / "shop";
    fs::copy(fixtures / "shop", shop, fs::copy_options::recursive);
    const std::string copy = readFile(shop / "requires" / "inventory.json");
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE(round);
        const std::string range = round % 2 ? "^1.2" : "^1.1";
        auto runs = together({{"module", "generate"}, {"module", "require", "inventory@" + range}}, shop);
        ASSERT_EQ(runs[0].code, 0) << runs[0].err;
        ASSERT_EQ(runs[1].code, 0) << runs[1].err;
        EXPECT_EQ(requiresOf(shop), (json{{"inventory", range}}));
        EXPECT_EQ(json::parse(readFile(shop / "requires" / "inventory.json")), json::parse(copy));
        EXPECT_TRUE(fs::exists(shop / "ostrel_gen.go"));
        EXPECT_TRUE(fs::exists(shop / "requires" / "inventory" / "inventory_gen.go"));
    }
}

// A command that finds the module held says once that it waits, changes nothing meanwhile, and goes on
// when the holder lets go.
TEST_F(ModuleLock, ACommandWaitsForTheHolderAndSaysSoOnce) {
    const fs::path dir = tmp / "game";
    fs::create_directories(dir);
    const std::string manifest = "{\n  \"module\": \"game\",\n  \"version\": \"0.1.0\"\n}\n";
    writeFileAtomic(dir / "manifest.json", manifest);
    // This test holds the module as another command would.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);

    processSpec spec;
    spec.program = ostrelBinary();
    spec.args = {"module", "require", "beta@^1"};
    spec.env = env;
    spec.dir = dir.string();
    lineProcess waiting(spec);
    // Its standard error is collected as the child runs; the line comes before any change.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(readFile(dir / "manifest.json"), manifest);
    ::close(fd);
    EXPECT_EQ(waiting.finish(), 0) << waiting.errorOutput();
    EXPECT_EQ(waiting.errorOutput(), "ostrel: waiting for another ostrel command writing into " + dir.string() + "\n");
    EXPECT_EQ(requiresOf(dir), (json{{"beta", "^1"}}));
}

// The watch holds the module only while it generates: a require made while it waits for changes goes
// through at once, and the next round takes the change.
TEST_F(ModuleLock, RequireWhileTheWatchRuns) {
    const fs::path shop = tmp / "shop";
    fs::copy(fixtures / "shop", shop, fs::copy_options::recursive);
    processSpec spec;
    spec.program = "sh";
    spec.args = {"-c", "echo $$; exec \"$0\" \"$@\" 2>&1", ostrelBinary(), "module", "test", "--watch", "-count=1"};
    spec.env = env;
    spec.dir = shop.string();
    lineProcess watch(spec);
    const int pid = std::stoi(watch.readLine().value_or("0"));
    std::string seen;
    auto next = [&] {
        while (auto line = watch.readLine()) {
            seen += *line + "\n";
            if (line->starts_with("watch: ")) return *line;
        }
        return std::string("(output ended)");
    };
    ASSERT_EQ(next(), "watch: first run");
    ASSERT_THAT(next(), ::testing::StartsWith("watch: passed in ")) << seen;

    auto required = ostrel({"module", "require", "inventory@^1.2"}, shop);
    ASSERT_EQ(required.code, 0) << required.err;
    EXPECT_EQ(required.err, "") << "the watch held the module while it waited for changes";
    EXPECT_EQ(requiresOf(shop), (json{{"inventory", "^1.2"}}));

    EXPECT_THAT(next(), ::testing::StartsWith("watch: changed ")) << seen;
    EXPECT_THAT(next(), ::testing::StartsWith("watch: passed in ")) << seen;
    ::kill(pid, SIGINT);
    EXPECT_EQ(watch.finish(), 0) << seen;
}

}  // namespace
}  // namespace ostrel::testing
