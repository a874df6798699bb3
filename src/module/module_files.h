// Every file a module command writes into a module directory (the glue, the test client, the packages of
// required modules and their copies, the built module and its manifest, the lock) is written by
// writeModuleFiles, through the directory's confined handle: nothing is written outside the directory, a
// symbolic link standing where a file goes is replaced by the file (its target left alone), a linked
// directory on the way is refused naming it, and every file ends with mode 0644.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::module {

// Module-relative, '/'-separated names and their bytes; nullopt: the file must not exist.
using moduleFiles = std::map<std::string, std::optional<std::string>>;

// The names of the set whose file in the directory is not as the set has it: other bytes, missing, a link
// or another mode where a file goes, or present where none should be. Writes nothing.
std::vector<std::string> changedFiles(const std::string& directory, const moduleFiles& files);

// changedFiles for a set given by the SHA-256 of each file's bytes (hexadecimal; nullopt: must not exist).
std::vector<std::string> changedFromDigests(const std::string& directory,
                                            const std::map<std::string, std::optional<std::string>>& digests);

// Brings the directory to the set, touching only the files that changedFiles names. Gives their names.
// A failure is "write <name>: ..." (or "remove <name>: ...").
std::vector<std::string> writeModuleFiles(const std::string& directory, const moduleFiles& files);

}  // namespace ostrel::module
