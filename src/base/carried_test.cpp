/*
 * Checks carried files against the source tree byte for byte, checks that excluded and unknown
 * paths are absent, and checks the path order readCarried's binary search depends on.
 */
#include "base/carried.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace ostrel {
namespace {

// Binary mode keeps newline bytes unchanged for the comparison; a missing file reads as an empty
// string.
std::string sourceFile(const std::string& rel) {
    std::ifstream in(std::string(OSTREL_SOURCE_DIR) + "/" + rel, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Carried, BytesMatchTheSourceTree) {
    struct {
        std::string carried, source;
    } cases[] = {
        {"CHANGELOG.md", "CHANGELOG.md"},
        {"sdk/go.mod", "sdk/go/go.mod"},
        {"sdk/ostrel/call.go", "sdk/go/ostrel/call.go"},
        {"sdk/ostrel/period_test.go", "sdk/go/ostrel/period_test.go"},
    };
    for (const auto& c : cases) {
        auto data = readCarried(c.carried);
        ASSERT_TRUE(data.has_value()) << c.carried;
        EXPECT_EQ(std::string(*data), sourceFile(c.source)) << c.carried;
    }
    // A test file of the SDK that is not carried, while period_test.go is.
    EXPECT_FALSE(readCarried("sdk/ostrel/harness_test.go").has_value());
    EXPECT_FALSE(readCarried("nope").has_value());
}

TEST(Carried, ListedInPathOrder) {
    auto files = carriedFiles();
    ASSERT_FALSE(files.empty());
    // A strict comparison, so duplicate paths fail as well as misordered ones.
    for (std::size_t i = 1; i < files.size(); i++) EXPECT_LT(files[i - 1].path, files[i].path);
    for (const auto& f : carriedUnder("sdk/")) EXPECT_TRUE(f.path.starts_with("sdk/"));
    EXPECT_FALSE(carriedUnder("sdk/ostrel/").empty());
}

}  // namespace
}  // namespace ostrel
