// The TypeScript game and server clients: one file each, a class per module and a namespace of the module's
// types, written against the runtime packages '@ostrel/sdk' and '@ostrel/server'.
#pragma once

#include <string>
#include <string_view>

#include "clients/lines.h"
#include "clients/model.h"

namespace ostrel::clients {

std::string renderTypeScript(const clientRelease& r);
std::string renderServerTypeScript(const clientRelease& r);

// The module's namespace of types; nothing when it has none.
void renderTypeScriptTypes(lines& out, const std::string& moduleClass, const contract::contract& types);
void typeScriptDeclaration(const contract::contract& types, lines& out, const std::string& name);
// prefix: the module class and a dot outside the module's namespace, empty inside it.
std::string typeScriptType(const contract::contract& types, const typeSchema& s, const std::string& prefix);
// A single-quoted literal made from the double-quoted one.
std::string typeScriptString(std::string_view text);

}  // namespace ostrel::clients
