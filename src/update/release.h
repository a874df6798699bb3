// The tool's own releases: version texts and their order, the checksum list that names every release file,
// the newest release for the running system, and the cache that remembers it between commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.h"

namespace ostrel::update {

// One release file of the checksum list.
struct release {
    std::string version;
    std::string digest;  // SHA-256, 64 lowercase hexadecimal digits
    std::string file;    // "ostrel-1.10.0-linux-amd64"
};

// Dot-separated non-negative decimal integers ("1.10.0"); nullopt for anything else ("1.10.0-rc1", "dev").
std::optional<std::vector<std::uint64_t>> parseVersion(std::string_view text);
// Whether a is a later version than b. An a that does not parse is never newer; a b that does not parse
// counts as 0. The shorter list is padded with zeros.
bool newer(std::string_view a, std::string_view b);

// The newest release in a checksum list for a system ("linux", "darwin", "windows") and an architecture
// ("amd64", "arm64"); the first of equal versions wins. Lines that are not a digest and a file name of this
// system, and files whose version does not parse, are passed over.
std::optional<release> latest(std::string_view checksums, std::string_view system, std::string_view architecture);

// The architecture this executable was built for, as release file names spell it.
std::string_view runningArchitecture();

// "404 Not Found": an answer's status as the failures name it.
std::string statusLine(long status);

// The newest release for the running system at the environment's release source (3 seconds at most).
release fetchLatest(const environment& env);

// "update.json" in the tool's cache directory.
std::string updateCachePath(const environment& env);
// The newest version seen by a check made less than 15 minutes ago; nullopt when there is none (no cache,
// an unreadable or damaged one, an older check, or one dated in the future). An entry carries "sum", a
// digest of what it says, so that a changed byte is caught.
std::optional<std::string> cachedLatest(const environment& env);
// Records a check made now that found this version; creates the cache directory and replaces whatever
// stands in the entry's place.
void remember(const environment& env, std::string_view version);

}  // namespace ostrel::update
