#include "module/archive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/failure.h"
#include "base/files.h"
#include "base/os/files.h"
#include "base/testing/temp_dir.h"
#include "module/testing/archives.h"

namespace ostrel::module {
namespace {

using testing::tarEntry;
using testing::zipEntry;

// A sandbox holding the archive and the destination: after a refused archive nothing but these two exists.
struct sandbox {
    ostrel::testing::tempDir box;
    std::string dest = (box / "dest").string();

    std::string write(const std::string& name, const std::string& bytes) {
        std::string p = (box / name).string();
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    // The failure message of extracting, "" when it succeeded.
    std::string extractFailure(const std::string& archive,
                               confinedDirectory::resolver how = confinedDirectory::resolver::automatic) {
        try {
            extract(archive, dest, how);
        } catch (const error& e) {
            return e.message();
        }
        return "";
    }
    // Every path in the sandbox outside the destination, besides the archive.
    std::vector<std::string> strays(const std::string& archive) {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(box.path())) {
            std::string p = e.path().string();
            if (p != archive && p != dest && !p.starts_with(dest + "/")) out.push_back(p);
        }
        return out;
    }
};

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned permissions(const fs::path& p) {
    os::fileInfo st;
    os::stat(p, st, false);
    return st.mode & 0777;
}

TEST(EntryName, DropsTheTopDirectoryAndRefusesWhatLeaves) {
    struct {
        std::string stored, want;  // want: the local path, or the failure message
    } cases[] = {
        {"go/", "."},
        {"go", "."},
        {"go/bin/go", "bin/go"},
        {"go/src/", "src"},
        {"go/a/../b", "a/../b"},
        {"go/./x", "./x"},
        {"/etc/passwd", "etc/passwd"},  // the empty top directory is dropped like any other
        {"tinygo/../../evil", "archive entry \"tinygo/../../evil\" leaves its directory"},
        {"go/..", "archive entry \"go/..\" leaves its directory"},
        {"go/a/../../b", "archive entry \"go/a/../../b\" leaves its directory"},
        {"go//etc/passwd", "archive entry \"go//etc/passwd\" leaves its directory"},
        {"go/..\\..\\evil", "archive entry \"go/..\\\\..\\\\evil\" leaves its directory"},
        {"go/a\\b", "archive entry \"go/a\\\\b\" leaves its directory"},
        {"go//", "archive entry \"go//\" leaves its directory"},
    };
    for (const auto& c : cases) {
        std::string got;
        try {
            got = entryName(c.stored);
        } catch (const error& e) {
            got = e.message();
        }
        EXPECT_EQ(got, c.want) << c.stored;
    }
}

TEST(Extract, WritesTarEntriesWithoutTheTopDirectory) {
    sandbox s;
    std::string longName = "go/" + std::string(120, 'n') + "/file";
    std::string archive = s.write("go.tar.gz", testing::tarGz({
                                                   {"go/", '5', "", "", 0755},
                                                   {"go/bin/go", '0', "#!/bin/sh\n", "", 0755},
                                                   {"go/VERSION", '0', "go1.27.3", "", 0444},
                                                   {"go/bin/y", '2', "", "go"},
                                                   {"go/lib/x", '2', "", "../bin/go"},
                                                   {"go/src/deep/empty/", '5'},
                                                   {longName, '0', std::string(70000, 'z')},
                                                   {"go/pkg/empty", '0', ""},
                                               }));
    ASSERT_EQ(s.extractFailure(archive), "");
    fs::path d = s.dest;
    EXPECT_EQ(read(d / "bin/go"), "#!/bin/sh\n");
    EXPECT_EQ(permissions(d / "bin/go"), 0755u);
    EXPECT_EQ(permissions(d / "VERSION"), 0644u);  // owner read and write are added
    EXPECT_EQ(fs::read_symlink(d / "bin/y"), "go");
    EXPECT_EQ(read(d / "lib/x"), "#!/bin/sh\n");
    EXPECT_TRUE(fs::is_directory(d / "src/deep/empty"));
    EXPECT_EQ(read(d / (std::string(120, 'n') + "/file")), std::string(70000, 'z'));
    EXPECT_EQ(fs::file_size(d / "pkg/empty"), 0u);
    EXPECT_THAT(s.strays(archive), ::testing::IsEmpty());
}

TEST(Extract, WritesZipEntriesInCentralDirectoryOrder) {
    sandbox s;
    std::string archive = s.write("go.zip", testing::zipBytes({
                                                {"go/", "", 040755},
                                                {"go/bin/go.exe", "MZ", 0100755},
                                                {"go/src/a/b.go", "package a"},
                                                {"go/link", "bin/go.exe", 0120777},
                                            }));
    ASSERT_EQ(s.extractFailure(archive), "");
    fs::path d = s.dest;
    EXPECT_EQ(read(d / "bin/go.exe"), "MZ");
    EXPECT_EQ(permissions(d / "bin/go.exe"), 0755u);
    EXPECT_EQ(read(d / "src/a/b.go"), "package a");
    // zip extraction writes every entry that is not a directory as a file
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(d / "link")));
    EXPECT_EQ(read(d / "link"), "bin/go.exe");
}

