// The two generate commands' shared part: loading a release, the client model, module choice and order,
// the names the renderers give things, the literals and header lines of every generated file, and writing
// one generated file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.h"
#include "cli/command.h"
#include "config/settings.h"
#include "contract/records.h"

namespace ostrel::clients {

using contract::typeSchema;

struct clientFunction {
    std::string name;  // the wire name
    bool mutation = false;
    std::optional<typeSchema> arguments;
    std::optional<typeSchema> result;
};

struct clientModule {
    std::string slug;
    std::string version;
    contract::contract types;
    std::vector<clientFunction> functions;  // in ascending byte order of name
};

struct clientRelease {
    std::string environment;
    std::int64_t release = 0;
    std::string address;
    std::string namespaceName = "Game";
    std::string package;
    std::vector<clientModule> modules;

    // "Release 7 of staging: economy 1.2.0, inventory 0.4.1-dev.3."
    std::string summary() const;
};

// One module of a release as the service sends it.
struct releaseModule {
    std::string slug;
    std::string version;
    contract::contract types;
    std::map<std::string, contract::function> functions;
};

struct loadedRelease {
    std::int64_t release = 0;
    std::vector<releaseModule> modules;
};

// The flags of the two commands.
struct generateOptions {
    std::string lang;
    std::string output;
    std::string gameAddress;
    std::string namespaceName = "Game";
    std::string package;
    std::int64_t releaseVersion = 0;  // 0: the newest release
};

cli::result generateClient(const generateOptions& o, const config::settings& s, const environment& env);
cli::result generateServer(const generateOptions& o, const config::settings& s, const environment& env);

// The newest release of the settings' environment (version 0) or the given one.
loadedRelease loadReleaseVersion(std::int64_t version, const config::settings& s);

// The queries and mutations of a module, by name; server functions only when asked for.
clientModule moduleOf(const std::string& slug, const std::string& version, const contract::contract& types,
                      const std::map<std::string, contract::function>& functions, bool includeServer);

// A copy of the modules without those that have no function, sorted by slug.
std::vector<clientModule> chosenModules(const std::vector<clientModule>& modules);
// The root class and its session member of a game client take two names; the server client one.
void checkGameNames(const std::vector<clientModule>& modules);
void checkServerNames(const std::vector<clientModule>& modules);

// The release after the module choice, checked before a renderer sees it: the texts that the header
// comments carry stay on their line, and each module's types and function schemas have the shapes that
// the contract checks accept (names that are identifiers, no type that reaches itself).
void checkRelease(const clientRelease& r);

// The names declared in one scope of a generated file. Two things that would get the same name there, or
// a thing that would take a name the file or its language already uses, are refused with both.
class nameScope {
public:
    explicit nameScope(std::string language) : language_(std::move(language)) {}
    // A name the scope holds before anything is claimed: what holds it.
    void reserve(const std::string& name, std::string what);
    // Throws "<earlier> and <what> are both <name> in <language>" when the name is taken.
    void claim(const std::string& name, std::string what);

private:
    std::string language_;
    std::map<std::string, std::string> taken_;
};

// The file content of a game ("csharp" or "ts") or server client; checks the module names first.
std::string renderClient(const std::string& lang, const clientRelease& r);
std::string renderServer(const std::string& lang, const clientRelease& r);

// Writes one generated file (directories made as needed, any file there replaced whole) and the result.
cli::result writeGenerated(const std::string& output, std::string_view content, const std::string& environmentName,
                           std::int64_t release, const environment& env);

// The path the user gave, taken from the working directory when it is relative.
std::string absolutePath(const std::string& path, const environment& env);

// The result of a command that wrote output from a release.
cli::result wroteResult(const std::string& output, const std::string& environmentName, std::int64_t release);

// ---- names ----

// Fields of letters and digits, each with its first character upper-cased, joined; "Value" in front of an
// empty result or one that starts with a digit.
std::string pascalName(std::string_view text);
// pascalName with its first character lower-cased.
std::string camelName(std::string_view text);
bool isGoKeyword(std::string_view name);

// The double-quoted Go literal of a text.
std::string literal(std::string_view text);
// The double-quoted C# literal of a text: the Go escapes that C# reads alike, \u and \U for the rest.
std::string cSharpLiteral(std::string_view text);
// The single-quoted TypeScript literal of a text: \x07 for bell and \u{...} above U+FFFF, which
// JavaScript reads where the Go forms would not. A text that is not valid UTF-8 has no literal in C# or
// TypeScript, whose strings are UTF-16, and is an error.
std::string typeScriptLiteral(std::string_view text);

// Whether the text is a C# namespace: identifiers (letters, digits and underscores, not starting with a
// digit, not a keyword unless written with @) joined by dots.
bool isCSharpNamespace(std::string_view text);

inline constexpr std::string_view clientMarker = "Code generated by ostrel client generate. DO NOT EDIT.";
inline constexpr std::string_view serverMarker = "Code generated by ostrel server generate. DO NOT EDIT.";

}  // namespace ostrel::clients
