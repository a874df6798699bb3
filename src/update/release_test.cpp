/*
 * Tests the release helpers: version parsing and ordering, picking the newest release for a system
 * and architecture out of a checksum list, and the update cache. The cache tests share a fixture
 * whose environment reads the clock through a lambda over the fixture's `now`. A test therefore
 * moves time by assigning `now` between calls to remember and cachedLatest. The cache lands under
 * XDG_CACHE_HOME inside a temporary directory, so each test starts without one.
 */
#include "update/release.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/testing/temp_dir.h"

namespace ostrel::update {
namespace {

// The inputs that must fail cover empty and non-numeric text, a pre-release suffix, an empty part
// between dots or at either end, a sign, a leading space, and a part too large for a 64-bit
// integer.
TEST(Versions, ParseAndCompare) {
    using parts = std::vector<std::uint64_t>;
    EXPECT_EQ(parseVersion("1.9.0"), (parts{1, 9, 0}));
    EXPECT_EQ(parseVersion("1.10.0"), (parts{1, 10, 0}));
    EXPECT_EQ(parseVersion("0"), (parts{0}));
    for (const char* bad : {"", "dev", "1.10.0-rc1", "1..0", "1.", ".1", "-1.0", "+1.0", "1.x", " 1.0",
                            "99999999999999999999999.0"})
        EXPECT_FALSE(parseVersion(bad)) << bad;

    struct {
        const char *a, *b;
        bool newer;
    } cases[] = {
        {"1.10.0", "1.9.0", true},   // numerically, not as text
        {"1.9.0", "1.10.0", false},  //
        {"1.9.0", "1.9.0", false},   //
        {"1.9", "1.9.0", false},     // padded with zeros
        {"1.9.0.1", "1.9", true},    //
        {"1.11.0-rc1", "1.9.0", false},
        {"0.0.1", "dev", true},      // b that does not parse counts as 0
        {"0.0.0", "dev", false},
    };
    for (const auto& c : cases) EXPECT_EQ(newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

// The list holds one line for each rule latest keeps: a comment line, a CRLF line end, an
// unparsable version, another system, another architecture, a wrong prefix, a third field, a
// non-hex digest, a path-like name and a repeated version. Only the first two release lines
// qualify. The CRLF line still yields the plain file name, and the later 1.10.0 line with d4 loses
// to the earlier one.
TEST(Versions, LatestForTheRunningSystem) {
    const std::string d1(64, '1'), d2(64, '2'), d3(64, '3'), d4(64, '4');
    std::string list = "# published releases\n" +
                       d1 + "  ostrel-1.9.0-linux-amd64\n" +
                       d2 + "  ostrel-1.10.0-linux-amd64\r\n" +
                       d3 + "  ostrel-1.11.0-rc1-linux-amd64\n" +   // not a plain version
                       d3 + "  ostrel-1.12.0-darwin-amd64\n" +      // another system
                       d3 + "  ostrel-1.12.0-linux-arm64\n" +       // another architecture
                       d3 + "  ostrelx-1.12.0-linux-amd64\n" +      // named differently
                       d3 + "  ostrel-1.12.0-linux-amd64 extra\n" + // three fields
                       std::string(64, 'G') + "  ostrel-1.12.0-linux-amd64\n" +  // not a digest
                       d4 + "  ostrel-1.10.0-linux-amd64\n" +       // equal: the first wins
                       d3 + "  ostrel-../1.12.0-linux-amd64\n" +
                       d3 + "  ostrel-1.12.0-windows-amd64\n";
    auto r = latest(list, "linux", "amd64");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->version, "1.10.0");
    EXPECT_EQ(r->digest, d2);
    EXPECT_EQ(r->file, "ostrel-1.10.0-linux-amd64");

    // The appended windows line has a single space between digest and name, and its ".exe" suffix
    // is not taken into the version. Both points are needed for 1.13.0 to win over the windows
    // 1.12.0 line.
    auto w = latest(list + d4 + " ostrel-1.13.0-windows-amd64.exe\n", "windows", "amd64");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->file, "ostrel-1.13.0-windows-amd64.exe");
    EXPECT_EQ(w->version, "1.13.0");

    // An architecture with no lines and an empty list both give nullopt rather than an error.
    EXPECT_FALSE(latest(list, "linux", "riscv64"));
    EXPECT_FALSE(latest("", "linux", "amd64"));
}

// The member order matters: env's initializer uses dir and captures now, so both must be declared
// before env. The clock lambda reads `now` on every call, not once.
class UpdateCache : public ::testing::Test {
protected:
    testing::tempDir dir;
    clock_time now = clock_time(std::chrono::seconds(1800000000));  // 2027-01-15T08:00:00Z
    environment env = [this] {
        environment e;
        e.platform = "linux";
        e.vars = {{"HOME", (dir / "home").string()}, {"XDG_CACHE_HOME", (dir / "cache").string()}};
        e.now = [this] { return now; };
        return e;
    }();
};

TEST_F(UpdateCache, RemembersForFifteenMinutes) {
    // A fresh temporary directory holds no cache, so the first read finds nothing.
    EXPECT_FALSE(cachedLatest(env));
    remember(env, "1.10.0");
    const fs::path file = dir / "cache/ostrel/update.json";
    EXPECT_EQ(updateCachePath(env), file.string());
    // The entry is one JSON line with the members checked, version and sum in that order. The time
    // is written in UTC with a Z suffix, and the line ends with a newline.
    EXPECT_EQ(readFile(file), "{\"checked\":\"2027-01-15T08:00:00Z\",\"version\":\"1.10.0\",\"sum\":\"1d029feabcf40deb\"}\n");
    // The file is written with mode 0644 and the directory it creates with 0755.
    EXPECT_EQ(fs::status(file).permissions(), fs::perms(0644));
    EXPECT_EQ(fs::status(dir / "cache/ostrel").permissions(), fs::perms(0755));

    // The boundary lies at exactly 15 minutes, which is stale, while one second less is still
    // fresh. A negative age means a check dated after now, and it is refused.
    struct {
        std::chrono::seconds later;
        bool fresh;
    } cases[] = {{std::chrono::minutes(10), true},
                 {std::chrono::minutes(15) - std::chrono::seconds(1), true},
                 {std::chrono::minutes(15), false},
                 {std::chrono::minutes(20), false},
                 {-std::chrono::minutes(1), false}};  // a check dated in the future
    // Each case sets the clock from the fixed check time rather than from the previous case, so
    // the ages do not add up.
    const clock_time checked = now;
    for (const auto& c : cases) {
        now = checked + c.later;
        EXPECT_EQ(cachedLatest(env), c.fresh ? std::optional<std::string>("1.10.0") : std::nullopt)
            << c.later.count();
    }
}

TEST_F(UpdateCache, FractionalTimesAndDamagedFiles) {
    // Being 250 ms past a whole second makes the written time keep a fraction, ".25", which must
    // still parse back as fresh.
    now += std::chrono::milliseconds(250);
    remember(env, "1.9.0");
    const std::string whole = "{\"checked\":\"2027-01-15T08:00:00.25Z\",\"version\":\"1.9.0\",\"sum\":\"e0c468d56db40f9e\"}\n";
    EXPECT_EQ(readFile(dir / "cache/ostrel/update.json"), whole);
    EXPECT_EQ(cachedLatest(env), "1.9.0");

    // oneByte turns the stored version into 1.8.0 and leaves sum as it was, so only the sum can
    // expose the change. The erased 25 characters are exactly the comma, the "sum" key, the colon
    // and the quoted 16-digit value. That leaves well-formed JSON without a sum.
    std::string oneByte = whole, unsealed = whole;
    oneByte[oneByte.find("1.9.0") + 2] = '8';  // a release that does not exist
    unsealed.erase(unsealed.find(",\"sum\""), 25);
    // The damaged contents are an empty file, cut-off JSON, an array, a missing version, an
    // unparsable time, a version that is not a string, a changed byte and a missing sum. Each must
    // read as no cache.
    for (const std::string& damaged : {std::string(), std::string("{"), std::string("[]"),
                                       std::string("{\"checked\":\"2027-01-15T08:00:00Z\"}"),
                                       std::string("{\"checked\":\"yesterday\",\"version\":\"1.9.0\"}"),
                                       std::string("{\"checked\":\"2027-01-15T08:00:00Z\",\"version\":7}"), oneByte,
                                       unsealed}) {
        writeFileAtomic(dir / "cache/ostrel/update.json", damaged);
        EXPECT_FALSE(cachedLatest(env)) << damaged;
    }
    // A damaged cache is simply written again, and so is a directory in its place.
    remember(env, "1.9.1");
    EXPECT_EQ(cachedLatest(env), "1.9.1");
    fs::remove(dir / "cache/ostrel/update.json");
    // The directory is given a child entry, so remember has to replace a non-empty directory
    // standing at the file's path.
    fs::create_directories(dir / "cache/ostrel/update.json/x");
    EXPECT_FALSE(cachedLatest(env));
    remember(env, "1.9.2");
    EXPECT_EQ(cachedLatest(env), "1.9.2");
}

}  // namespace
}  // namespace ostrel::update
