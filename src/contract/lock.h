// The lock: the contract of a module's last release, kept in ostrel.lock.json, and the rules by which a new
// contract may differ from a released one. Anything added is allowed; a change to what a released version
// offers is a problem, and any problem refuses the change (exit 5, "incompatible_contract").
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "contract/records.h"

namespace ostrel::contract {

inline constexpr const char* lockFile = "ostrel.lock.json";

// JSON nesting deeper than this in a schema of a lock is refused, which bounds the comparison's walk.
inline constexpr int maxLockNesting = 1000;

// Decodes the text of a lock (ostrel.lock.json, or a published version's contract); unknown keys are ignored.
lock decodeLockText(std::string_view text);

// Compares with <directory>/ostrel.lock.json; no file, nothing to keep.
void checkLock(const std::string& directory, const lock& current);
// Fails with the list of problems, if any, under the label.
void checkContract(const std::string& label, const lock& old, const lock& current);
// The problems in walking order; throws when a schema of either side does not decode.
std::vector<std::string> compareContracts(const lock& old, const lock& current);
// The problems of one schema; a null side is a missing schema.
std::vector<std::string> compareSchemas(const std::string& path, const json::value* old, const json::value* current,
                                        bool arguments);
// The text of ostrel.lock.json for the lock (the module command writes it with the module's other files).
std::string lockText(const lock& l);

// The major, minor and patch numbers of a version; what is not a number counts 0.
std::array<std::int64_t, 3> versionNumbers(std::string_view version);
// The line a version belongs to: "^<major>", or "^0.<minor>" below 1.
std::string versionLine(std::string_view version);
bool isPrerelease(std::string_view version);

}  // namespace ostrel::contract
