// The generated files of a module: the packages of required modules (requires/<module>/), the warm-up
// statements, the glue (ostrel_gen.go) and the test client (ostrel_gen_test.go). Each file is assembled by
// the code writer and formatted once by the front end's formatter.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "contract/records.h"
#include "module/analysis/analysis.h"
#include "module/codegen/writer.h"
#include "module/module_files.h"

namespace ostrel::module {

class frontEnd;

// The writer's source for the package, formatted. A syntax error fails with "format: <error>", a newline
// and the unformatted text.
std::string formatSource(frontEnd& front, const writer& w, std::string_view packageName);

// The package requires/<name>/ of a required module, from requires/<name>.json in the module directory:
// the main file with the contract's types, the error variables and a wrapper per exported function, and the
// stub file for native tests (absent from the set, so removed, when there is nothing to stub). Adds both to
// files and gives the required module's built manifest. Writes nothing.
ostrel::contract::manifest dependencyPackage(frontEnd& front, const std::string& directory, const std::string& name,
                                            moduleFiles& files);
// dependencyPackage, then its files written.
ostrel::contract::manifest writeDependency(frontEnd& front, const std::string& directory, const std::string& name);

// The body of the glue's warm-up function: a decode and encode of a sample value of every type of the
// module's contract and of the contracts of the required modules the package imports. Registers the
// imports of those packages; a sample that cannot be written becomes the writer's failure.
std::vector<std::string> warmups(writer& w, const module& m, const dependencies& deps,
                                 const ostrel::contract::source& src);

// The element lines that build the state fields; key is the Go expression of the key ("" at the top
// level, key inside a record's builder).
void writeFields(writer& w, const typeTable& types, const std::vector<field>& fields, std::string_view key);

// Appends the second half of the glue (embedded manifest, registration, warm-up, state constructors and
// dispatch) to the writer, which holds the declarations, and gives the formatted file.
std::string render(frontEnd& front, writer& w, const module& m, int player, int shared,
                   const std::vector<field>& playerFields, const std::vector<field>& sharedFields,
                   const ostrel::contract::manifest& built, const std::vector<method>& methods,
                   const std::vector<std::string>& warm);

// The names the glue declares besides the contract's declarations, each with what it is there
// ("the glue's function ostrelOwner").
const std::vector<std::pair<std::string, std::string>>& glueNames();

// The typed test client of the module's Go tests, formatted.
std::string renderTest(frontEnd& front, const module& m, int player, int shared, const std::vector<method>& methods,
                       const ostrel::contract::source& src);

// The built manifest as the glue embeds it: compact JSON, map keys in ascending order.
std::string compactManifest(const ostrel::contract::manifest& built);

}  // namespace ostrel::module
