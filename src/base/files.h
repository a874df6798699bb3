// Files: whole reads, whole replacement, atomic owner-only writes and directory listing in name order.
// Failures are errors named after the step: "open <path>: no such file or directory".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ostrel {

namespace fs = std::filesystem;

// The lower-case text of an errno value, as Go prints it.
std::string errnoText(int err);

// The whole file; nullopt when it does not exist. Other failures throw.
std::optional<std::string> readFileIfExists(const fs::path& path);
// The whole file; a missing file is an error too.
std::string readFile(const fs::path& path);
// At most `limit` bytes of a stream-like file (a file or "-" for the given stream is the caller's choice).
std::string readFileLimited(const fs::path& path, std::size_t limit);

// Writes the file whole through a temporary file beside it and a rename, so readers see the old or the new
// contents and never a part. The temporary file is created with `mode` and removed on every failure.
void writeFileAtomic(const fs::path& path, std::string_view data, fs::perms mode = fs::perms(0644));

// Creates a directory and its parents with the given permissions for the ones it creates.
void makeDirectories(const fs::path& path, fs::perms mode = fs::perms(0755));

// The entries of a directory, sorted by name.
std::vector<fs::directory_entry> listDirectory(const fs::path& path);

// Every regular file below root, as paths relative to it with '/' separators, in name order of each
// directory (a directory's entries before the next sibling's).
std::vector<std::string> walkFiles(const fs::path& root);

bool pathExists(const fs::path& path);  // without following a final symbolic link

}  // namespace ostrel
