/*
 * Reads a module's manifest.json and its samples folder, and checks the content catalogs and
 * events the manifest declares. readManifest joins a relative directory to the optional working
 * directory and reads the file under moduleInputLimit. It passes the text to parseManifest, which
 * decodes it and prefixes decoder failures with the file name; when no text comes back,
 * missingManifest words the error with absoluteDirectory. checkContent runs checkCatalog on each
 * catalog and then the event rules, throwing a failureError with exit 6, "invalid_module" and a
 * content or events path. readSamples decodes each file in samples/ and checks it against the
 * catalogs of an already decoded source.
 */
#include "contract/manifest.h"

#include <fmt/format.h>

#include <filesystem>
#include <set>

#include "base/failure.h"
#include "base/files.h"
#include "base/unicode.h"
#include "contract/schema.h"
#include "base/os/path_text.h"

namespace ostrel::contract {

namespace fs = std::filesystem;

namespace {

// Joined to the module directory for reading, and the prefix of every decoding failure that
// parseManifest rethrows.
constexpr const char* manifestFile = "manifest.json";

}  // namespace

// A relative directory is joined to workingDirectory without asking the filesystem, so the
// directory need not exist. With no working directory, fs::absolute uses the process's; if that
// fails, the input comes back unchanged. Example: "mod/./" below "/w" becomes "/w/mod/./", which
// normalizes to "/w/mod/". That has no filename but a relative path, so its parent "/w/mod" is
// returned.
std::string absoluteDirectory(const std::string& directory, const std::string& workingDirectory) {
    fs::path p = os::pathFromUtf8(directory);
    std::error_code ec;
    if (p.is_relative()) {
        if (!workingDirectory.empty()) {
            p = os::pathFromUtf8(workingDirectory) / p;
        } else {
            p = fs::absolute(p, ec);
            if (ec) return directory;
        }
    }
    // "mod/./" is "mod/" once normal: the directory is named without the separator that ends it (either
    // separator on Windows), a root ("/", "C:\") as it is.
    p = p.lexically_normal();
    if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    return os::utf8Text(p);
}

source readManifest(const std::string& directory, const std::string& workingDirectory) {
    fs::path dir = os::pathFromUtf8(directory);
    if (dir.is_relative() && !workingDirectory.empty()) dir = os::pathFromUtf8(workingDirectory) / dir;
    // Failures name the file as the user would ("/m/manifest.json", not "/m/./manifest.json").
    std::optional<std::string> text = readBoundedIfExists((dir / os::pathFromUtf8(manifestFile)).lexically_normal(), moduleInputLimit);
    // The error is built from the arguments as given, not from dir, so it names the absolute
    // directory the user meant.
    if (!text) throw missingManifest(directory, workingDirectory);
    return parseManifest(*text);
}

// The hint is added only for exactly "."; "./" or any other spelling gets the plain message.
error missingManifest(const std::string& directory, const std::string& workingDirectory) {
    std::string where = absoluteDirectory(directory, workingDirectory);
    if (directory == ".") return errorf("no {} in {}, run this command in the module directory", manifestFile, where);
    return errorf("no {} in {}", manifestFile, where);
}

// Errors from parsing or decoding are rethrown wrapped with the file name. The module and version
// rule runs outside the try, so its message carries the prefix by hand. An absent or empty module
// or version fails it, and so does a null document.
source parseManifest(std::string_view text) {
    source src;
    try {
        src = decodeSource(parseFirst(text));
    } catch (const error& e) {
        throw e.wrap(manifestFile);
    }
    if (src.module.empty() || src.version.empty()) throw errorf("{}: module and version are required", manifestFile);
    return src;
}

// ---- content catalogs and events ----

namespace {

// The first UTF-8 rune decides, so a name that starts with any upper-case letter, ASCII or not,
// counts as exported.
bool unexportedIdentifier(std::string_view name) { return isGoIdentifier(name) && !isUpper(decodeRune(name).first); }

// Null for an unknown name and for any entry whose structure() is false, such as a map or an enum;
// otherwise the pointer points into types.
const typeSchema* structureType(const contract& types, const std::string& name) {
    auto it = types.find(name);
    return it != types.end() && it->second.structure() ? &it->second : nullptr;
}

// The rules run in a fixed order: name, row, single shape, default, key, indexes, window,
// exclusive, period. Only the first broken rule is reported.
void checkCatalog(const source& src, const std::string& name, const declaredCatalog& c) {
    std::string label = "content " + name;
    auto fail = [&](const std::string& message) {
        return failureError(6, "invalid_module", message, "content." + name);
    };
    if (!unexportedIdentifier(name))
        throw fail(fmt::format("{}: a catalog name is an unexported Go identifier, it names the generated variable", label));
    const typeSchema* row = structureType(src.types, c.row);
    if (!row) throw fail(fmt::format("{}: row names an object type of types", label));
    if (c.single && (!c.key.empty() || !c.indexes.empty() || !c.window.empty() || c.exclusive))
        throw fail(fmt::format("{}: a single catalog holds one row and takes no key, indexes or window", label));

    const json::value* defaults = nullptr;
    // A JSON null default counts as no default, so a plain catalog with default null passes and a
    // single one fails as if default were missing. Any other non-object default fails both kinds.
    bool undecodable = c.defaultValue && !c.defaultValue->isObject() && !c.defaultValue->isNull();
    if (c.defaultValue && c.defaultValue->isObject()) defaults = &*c.defaultValue;
    if (undecodable || (c.single && !defaults) || (!c.single && defaults))
        throw fail(fmt::format("{}: a single catalog, and only it, takes default, the object its row starts from when "
                               "the module is installed",
                               label));
    auto props = src.types.properties(*row);
    if (defaults) {
        // The set removes duplicate members and sorts them, so with {"motd","zz","aa"} the unknown
        // "aa" is reported, not "zz". Unknown properties are reported before a missing required
        // one.
        std::set<std::string> keys;
        for (const auto& m : defaults->members()) keys.insert(m.key);
        for (const auto& key : keys)
            if (!props.count(key))
                throw fail(fmt::format("{}: default {} is not a property of {}", label, quote(key), c.row));
        for (const auto& req : src.types.required(*row))
            if (!keys.count(req)) throw fail(fmt::format("{}: default needs the required property {}", label, quote(req)));
    }
    auto property = [&](const std::string& p) -> const typeSchema* {
        auto it = props.find(p);
        return it == props.end() ? nullptr : it->second;
    };
    if (!c.key.empty()) {
        const typeSchema* k = property(c.key);
        if (!k || k->type != "string" || k->nullable)
            throw fail(fmt::format("{}: the key {} must be a string property of {}", label, quote(c.key), c.row));
    }
    for (const auto& index : c.indexes) {
        // A named type (an enum of strings, say) counts by what it names.
        const typeSchema* p = property(index);
        // Both the property and the type it follows to must be non-nullable, and the followed type
        // decides string or integer. A ref to a string enum passes; a ref to an object type fails.
        const typeSchema* named = p ? src.types.follow(p) : nullptr;
        if (!p || !named || p->nullable || named->nullable || (named->type != "string" && named->type != "integer"))
            throw fail(fmt::format("{}: the index {} must be a string or an integer property of {}", label,
                                   quote(index), c.row));
    }
    if (!c.window.empty()) {
        const typeSchema* w = property(c.window);
        if (!w || w->ref != "ostrel:window")
            throw fail(fmt::format("{}: the window {} must be a property of {} with $ref {}", label, quote(c.window),
                                   c.row, "ostrel:window"));
    }
    if (c.exclusive && c.window.empty()) throw fail(fmt::format("{}: exclusive needs a window", label));
    if (!c.period.empty()) {
        const typeSchema* p = property(c.period);
        // Only "#/types/" references are resolved. After that the type must be string with a
        // non-empty enum, so a plain string property fails.
        if (p && p->ref.starts_with("#/types/")) p = src.types.resolve(p->ref);
        if (!p || p->type != "string" || p->enumValues.empty())
            throw fail(fmt::format("{}: the period {} must be a property of {} with an enum type of types", label,
                                   quote(c.period), c.row));
    }
}

}  // namespace

// Catalogs are checked in name order ("alpha" before "zeta"), and all of them before any event.
// The first failure ends the check.
void checkContent(const source& src) {
    for (const auto& [name, c] : src.content) checkCatalog(src, name, c);
    for (const auto& event : src.events) {
        const std::string& name = event.first;
        const std::string& type = event.second;
        auto fail = [&](const std::string& message) {
            return failureError(6, "invalid_module", message, "events." + name);
        };
        if (!unexportedIdentifier(name) || src.content.count(name))
            throw fail(fmt::format("events {}: an event name is an unexported Go identifier that no catalog uses, it "
                                   "names the generated variable",
                                   name));
        if (!structureType(src.types, type))
            throw fail(fmt::format("events {}: the payload names an object type of types", name));
    }
}

// ---- samples ----

namespace {

// The stem before ".json" must be non-empty and hold only a–z, 0–9 and '-'. "summer-2.json"
// passes; ".json", "a_b.json" and "Summer.json" do not.
bool sampleFileName(const std::string& name) {
    constexpr std::string_view ext = ".json";
    if (name.size() <= ext.size() || name.compare(name.size() - ext.size(), ext.size(), ext) != 0) return false;
    for (std::size_t i = 0; i < name.size() - ext.size(); i++) {
        char ch = name[i];
        if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-')) return false;
    }
    return true;
}

}  // namespace

std::map<std::string, sample> readSamples(const std::string& directory, const source& src) {
    std::map<std::string, sample> out;
    fs::path dir = os::pathFromUtf8(directory) / "samples";
    std::error_code ec;
    // Following a link: a samples link that points nowhere is no samples folder either.
    if (fs::status(dir, ec).type() == fs::file_type::not_found) return out;
    for (const auto& entry : listDirectory(dir)) {
        std::string name = os::utf8Text(entry.path().filename());
        std::string label = "samples/" + name;
        if (!sampleFileName(name))
            throw errorf("{}: a sample is a .json file named with lowercase letters, digits and dashes", label);
        std::optional<std::string> read = readBoundedIfExists(entry.path(), moduleInputLimit);
        // When the bounded read yields nothing, readFile runs on the same path so that its own
        // error surfaces, as for a directory named x.json.
        std::string text = read ? std::move(*read) : readFile(entry.path());
        sample s;
        try {
            s = decodeSample(parseFirst(text));
        } catch (const error& e) {
            throw e.wrap(label);
        }
        if (s.title.empty() || s.catalogs.empty())
            throw errorf("{}: a sample needs a title and rows of at least one catalog", label);
        for (const auto& [catalogName, rows] : s.catalogs) {
            auto c = src.content.find(catalogName);
            // A single catalog may hold zero or one row; a name that is not a catalog of content
            // fails, whatever its rows.
            if (c == src.content.end() || (c->second.single && rows.size() > 1))
                throw errorf("{}: {} must be a catalog of content, with one row when it is single", label,
                             quote(catalogName));
        }
        // 5 is the length of ".json", which sampleFileName guarantees: "summer-2.json" is stored
        // as "summer-2".
        out[name.substr(0, name.size() - 5)] = std::move(s);
    }
    return out;
}

}  // namespace ostrel::contract