// Archives that try to place something outside the destination, or hold what extraction refuses.
struct hostile {
    std::string label;
    std::vector<tarEntry> entries;
    std::string want;
};

const std::vector<hostile>& hostileTars() {
    static const std::vector<hostile> cases = {
        {"traversal", {{"tinygo/../../evil", '0', "x"}}, "archive entry \"tinygo/../../evil\" leaves its directory"},
        {"absolute", {{"go//tmp/evil", '0', "x"}}, "archive entry \"go//tmp/evil\" leaves its directory"},
        {"backslashes", {{"go/..\\..\\evil", '0', "x"}}, "archive entry \"go/..\\\\..\\\\evil\" leaves its directory"},
        {"link-out",
         {{"go/lib/x", '2', "", "../../.."}},
         "extract go/lib/x: archive link \"lib/x\" to \"../../..\" leaves its directory"},
        {"link-absolute", {{"go/l", '2', "", "/etc"}}, "extract go/l: archive link \"l\" to \"/etc\" leaves its directory"},
        {"link-then-file",
         {{"go/l", '2', "", "../outside"}, {"go/l/evil", '0', "x"}},
         "extract go/l: archive link \"l\" to \"../outside\" leaves its directory"},
        // A link to "." is harmless, but a later link beside or below it must not climb through it.
        {"climb-through-earlier-link",
         {{"go/here", '2', "", "."}, {"go/l", '2', "", "here/.."}},
         "extract go/l: archive link \"l\" to \"here/..\" leaves its directory"},
        {"link-inside-earlier-link",
         {{"go/here", '2', "", "."}, {"go/here/l", '2', "", ".."}},
         "extract go/here/l: open here: the path goes through a symbolic link"},
        {"hard-link", {{"go/a", '0', "x"}, {"go/h", '1', "", "go/a"}}, "archive entry \"go/h\" has the unsupported type '1'"},
        {"hard-link-out", {{"go/h", '1', "", "/etc/passwd"}}, "archive entry \"go/h\" has the unsupported type '1'"},
        {"fifo", {{"go/p", '6'}}, "archive entry \"go/p\" has the unsupported type '6'"},
        {"device", {{"go/c", '3'}}, "archive entry \"go/c\" has the unsupported type '3'"},
        {"duplicate", {{"go/x", '0', "a"}, {"go/x", '0', "b"}}, "extract go/x: create x: file exists"},
        {"duplicate-link", {{"go/x", '2', "", "y"}, {"go/x", '0', "b"}}, "extract go/x: create x: file exists"},
        {"file-over-link", {{"go/x", '0', "a"}, {"go/x", '2', "", "y"}}, "extract go/x: symlink x: file exists"},
        {"top-level-file", {{"go", '0', "x"}}, "extract go: create .: file exists"},
    };
    return cases;
}

TEST(Extract, RefusesHostileTarEntries) {
    for (auto how : {confinedDirectory::resolver::automatic, confinedDirectory::resolver::portable}) {
        for (const auto& c : hostileTars()) {
            sandbox s;
            std::string archive = s.write(c.label + ".tar.gz", testing::tarGz(c.entries));
            EXPECT_EQ(s.extractFailure(archive, how), c.want) << c.label;
            EXPECT_THAT(s.strays(archive), ::testing::IsEmpty()) << c.label;
        }
    }
}

struct hostileZip {
    std::string label;
    std::vector<zipEntry> entries;
    std::string want;
};

const std::vector<hostileZip>& hostileZips() {
    static const std::vector<hostileZip> cases = {
        {"traversal", {{"go/../../evil", "x"}}, "archive entry \"go/../../evil\" leaves its directory"},
        {"absolute", {{"go//tmp/evil", "x"}}, "archive entry \"go//tmp/evil\" leaves its directory"},
        {"backslashes", {{"go/..\\evil", "x"}}, "archive entry \"go/..\\\\evil\" leaves its directory"},
        {"duplicate", {{"go/x", "a"}, {"go/x", "b"}}, "extract go/x: create x: file exists"},
    };
    return cases;
}

