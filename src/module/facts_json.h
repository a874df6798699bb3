// Reading the Go front end's JSON answers into the facts records: member names are field names; a member
// left out keeps the field's default.
#pragma once

#include <nlohmann/json.hpp>

#include "module/facts.h"

namespace ostrel::module {

std::vector<fileSyntax> fileSyntaxFromJSON(const nlohmann::json& files);
packageFacts packageFactsFromJSON(const nlohmann::json& package);

}  // namespace ostrel::module
