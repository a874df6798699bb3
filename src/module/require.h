// `ostrel module require` and `ostrel module install`: a dependency's built manifest copied into
// requires/<module>.json (from the service or from the dependency's directory) with its range kept in
// manifest.json, and published versions put into the project's draft.
#pragma once

#include <string>
#include <string_view>

#include "base/failure.h"
#include "cli/command.h"
#include "config/settings.h"
#include "module/workspace.h"

namespace ostrel::module {

// The usage failure of a require argument that is neither a directory nor <module>@<range>.
error requireUsage();

// Resolves <module>@<range> on the service, writes requires/<module>.json in the module directory and then
// sets the range in its manifest.json. Gives the text and {"module", "range", "version"}.
cli::result requireByName(const environment& env, const std::string& reference, const std::string& directory,
                          const config::settings& s);

// Analyses the dependency directory (prepared already) and writes its built manifest to
// requires/<module>.json in the module directory; manifest.json is left as it is. Gives the dependency's
// module name.
std::string require(environment& env, const std::string& dependency, const preparedModule& workspace,
                    const std::string& directory);

// The text of manifest.json with the range of the required module set in its "requires" member, the other
// members kept in their order with their values as written, indented by two spaces with a final line end.
// The "requires" object is written with its keys sorted; without one it becomes the last member.
std::string withRequirement(std::string_view manifestText, const std::string& name, const std::string& range);

// Puts a published version of a module (the newest that fits the draft, or the one named by
// <module>@<version>) with the modules it requires into the draft of the project on staging, and reports
// what changed and the problems of the draft's catalogs.
cli::result installModule(const std::string& argument, const config::settings& s);

}  // namespace ostrel::module
