// The records the service answers about published module versions and the draft's installed modules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace ostrel::module {

struct moduleVersion {
    std::string id, slug, version;
    bool dev = false, shared = false;
};

// The published version a range selects, with its built manifest and contract as the service keeps them.
struct resolvedVersion {
    moduleVersion module;
    json::value manifest;
    json::value contract;
};

// A module in the draft: the answer of the installed list and of an installation.
struct installedModule {
    std::string slug, version;
    bool shared = false;
    std::vector<std::string> catalogs;  // the names of its manifest's content catalogs, sorted
};

resolvedVersion decodeResolvedVersion(std::string_view body);
std::vector<moduleVersion> decodeModuleVersions(std::string_view body);
std::vector<installedModule> decodeInstalledModules(std::string_view body);

}  // namespace ostrel::module
