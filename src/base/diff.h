// Unified diffs of two texts, line by line, as `diff -u` writes them: "--- <old name>", "+++ <new name>",
// then hunks with three lines of context, "\ No newline at end of file" after a last line without one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

// The diff from oldText to newText; a missing text (nullopt) is the empty file named /dev/null. Equal texts
// give an empty string.
std::string unifiedDiff(std::string_view oldName, const std::optional<std::string>& oldText,
                        std::string_view newName, const std::optional<std::string>& newText);

}  // namespace ostrel
