// Replacing the running executable with a downloaded release.
#pragma once

#include <string>
#include <string_view>

#include "base/environment.h"

namespace ostrel::update {

// The path of the running executable with symbolic links resolved.
std::string executablePath(const environment& env);

// Downloads the release file beside the executable, checks its SHA-256, moves the executable aside to
// "<path>.old" and puts the download in its place; returns the ".old" path. A failed download or check
// leaves the executable untouched and removes the partial file.
std::string replaceBinary(environment& env, const std::string& executable, std::string_view version,
                          std::string_view digest, std::string_view file);

}  // namespace ostrel::update
