// Files compiled into the executable at build time: the SDK module, the module templates, the Go front
// end and the changelog. Each is named by a path such as "sdk/ostrel/call.go".
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace ostrel {

struct carriedFile {
    std::string_view path;
    std::string_view data;
};

// Every carried file, sorted by path.
std::span<const carriedFile> carriedFiles();
std::optional<std::string_view> readCarried(std::string_view path);
// The files whose path begins with prefix (such as "sdk/"), in path order.
std::vector<carriedFile> carriedUnder(std::string_view prefix);

}  // namespace ostrel
