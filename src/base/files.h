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

// How writeFileAtomic sets the permissions of a file that exists already.
enum class existingMode : bool { keep, replace };

// The one way the tool replaces a file: written whole through a temporary file beside it and a rename, so
// readers see the old or the new contents and never a part; the temporary file is removed on every failure.
// When path is a symbolic link (or a chain of them), the file it finally points to is replaced and the links
// stay. A new file gets `mode`; an existing one keeps its own permissions unless `existing` asks to replace
// them with `mode` (the credentials file is always owner-only).
void writeFileAtomic(const fs::path& path, std::string_view data, fs::perms mode = fs::perms(0644),
                     existingMode existing = existingMode::keep);

// The file a path finally names after following symbolic links; the path itself when it is no link. A link
// that points nowhere gives the path it points to.
fs::path followLinks(const fs::path& path);

// Creates a directory and its parents with the given permissions for the ones it creates.
void makeDirectories(const fs::path& path, fs::perms mode = fs::perms(0755));

// The entries of a directory, sorted by name.
std::vector<fs::directory_entry> listDirectory(const fs::path& path);

// Every regular file below root, as paths relative to it with '/' separators, in name order of each
// directory (a directory's entries before the next sibling's).
std::vector<std::string> walkFiles(const fs::path& root);

bool pathExists(const fs::path& path);  // without following a final symbolic link

}  // namespace ostrel
