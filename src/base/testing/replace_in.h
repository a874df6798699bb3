// Edits a copy of a fixture in place for one case of a test.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "base/files.h"

namespace ostrel::testing {

// Replaces the first occurrence of `from` in the file; its absence is a broken test.
inline void replaceIn(const std::filesystem::path& file, const std::string& from, const std::string& to) {
    std::string text = readFile(file);
    auto at = text.find(from);
    if (at == std::string::npos) throw std::logic_error("no " + from + " in " + file.string());
    text.replace(at, from.size(), to);
    writeFileAtomic(file, text);
}

}  // namespace ostrel::testing
