// The Go server client: a directory of packages inside the game server's Go module, a root package with
// the Client that holds one client per module, and one package per module with its methods and types.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "clients/lines.h"
#include "clients/model.h"
#include "clients/shape.h"

namespace ostrel::clients {

// The whole `server generate --lang go`: renders, formats and writes the directory.
cli::result writeGoServer(const std::string& output, const clientRelease& r, const environment& env);

struct goModule {
    std::string path;         // the module path of go.mod
    std::string relativeDir;  // from go.mod's directory to the output; empty at the module root
};
// The Go module that holds the output directory (found from go.mod upward).
goModule goModulePath(const std::string& output, const environment& env);

std::string goPackage(std::string_view name);
std::string goImport(const std::string& modulePath, const std::string& relativeDir, const std::string& package);

// Relative file path ("client.go", "<package>/client.go") to unformatted content.
std::map<std::string, std::string> renderGoServer(const goModule& module, const std::string& rootPackage,
                                                  const clientRelease& r);
std::string renderGoRoot(const goModule& module, const std::string& rootPackage, const clientRelease& r);
std::string renderGoModule(const clientModule& m, const clientRelease& r);
void renderGoMethod(lines& out, const contract::contract& types, const std::string& slug, const clientFunction& f);

// The Go name of a named type: pascalName, with "Value" after Client and New.
std::string goTypeName(std::string_view name);

struct goTypes {
    const contract::contract& types;

    std::string goType(const typeSchema& s) const;
    std::string goElementType(const typeSchema& s) const;
    std::string goFieldType(const typeSchema& s, bool optional) const;
    void goDeclaration(lines& out, const std::string& name) const;
};

// Whether a module's file prints a shape for which the predicate holds.
bool goUses(const clientModule& m, const std::function<bool(const shape&)>& predicate);

// Formats Go source as gofmt does, with the gofmt on PATH or the one of the Go on PATH.
std::string formatGo(const std::string& source, const environment& env);

}  // namespace ostrel::clients
