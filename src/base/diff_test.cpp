/*
 * Checks unifiedDiff against fixed expected outputs. A table of text pairs covers context width,
 * merging and splitting of hunks, an insertion, a missing final newline, absent files and equal
 * texts. One large pair with no line in common completes the checks. Every case goes through the
 * same call with the names "a/f" and "b/f".
 */
#include "base/diff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace ostrel {
namespace {

// Builds "line from\n" through "line to\n", inclusive at both ends: numbered(1, 12) gives twelve
// lines, and from > to gives an empty string.
std::string numbered(int from, int to) {
    std::string out;
    for (int i = from; i <= to; i++) out += "line " + std::to_string(i) + "\n";
    return out;
}

// Expected texts are GNU diff -u's for the same pair (with --label a/f --label b/f).
TEST(UnifiedDiff, AsDiffWritesIt) {
    struct testCase {
        std::string name;
        std::optional<std::string> before, after;
        std::string want;
    };
    const std::string twelve = numbered(1, 12);
    const testCase cases[] = {
        {"one line changed, three of context", twelve, numbered(1, 5) + "changed\n" + numbered(7, 12),
         "--- a/f\n+++ b/f\n@@ -3,7 +3,7 @@\n line 3\n line 4\n line 5\n-line 6\n+changed\n line 7\n line 8\n line 9\n"},
        {"changes far apart are two hunks", twelve, "first\n" + numbered(2, 11) + "last\n",
         "--- a/f\n+++ b/f\n@@ -1,4 +1,4 @@\n-line 1\n+first\n line 2\n line 3\n line 4\n@@ -9,4 +9,4 @@\n line 9\n"
         " line 10\n line 11\n-line 12\n+last\n"},
        {"changes six lines apart are one hunk", twelve, numbered(1, 2) + "x\n" + numbered(4, 8) + "y\n" + numbered(10, 12),
         "--- a/f\n+++ b/f\n@@ -1,12 +1,12 @@\n line 1\n line 2\n-line 3\n+x\n line 4\n line 5\n line 6\n line 7\n"
         " line 8\n-line 9\n+y\n line 10\n line 11\n line 12\n"},
        {"a line inserted", "a\nb\n", "a\nnew\nb\n", "--- a/f\n+++ b/f\n@@ -1,2 +1,3 @@\n a\n+new\n b\n"},
        {"no newline at the end", "a\nb\nc", "a\nb\nd\n",
         "--- a/f\n+++ b/f\n@@ -1,3 +1,3 @@\n a\n b\n-c\n\\ No newline at end of file\n+d\n"},
        {"missing file", std::nullopt, "a\nb\n", "--- /dev/null\n+++ b/f\n@@ -0,0 +1,2 @@\n+a\n+b\n"},
        {"file to remove", "a\n", std::nullopt, "--- a/f\n+++ /dev/null\n@@ -1 +0,0 @@\n-a\n"},
        {"empty file where none should be", "", std::nullopt, "--- a/f\n+++ /dev/null\n"},
        {"equal", twelve, twelve, ""},
    };
    // A failing case is labelled by its name through the streamed message.
    for (const auto& c : cases) EXPECT_EQ(unifiedDiff("a/f", c.before, "b/f", c.after), c.want) << c.name;
}

// 2500 old lines and 2500 new lines with none in common, framed by equal "keep" lines. All
// removals come before all insertions in one hunk of 2502 lines on each side: the 2500 lines plus
// the two keep lines.
TEST(UnifiedDiff, TextsTooFarApartAreReplacedWhole) {
    std::string before, after;
    for (int i = 0; i < 2500; i++) before += "old " + std::to_string(i) + "\n", after += "new " + std::to_string(i) + "\n";
    std::string diff = unifiedDiff("a/f", "keep\n" + before + "keep\n", "b/f", "keep\n" + after + "keep\n");
    EXPECT_THAT(diff, ::testing::StartsWith("--- a/f\n+++ b/f\n@@ -1,2502 +1,2502 @@\n keep\n-old 0\n-old 1\n"));
    EXPECT_THAT(diff, ::testing::HasSubstr("-old 2499\n+new 0\n"));
    EXPECT_THAT(diff, ::testing::EndsWith("+new 2499\n keep\n"));
}

}  // namespace
}  // namespace ostrel
