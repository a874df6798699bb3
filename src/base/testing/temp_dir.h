// A temporary directory for a test, removed with everything in it when the test ends.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "base/os/files.h"

namespace ostrel::testing {

class tempDir {
public:
    tempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-test-XXXXXX").string();
        if (os::makeUniqueDirectory(pattern) != 0) throw std::runtime_error("cannot make a temporary directory");
        path_ = std::filesystem::canonical(pattern);
    }
    ~tempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    tempDir(const tempDir&) = delete;
    tempDir& operator=(const tempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
};

}  // namespace ostrel::testing
