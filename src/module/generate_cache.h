// The outcome cache of `generate`: a digest of every input of a run stands for the whole analysis. When a
// module's files, its manifest, copies of required modules, samples, lock, go.mod, go.sum and go.work, the
// local directories they point at, the tool's build and the Go are all as they were at an earlier success,
// that success's generated files are still right, and the run only makes sure they are on disk.
//
// One entry per module directory, in the user's cache, replaced whole through a temporary file. An entry
// that cannot be read or decoded is a miss. An input that cannot be read makes the run skip the cache both
// ways: it is not looked up and not stored.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>

#include "module/generate.h"

namespace ostrel::module::pipeline {

struct cacheEntry {
    std::string path;    // the entry's file in the cache
    std::string inputs;  // the digest of the inputs of this run
    bool hit = false;
    // On a hit: the generated files (relative path to content) and the ones that must not exist.
    std::map<std::string, std::string> files;
    std::set<std::string> absent;
    // On a hit: what prepare gave at that success (built manifest, lock record, samples, glue and tests).
    preparedModule prepared;
};

// The digest of the inputs of a run in the (absolute) directory; nullopt when one cannot be read.
std::optional<std::string> inputDigest(const outcomeCache& cache, const std::string& directory, bool allowBreaking);

// Looks the directory up; nullopt when an input cannot be read (the run then neither uses nor stores).
std::optional<cacheEntry> cachedOutcome(const outcomeCache& cache, const std::string& directory, bool allowBreaking);

// Puts the files of a hit in place where they differ, and removes those that must not exist.
void restoreOutcome(const cacheEntry& entry, const std::string& directory);

// Keeps the outcome of a successful run, unless an input changed while it ran. Failing to write the cache
// does not fail the run.
void storeOutcome(const outcomeCache& cache, const cacheEntry& entry, const std::string& directory,
                  const preparedModule& prepared, bool allowBreaking);

}  // namespace ostrel::module::pipeline
