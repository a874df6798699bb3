#include "module/module_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "base/failure.h"
#include "base/testing/temp_dir.h"

namespace fs = std::filesystem;

namespace ostrel::module {
namespace {

struct lockFixture {
    testing::tempDir tmp;
    std::ostringstream err;
    environment env;
    std::vector<std::chrono::milliseconds> sleeps;
    clock_time now{std::chrono::seconds(1800000000)};

    lockFixture() {
        fs::create_directories(tmp / "game");
        env.err = &err;
        env.cwd = tmp.path().string();
        env.platform = "linux";
        env.now = [this] { return now; };
        env.sleep = [this](std::chrono::milliseconds d) {
            sleeps.push_back(d);
            now += d;
        };
    }

    // Whether another holder (a descriptor of its own, as another process has) could take the lock now.
    bool free(const std::string& directory) {
        int fd = ::open((tmp / directory).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        bool taken = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (fd >= 0) ::close(fd);
        return taken;
    }
};

// Every name of the directory meets one lock; one process takes it again freely (build within publish) and
// lets go of it with its outermost holder.
TEST(moduleLock, oneLockPerDirectoryTakenAgainWithinTheProcess) {
    lockFixture f;
    fs::create_directory_symlink(f.tmp / "game", f.tmp / "alias");
    {
        moduleLock outer(f.env, "game");
        EXPECT_FALSE(f.free("game"));
        {
            moduleLock inner(f.env, (f.tmp / "alias").string());
        }
        EXPECT_FALSE(f.free("game"));
    }
    EXPECT_TRUE(f.free("game"));
    EXPECT_EQ(f.err.str(), "");
    EXPECT_TRUE(f.sleeps.empty());
}

// Held elsewhere all along: the command says once that it waits, then gives up after the bound with a
// conflict that names the directory, and holds nothing afterwards.
TEST(moduleLock, waitsSayingSoOnceThenGivesUp) {
    lockFixture f;
    int other = ::open((f.tmp / "game").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    const std::string dir = (f.tmp / "game").string();
    try {
        moduleLock waiting(f.env, dir);
        ADD_FAILURE() << "took a lock held elsewhere";
    } catch (const error& e) {
        ASSERT_NE(e.classification(), nullptr);
        EXPECT_EQ(e.classification()->exit, 5);
        EXPECT_EQ(e.classification()->code, "module_busy");
        EXPECT_EQ(e.message(), "waited 10 minutes for another ostrel command writing into " + dir +
                                   "; run this one again when that one has ended");
    }
    EXPECT_EQ(f.err.str(), "ostrel: waiting for another ostrel command writing into " + dir + "\n");
    EXPECT_EQ(f.sleeps.size(), 6000u);
    ::close(other);
    EXPECT_TRUE(f.free("game"));
    moduleLock after(f.env, dir);
}

TEST(moduleLock, aMissingDirectoryIsNamed) {
    lockFixture f;
    try {
        moduleLock lock(f.env, "nosuch");
        ADD_FAILURE();
    } catch (const error& e) {
        EXPECT_EQ(e.message(), "lock the module directory nosuch: no such file or directory");
    }
}

}  // namespace
}  // namespace ostrel::module
