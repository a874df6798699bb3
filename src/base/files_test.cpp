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
