// Reading manifest.json and the module's samples, and the checks of its content catalogs and events.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/failure.h"
#include "contract/records.h"

namespace ostrel::contract {

// The directory made absolute: below `workingDirectory` (else the process's) when relative, lexically
// clean, without a trailing slash.
std::string absoluteDirectory(const std::string& directory, const std::string& workingDirectory = {});

// Reads and strictly decodes <directory>/manifest.json. A relative directory is taken below
// `workingDirectory` when one is given. Every failure is a plain error; callers classify it.
source readManifest(const std::string& directory, const std::string& workingDirectory = {});

// The failure of a directory (as the command line gave it) without manifest.json, as readManifest words
// it: the absolute directory, and for "." the hint to run the command in the module directory.
error missingManifest(const std::string& directory, const std::string& workingDirectory = {});

// Decodes the text of manifest.json as readManifest does, errors prefixed with "manifest.json".
source parseManifest(std::string_view text);

// The rules of the declared catalogs and events; a failure has exit 6, "invalid_module" and the path
// "content.<catalog>" or "events.<event>". Expects a checked contract.
void checkContent(const source& src);

// The samples under <directory>/samples, by name; none when the folder does not exist. Plain errors.
std::map<std::string, sample> readSamples(const std::string& directory, const source& src);

}  // namespace ostrel::contract
