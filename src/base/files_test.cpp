#include "base/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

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

}  // namespace
}  // namespace ostrel
