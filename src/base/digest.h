// SHA-256 over bytes and streams, and `save`: a download written to a file while it is hashed.
#pragma once

#include <cstdio>
#include <filesystem>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/os/files.h"

namespace ostrel {

// An incremental SHA-256.
class sha256 {
public:
    sha256();
    ~sha256();
    sha256(const sha256&) = delete;
    sha256& operator=(const sha256&) = delete;
    void update(std::string_view data);
    // The digest as 64 lowercase hexadecimal digits; the hash is spent afterwards.
    std::string hex();

private:
    void* ctx_;
};

std::string sha256Hex(std::string_view data);

// A cache entry sealed against damage: the SHA-256 of the text on the first line, then the text. A disk or
// a hand that changed any byte of it is caught by unsealText, which gives the text of a whole entry only.
std::string sealText(std::string_view text);
std::optional<std::string> unsealText(std::string_view stored);

// Writes a stream to a file while hashing it. The file is created (an existing one truncated) at once;
// finish() closes it and fails with "SHA-256 mismatch: got <digest>, want <expected>" when the digests
// differ. The file is closed in every case; removing a file that failed is the caller's choice.
class hashedFile {
public:
    explicit hashedFile(const std::filesystem::path& path);
    ~hashedFile();
    hashedFile(const hashedFile&) = delete;
    hashedFile& operator=(const hashedFile&) = delete;

    void write(std::string_view chunk);
    void finish(std::string_view expected);
    std::size_t size() const { return size_; }

private:
    std::filesystem::path path_;
    os::file file_;
    sha256 hash_;
    std::size_t size_ = 0;
};

// Copies the stream into the file and checks its SHA-256 (lowercase hexadecimal) as hashedFile does.
void save(const std::filesystem::path& path, std::istream& body, std::string_view expected);

}  // namespace ostrel
