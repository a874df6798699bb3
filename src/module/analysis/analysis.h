// The analysis of a module's Go package, over the facts the Go front end reports: loading with the
// provisional glue, the owner types and their state fields, the callable methods with their directives,
// the declared error codes and the refused SDK calls. Every rule and message of the analysis lives here;
// each failure is a plain error that the generate pipeline classifies as an invalid module.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contract/records.h"
#include "module/codegen/writer.h"
#include "module/facts.h"

namespace ostrel::module {

class frontEnd;
using sourcePosition = position;

// ---- the loaded package ----

struct module {
    std::string directory;          // absolute
    std::vector<fileSyntax> files;  // the author's files, in ascending order of name; never the glue
    packageFacts facts;             // the checked package: type table, scope, methods, initialisers, walk

    const typeTable& types() const { return facts.types; }
    const goType& type(int id) const;
    // The path the package was checked under; its named types carry it as their package path.
    const std::string& packagePath() const { return facts.path; }

    // The base name of the position's file, ":" and its line: items.go:12.
    std::string position(const sourcePosition& p) const;
    // The argument's constant string value, when the index is within the arguments and it has one.
    std::pair<std::string, bool> stringConstant(const std::vector<argument>& args, std::size_t index) const;
};

// Parses the author's files of the directory (relative to workingDirectory when that is given), adds
// the shared accessor to the writer when the owner types are found, and type-checks the files with the
// writer's text as the provisional glue. The writer's local package becomes the checked package.
module load(frontEnd& front, const std::string& directory, writer& w, const std::string& workingDirectory = {});

// The player and shared type names found in the syntax (empty when not found): the package-level types
// whose structs embed the SDK's Player or Project, written through the name each file imports the SDK
// under. Such a type with type parameters is refused: the glue makes its state without type arguments.
std::pair<std::string, std::string> ownerNames(const std::vector<fileSyntax>& files);

// ---- owner types, state fields and the contract of Go types ----

struct owners {
    int player = -1;
    int shared = -1;  // -1 when no type embeds the SDK's Project
};
owners findOwners(const module& m);

struct field {
    std::string name;  // the Go field name
    std::string wire;  // the stored name
    std::string kind;  // counter, value, set, regen, records, timer or sortedSet
    int value = -1;    // T of Value[T], Set[T], Timer[T]; R of Records[R]
    int record = -1;   // the record type of a Records[R] field
    std::vector<field> fields;  // the fields of the record type
};

// The fields of an owner type (prefix empty) or of a record type (prefix: the records field's stored
// name); owner is empty for the player type and "project" for the shared type. Adds the primitives and
// the lock's fields.
std::vector<field> collectFields(const ostrel::contract::contract& c, const module& m, int type,
                                 const std::string& prefix, const std::string& owner,
                                 std::map<std::string, ostrel::contract::primitive>& primitives,
                                 std::map<std::string, ostrel::contract::lockedField>& lockFields);

struct primitiveKind {
    std::string kind;  // empty: no primitive
    int value = -1;
};
primitiveKind primitiveOf(const typeTable& types, int type);

// The type with every alias removed.
int unalias(const typeTable& types, int type);
// The name of a named type (its generic origin's) declared in the SDK package; else empty.
std::string sdkTypeName(const typeTable& types, int type);
// A function of the SDK package: its name, or for a method "Receiver.Name"; else empty.
std::string sdkObjectName(const typeTable& types, const goObject& object);

// The contract schema of a Go type; types of the module package named like a contract type refer to it.
ostrel::contract::typeSchema describe(const ostrel::contract::contract& c, const typeTable& types, int type,
                                      const std::string& modulePackage);

// ---- methods ----

struct method {
    std::string name;
    std::string wire;
    std::string kind;  // query, mutation, on or timer
    bool server = false;
    bool exported = false;  // "export"
    bool shared = false;
    int parameter = -1;
    int result = -1;
};

struct directive {
    std::optional<comment> text;  // the directive comment, none when the block holds none
    std::string kind;
    std::string wire;
    bool server = false;
    bool exported = false;
};
directive parseDirective(const commentGroup& doc);

// Dependencies: the built manifests of the required modules by module name.
using dependencies = std::map<std::string, ostrel::contract::manifest>;

std::vector<method> collectMethods(const module& m, int player, int shared, const dependencies& deps,
                                   const std::vector<field>& playerFields, const ostrel::contract::source& src,
                                   const std::vector<field>& sharedFields);
void checkHandler(const module& m, const dependencies& deps, method& h, const ostrel::contract::source& src);
bool isError(const module& m, int type);

// The default wire name of a Go name: Buy → buy, GetXPBoost → getXPBoost, XPBoost → xpBoost, URL → url.
std::string wireName(std::string_view name);
std::string lowerFirst(std::string_view text);

// ---- error codes and call checks ----

inline constexpr std::string_view reservedErrorCodes[] = {"invalid_arguments", "insufficient"};

void collectErrors(const module& m, ostrel::contract::manifest& built);
void checkCalls(const module& m);
// The start of a directive comment: the analysis reads no other comments.
inline constexpr std::string_view directivePrefix = "//ostrel:";
// The objects of the SDK whose uses checkCalls looks at ("Name", or "Type.Name" for a method): the walk of
// the front end needs to report no others.
const std::vector<std::string>& walkedSDKObjects();

}  // namespace ostrel::module
