#include "base/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "base/failure.h"
#include "base/testing/temp_dir.h"

namespace ostrel {
namespace {

using ::testing::StartsWith;

TEST(Files, AtomicWriteReplacesWholeWithMode) {
    testing::tempDir dir;
    fs::path p = dir / "secret.json";
    writeFileAtomic(p, "first", fs::perms(0600));
    writeFileAtomic(p, "second, longer", fs::perms(0600));
    EXPECT_EQ(readFile(p), "second, longer");
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(listDirectory(dir.path()).size(), 1u);  // no temporary file left
}

unsigned modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// A link is written through: its final target gets the new contents, the links stay links, and an existing
// file keeps its permissions unless the caller replaces them.
TEST(Files, AtomicWriteGoesThroughLinksAndKeepsTheMode) {
    testing::tempDir dir;
    fs::create_directories(dir / "real");
    fs::path target = dir / "real" / "ostrel.json";
    {
        std::ofstream(target) << "old";
    }
    fs::permissions(target, fs::perms(0640));
    fs::create_symlink("real/ostrel.json", dir / "middle");      // relative to the link's directory
    fs::create_symlink(dir / "middle", dir / "ostrel.json");      // absolute, to another link
    writeFileAtomic(dir / "ostrel.json", "new", fs::perms(0644));
    EXPECT_TRUE(fs::is_symlink(dir / "ostrel.json"));
    EXPECT_TRUE(fs::is_symlink(dir / "middle"));
    EXPECT_EQ(readFile(target), "new");
    EXPECT_EQ(modeOf(target), 0640u);
    EXPECT_EQ(listDirectory(dir / "real").size(), 1u);

    writeFileAtomic(dir / "ostrel.json", "secret", fs::perms(0600), existingMode::replace);
    EXPECT_EQ(modeOf(target), 0600u);

    // A dangling link gets its target created with the mode for new files.
    fs::create_symlink("made.md", dir / "AGENTS.md");
    writeFileAtomic(dir / "AGENTS.md", "text", fs::perms(0644));
    EXPECT_TRUE(fs::is_symlink(dir / "AGENTS.md"));
    EXPECT_EQ(readFile(dir / "made.md"), "text");
    EXPECT_EQ(modeOf(dir / "made.md"), 0644u);

    fs::create_symlink("loop", dir / "loop");
    EXPECT_THROW(writeFileAtomic(dir / "loop", "x"), error);
}

TEST(Files, FailedWriteLeavesOldFileAndNoTemporary) {
    testing::tempDir dir;
    fs::path p = dir / "sub" / "f";
    EXPECT_THROW(writeFileAtomic(p, "x"), error);  // the directory does not exist
    fs::create_directories(dir / "d");
    writeFileAtomic(dir / "d" / "keep", "old");
    fs::create_directories(dir / "d" / "target");  // renaming a file onto a directory fails
    EXPECT_THROW(writeFileAtomic(dir / "d" / "target", "new"), error);
    EXPECT_EQ(readFile(dir / "d" / "keep"), "old");
    EXPECT_EQ(listDirectory(dir / "d").size(), 2u);
}

// Temporaries a killed run left go with the next write into their directory, through either writer; those
// of a live writer (locked), those made during this run, other kinds and the user's look-alikes stay.
TEST(Files, AWriteRemovesTheLeftoversOfKilledRuns) {
    testing::tempDir dir;
    const fs::path d = dir.path();
    auto make = [&](const std::string& name, bool old, bool directory = false) {
        if (directory)
            fs::create_directories(d / name);
        else
            std::ofstream(d / name) << "part";
        // Old: an hour before this run began. Otherwise clearly after it began: a file system that stamps
        // with the coarse clock can give a file made in this run's first milliseconds a time before the
        // run's start, which only a writer's lock tells apart.
        time_t when = old ? ::time(nullptr) - 3600 : ::time(nullptr) + 2;
        struct timespec times[2] = {{when, 0}, {when, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, (d / name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    };
    struct leftover {
        std::string name;
        bool old, directory, locked, removed;
    } cases[] = {
        {".AGENTS.md.ostrel-tmp-0123456789abcdef", true, false, false, true},
        {".credentials.json.ostrel-tmp-fedcba9876543210", true, false, false, true},
        {".ostrel.json.ostrel-tmp-00112233aabbccdd", true, false, true, false},   // a live writer's
        {".manifest.json.ostrel-tmp-aabbccdd00112233", false, false, false, false},  // made during this run
        {".demo.ostrel-tmp-Ab12Cd", true, true, false, false},                     // a staging directory
        {"AGENTS.md.0123456789abcdef", true, false, false, false},                 // not of the tool's form
        {".notes.ostrel-tmp-", true, false, false, false},
    };
    std::vector<int> held;
    for (const auto& c : cases) {
        make(c.name, c.old, c.directory);
        if (c.locked) {
            int fd = ::open((d / c.name).c_str(), O_RDONLY);
            ASSERT_EQ(::flock(fd, LOCK_EX), 0);
            held.push_back(fd);
        }
    }
    writeFileAtomic(d / "AGENTS.md", "text");
    for (const auto& c : cases) EXPECT_EQ(pathExists(d / c.name), !c.removed) << c.name;

    // The confined writer of module files does the same in the directory it writes into.
    make(".ostrel_gen.go.ostrel-tmp-0011223344556677", true);
    confinedDirectory(d).replaceFile("ostrel_gen.go", "package main\n", 0644);
    EXPECT_FALSE(pathExists(d / ".ostrel_gen.go.ostrel-tmp-0011223344556677"));

    // A staging directory goes only when directories are asked for, and only while nobody holds it.
    {
        stagingDirectory live(d, "demo");
        EXPECT_EQ(temporaryOf(live.path().filename().string()), "demo");
        removeLeftovers(d, true);
        EXPECT_TRUE(fs::is_directory(live.path()));
        fs::remove(live.path());
    }
    removeLeftovers(d, true, [](std::string_view name) { return name == "demo"; });
    EXPECT_FALSE(pathExists(d / ".demo.ostrel-tmp-Ab12Cd"));
    for (int fd : held) ::close(fd);
}

TEST(Files, ReadErrorsNameTheStep) {
    testing::tempDir dir;
    EXPECT_EQ(readFileIfExists(dir / "missing"), std::nullopt);
    try {
        readFile(dir / "missing");
        FAIL();
    } catch (const error& e) {
        EXPECT_EQ(e.message(), "open " + (dir / "missing").string() + ": no such file or directory");
    }
    EXPECT_THROW(readFile(dir.path()), error);
    writeFileAtomic(dir / "big", std::string(100, 'x'));
    EXPECT_EQ(readFileLimited(dir / "big", 11).size(), 11u);

    // A bounded read takes a file of the bound and refuses one a byte longer, unread.
    writeFileAtomic(dir / "bound", std::string(std::size_t{1} << 20, 'x'));
    EXPECT_EQ(readBoundedIfExists(dir / "bound", std::size_t{1} << 20)->size(), std::size_t{1} << 20);
    fs::resize_file(dir / "bound", (std::uintmax_t{1} << 20) + 1);
    try {
        readBoundedIfExists(dir / "bound", std::size_t{1} << 20);
        FAIL();
    } catch (const error& e) {
        EXPECT_EQ(e.message(), "read " + (dir / "bound").string() + ": larger than 1 MiB");
    }
    EXPECT_EQ(readBoundedIfExists(dir / "missing", 1), std::nullopt);
}

// Only a regular file is read, through links too; anything else fails at once, naming the path and what it
// is, and a named pipe never blocks the read.
TEST(Files, OnlyRegularFilesAreReadAndNothingBlocks) {
    testing::tempDir dir;
    writeFileAtomic(dir / "file", "text");
    fs::create_symlink(dir / "file", dir / "link");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
    fs::create_symlink(dir / "pipe", dir / "pipe-link");
    fs::create_directory(dir / "folder");
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string socketPath = (dir / "socket").string();
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(readFile(dir / "link"), "text");
    checkRegularFile(dir / "link");
    checkRegularFile(dir / "missing");  // left to its reader
    struct {
        std::string name, what;
    } cases[] = {
        {"pipe", "is a named pipe"}, {"pipe-link", "is a named pipe"}, {"folder", "is a directory"},
        {"socket", "is a socket"},
    };
    for (const auto& c : cases) {
        const std::string want = "read " + (dir / c.name).string() + ": " + c.what;
        for (auto read : {std::function<void()>([&] { readFileIfExists(dir / c.name); }),
                          std::function<void()>([&] { checkRegularFile(dir / c.name); })}) {
            try {
                read();
                ADD_FAILURE() << c.name;
            } catch (const error& e) {
                EXPECT_EQ(e.message(), want);
            }
        }
    }
    ::close(sock);
    try {
        readFile("/dev/null");
        ADD_FAILURE();
    } catch (const error& e) {
        EXPECT_EQ(e.message(), "read /dev/null: is a character device");
    }
}

TEST(Files, WalkInNameOrder) {
    testing::tempDir dir;
    for (const char* f : {"b.txt", "a/z.go", "a/b/c.go", "a0", "A"}) {
        fs::create_directories((dir / f).parent_path());
        std::ofstream(dir / f) << f;
    }
    fs::create_symlink(dir / "b.txt", dir / "link");
    EXPECT_EQ(walkFiles(dir.path()), (std::vector<std::string>{"A", "a/b/c.go", "a/z.go", "a0", "b.txt"}));
}

TEST(Files, MakeDirectoriesWithMode) {
    testing::tempDir dir;
    makeDirectories(dir / "x/y/z", fs::perms(0700));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "x/y").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::ofstream(dir / "file") << "";
    EXPECT_THROW(makeDirectories(dir / "file/sub"), error);
}

// Both ways of resolving: openat2 where the kernel has it, and the walk that follows no link.
class Confined : public ::testing::TestWithParam<confinedDirectory::resolver> {
protected:
    testing::tempDir box;
    fs::path root = box / "root";
    void SetUp() override {
        fs::create_directories(root);
        fs::create_directories(box / "outside");
        fs::create_symlink(box / "outside", root / "out");      // a link that leads out, absolute
        fs::create_symlink("../outside", root / "up");         // and relative
        fs::create_directories(root / "real");
        fs::create_symlink("real", root / "in");                // one that stays inside
    }
    std::string failure(const std::function<void()>& f) {
        try {
            f();
        } catch (const error& e) {
            return e.message();
        }
        return "";
    }
    void expectNothingOutside() { EXPECT_TRUE(fs::is_empty(box / "outside")); }
};

TEST_P(Confined, WritesStayInsideAndNameTheirStep) {
    confinedDirectory dir(root, GetParam());
    bool portable = !dir.usesOpenat2();
    auto write = [&](const char* name) { dir.createFile(name, 0644); };
    struct {
        std::function<void()> act;
        std::string want;  // the message, "" for success
    } cases[] = {
        {[&] { write("a/b/new"); }, ""},
        {[&] { write("a/b/new"); }, "create a/b/new: file exists"},
        {[&] { write("x/../../escape"); }, "open x/../../escape: path escapes from parent"},
        {[&] { write("out/f"); }, portable ? "open out: the path goes through a symbolic link" : "open out: path escapes from parent"},
        {[&] { write("up/f"); }, portable ? "open up: the path goes through a symbolic link" : "open up: path escapes from parent"},
        {[&] { dir.makeDirectories("out/sub"); }, portable ? "open out: the path goes through a symbolic link" : "open out: path escapes from parent"},
        {[&] { write("out"); }, "create out: file exists"},  // never through a final link
        {[&] { write("."); }, "create .: file exists"},
        {[&] { dir.symlink("out/l", "x"); }, portable ? "open out: the path goes through a symbolic link" : "open out: path escapes from parent"},
        {[&] { dir.symlink("in/l", "../x"); }, "open in: the path goes through a symbolic link"},
        {[&] { dir.symlink("in/l", "x"); }, portable ? "open in: the path goes through a symbolic link" : ""},
        {[&] { dir.symlink("a/l", "b"); }, ""},
        {[&] { dir.symlink("a/l", "b"); }, "symlink a/l: file exists"},
        {[&] { dir.makeDirectories("a/b/new/sub"); }, "open a/b/new: not a directory"},
        {[&] { write("in/f"); }, portable ? "open in: the path goes through a symbolic link" : ""},
        // Replaced in a directory below the root, and flushed with it.
        {[&] { dir.replaceFile("a/b/gen.go", "package b\n", 0644); }, ""},
        {[&] { dir.replaceFile("a/b/gen.go", "package c\n", 0644); }, ""},
    };
    for (std::size_t i = 0; i < std::size(cases); i++) EXPECT_EQ(failure(cases[i].act), cases[i].want) << "case " << i;
    expectNothingOutside();
    EXPECT_TRUE(fs::is_regular_file(root / "a/b/new"));
    EXPECT_EQ(fs::read_symlink(root / "a/l"), "b");
    EXPECT_EQ(readFile(root / "a/b/gen.go"), "package c\n");
}

TEST_P(Confined, ALinkMadeEarlierCannotLeadOut) {
    confinedDirectory dir(root, GetParam());
    dir.makeDirectories("d");
    // Made through the directory itself: the target is not checked here, only every later write.
    dir.symlink("d/esc", "../../outside");
    EXPECT_NE(failure([&] { dir.createFile("d/esc/f", 0644); }), "");
    EXPECT_NE(failure([&] { dir.makeDirectories("d/esc/x"); }), "");
    expectNothingOutside();
}

INSTANTIATE_TEST_SUITE_P(Files, Confined,
                         ::testing::Values(confinedDirectory::resolver::automatic, confinedDirectory::resolver::portable),
                         [](const auto& info) {
                             return info.param == confinedDirectory::resolver::automatic ? "automatic" : "portable";
                         });

}  // namespace
}  // namespace ostrel
