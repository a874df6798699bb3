// The outcome cache of `generate`: a digest of every input of a run stands for the whole analysis. When a
// module's files, its manifest, copies of required modules, samples, lock, go.mod, go.sum and go.work, the
// local directories they point at, the tool's build and the Go are all as they were at an earlier success,
// that success's generated files are still right, and the run only makes sure they are on disk.
//
// One entry per module directory, in the user's cache, replaced whole through a temporary file. An entry
// that cannot be read or decoded is a miss. An input that cannot be read makes the run skip the cache both
// ways: it is not looked up and not stored.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/os/files.h"
#include "module/generate.h"

namespace ostrel::module::pipeline {

// A part of a stored entry: where its bytes lie in the entry's file, how many and their SHA-256.
struct cachedSection {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::string sha256;
};

struct cacheEntry {
    std::string path;    // the entry's file in the cache
    std::string inputs;  // the digest of the inputs of this run
    bool hit = false;
    // On a hit: the generated files (relative path to the section of their bytes) and the ones that must not
    // exist; what prepare gave at that success (built manifest, lock record, samples), and the text of the
    // built manifest's file. A section is read only when asked for (readSection), so that a run that finds
    // its files in place reads no more than the entry's head.
    std::map<std::string, cachedSection> files;
    std::set<std::string> absent;
    cachedSection prepared;
    cachedSection manifestFile;
    std::shared_ptr<os::file> handle;  // the entry as it was opened: a later store replaces it, never this
};

// A kept outcome whose bytes are not what its head says: it has been removed, and the run is a miss.
struct damagedOutcome {};

// The bytes of a section of a hit; throws damagedOutcome when they are not what the entry's head says (a damaged entry).
std::string readSection(const cacheEntry& entry, const cachedSection& section);

// Every generated file of a hit, read from the entry (damagedOutcome as readSection).
moduleFiles entryFiles(const cacheEntry& entry);

// What prepare gave at the success a hit stands for, decoded from the entry (damagedOutcome as readSection).
preparedModule entryPrepared(const cacheEntry& entry);

// The digest of the inputs of a run in the (absolute) directory; nullopt when one cannot be read.
std::optional<std::string> inputDigest(const outcomeCache& cache, const std::string& directory, bool allowBreaking);

// Looks the directory up; nullopt when an input cannot be read (the run then neither uses nor stores).
std::optional<cacheEntry> cachedOutcome(const outcomeCache& cache, const std::string& directory, bool allowBreaking);

// Puts the files of a hit in place where they differ (found by their digests: only those are read from the
// entry), and removes those that must not exist.
void restoreOutcome(const cacheEntry& entry, const std::string& directory);

// Keeps the outcome of a successful run, unless an input changed while it ran. Failing to write the cache
// does not fail the run.
void storeOutcome(const outcomeCache& cache, const cacheEntry& entry, const std::string& directory,
                  const preparedModule& prepared, bool allowBreaking);

}  // namespace ostrel::module::pipeline