TEST(Extract, RefusesHostileZipEntries) {
    for (const auto& c : hostileZips()) {
        sandbox s;
        std::string archive = s.write(c.label + ".zip", testing::zipBytes(c.entries));
        EXPECT_EQ(s.extractFailure(archive), c.want) << c.label;
        EXPECT_THAT(s.strays(archive), ::testing::IsEmpty()) << c.label;
    }
}

// The hostile archives as files: the fuzz target starts from them, and here each is refused as it stands.
const fs::path corpus = fs::path(OSTREL_SOURCE_DIR) / "tests/fixtures/archives";

TEST(Extract, RefusesEveryArchiveOfTheHostileCorpus) {
    int seen = 0;
    for (const auto& e : fs::directory_iterator(corpus)) {
        std::string name = e.path().filename().string();
        if (!name.ends_with(".tar.gz") && !name.ends_with(".zip")) continue;
        seen++;
        sandbox s;
        std::string archive = s.write(name, read(e.path()));
        std::string failure = s.extractFailure(archive);
        if (name.starts_with("good"))
            EXPECT_EQ(failure, "") << name;
        else
            EXPECT_NE(failure, "") << name;
        EXPECT_THAT(s.strays(archive), ::testing::IsEmpty()) << name;
    }
    EXPECT_GT(seen, 0);
}

// Writes the corpus again: OSTREL_ARCHIVE_CORPUS=tests/fixtures/archives ostrel_module_tests
// --gtest_also_run_disabled_tests --gtest_filter='*WriteHostileCorpus'
TEST(Extract, DISABLED_WriteHostileCorpus) {
    const char* dir = std::getenv("OSTREL_ARCHIVE_CORPUS");
    ASSERT_NE(dir, nullptr);
    auto put = [&](const std::string& name, const std::string& bytes) {
        std::ofstream(fs::path(dir) / name, std::ios::binary) << bytes;
    };
    for (const auto& c : hostileTars()) put(c.label + ".tar.gz", testing::tarGz(c.entries));
    for (const auto& c : hostileZips()) put("zip-" + c.label + ".zip", testing::zipBytes(c.entries));
    put("good.tar.gz", testing::tarGz({{"go/", '5', "", "", 0755},
                                       {"go/bin/go", '0', "#!/bin/sh\n", "", 0755},
                                       {"go/bin/y", '2', "", "go"},
                                       {"go/lib/x", '2', "", "../bin/go"}}));
    put("good.zip", testing::zipBytes({{"go/", "", 040755}, {"go/bin/go.exe", "MZ", 0100755}}));
}

TEST(Extract, WritesThroughALinkOnlyInsideTheDestination) {
    // A file below a link that stays inside is written where the link leads when the kernel confines the
    // resolution; the portable walk follows no link at all.
    std::vector<tarEntry> entries = {{"go/real/", '5'}, {"go/in", '2', "", "real"}, {"go/in/f", '0', "x"},
                                     {"go/in/l", '2', "", "f"}};
    sandbox s;
    std::string archive = s.write("a.tar.gz", testing::tarGz(entries));
    ASSERT_EQ(s.extractFailure(archive), "");
    EXPECT_EQ(read(fs::path(s.dest) / "real/f"), "x");
    EXPECT_EQ(fs::read_symlink(fs::path(s.dest) / "real/l"), "f");
    sandbox p;
    archive = p.write("a.tar.gz", testing::tarGz(entries));
    EXPECT_EQ(p.extractFailure(archive, confinedDirectory::resolver::portable),
              "extract go/in/f: open in: the path goes through a symbolic link");
}

TEST(Extract, ReportsBrokenArchivesAndAnExistingDestination) {
    sandbox s;
    std::string good = testing::tarGz({{"go/a", '0', std::string(300000, 'a')}});
    std::string cut = s.write("cut.tar.gz", good.substr(0, good.size() / 2));
    EXPECT_THAT(s.extractFailure(cut), ::testing::HasSubstr("read " + cut + ": "));
    fs::remove_all(s.dest);
    std::string plain = s.write("plain.tar.gz", "not an archive at all");
    EXPECT_THAT(s.extractFailure(plain), ::testing::StartsWith("open " + plain + ": "));
    // the destination must be new
    EXPECT_EQ(s.extractFailure(plain), "mkdir " + s.dest + ": file exists");
    fs::remove_all(s.dest);
    std::string zip = s.write("broken.zip", "PK\x03\x04 nothing more");
    EXPECT_NE(s.extractFailure(zip), "");
}

}  // namespace
}  // namespace ostrel::module
