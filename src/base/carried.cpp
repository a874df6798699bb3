/*
 * Looks names up in the generated carried table, which the header promises is sorted by path:
 * readCarried binary-searches it, while carriedUnder scans it whole and so keeps path order.
 */
#include "base/carried.h"

#include <algorithm>

namespace ostrel {

namespace generated {
extern const carriedFile carried[];
extern const std::size_t carriedCount;
}  // namespace generated

std::span<const carriedFile> carriedFiles() { return {generated::carried, generated::carriedCount}; }

std::optional<std::string_view> readCarried(std::string_view path) {
    auto files = carriedFiles();
    auto it = std::lower_bound(files.begin(), files.end(), path,
                               [](const carriedFile& f, std::string_view p) { return f.path < p; });
    // lower_bound stops at the first path not below the one asked for, so a missing "sdk/a" can
    // land on "sdk/b"; only an exact match counts.
    if (it == files.end() || it->path != path) return std::nullopt;
    return it->data;
}

std::vector<carriedFile> carriedUnder(std::string_view prefix) {
    std::vector<carriedFile> out;
    // An empty prefix matches every file and returns a copy of the whole table.
    for (const auto& f : carriedFiles())
        if (f.path.starts_with(prefix)) out.push_back(f);
    return out;
}

}  // namespace ostrel
