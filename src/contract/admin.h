// The rules of the admin (dashboard) section: every page, widget and field must name things the module has
// (content catalogs and their rows, state primitives, timers, functions, required modules) and use only the
// allowed combinations. The first violation ends the check as a plain error naming the place and the rule.
#pragma once

#include <map>
#include <string>

#include "contract/records.h"

namespace ostrel::contract {

// `required` holds the manifest of each required module; `built` has the primitives, timers and functions
// found in the module's Go code. Nothing to check without an admin section.
void checkAdmin(const std::map<std::string, manifest>& required, const source& src, const manifest& built);

}  // namespace ostrel::contract
