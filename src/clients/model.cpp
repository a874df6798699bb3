#include "clients/model.h"

#include <algorithm>
#include <array>

#include "base/failure.h"
#include "base/files.h"
#include "base/unicode.h"
#include "clients/csharp.h"
#include "clients/go.h"
#include "clients/typescript.h"
#include "contract/schema.h"
#include "service/client.h"
#include "base/os/path_text.h"

namespace ostrel::clients {

namespace {

void checkOutput(const std::string& output) {
    if (output.empty()) throw usageError("--output is required");
}

// The flags that become names in the generated code, checked with the language before any request.
void checkNames(const generateOptions& o) {
    if (o.lang == "csharp" && !isCSharpNamespace(o.namespaceName))
        throw usageError("--namespace {} is not a C# namespace, want identifiers joined by dots such as Game or Studio.Game",
                         quote(o.namespaceName));
    // C# and TypeScript strings are UTF-16; Go's are bytes and take any address.
    if (o.lang != "go" && !validUTF8(o.gameAddress))
        throw usageError("--game-address {} is not UTF-8 text", quote(o.gameAddress));
    if (o.lang == "go" && !o.package.empty() && (!contract::isGoIdentifier(o.package) || o.package == "_"))
        throw usageError("--package {} is not a Go package name", quote(o.package));
}

// The release answers are decoded as Go's decoder reads them into the release records: unknown members
// are passed over, and a member of the wrong kind fails naming it by its path from the answer's top
// ("releaseContent.modules.0.slug"), so a malformed answer never reads as release 0 or an empty module.
void requireObject(const json::value& v, const std::string& at, std::string_view type) {
    if (!v.isObject() && !v.isNull()) throw errorf("json: cannot unmarshal {} into {} of type {}", v.kindName(), at, type);
}

std::int64_t readEntry(const json::value& v, const std::string& at) {
    requireObject(v, at, "main.releaseEntry");
    std::int64_t version = 0;
    json::objectReader r(v, at, false);
    r.read("version", version);
    r.finish();
    return version;
}

releaseModule readReleaseModule(const json::value& v, const std::string& at) {
    requireObject(v, at, "main.releaseModule");
    releaseModule m;
    json::objectReader r(v, at, false);
    r.read("slug", m.slug);
    r.read("version", m.version);
    r.finish();
    if (const json::value* manifest = r.take("manifest"); manifest && !manifest->isNull()) {
        // Only the contract part of the built manifest matters here; its other members are not looked at.
        if (!manifest->isObject()) json::typeMismatch(*manifest, at, "manifest", "main.builtFunctions");
        json::objectReader mr(*manifest, "main.builtFunctions", false);
        json::value part = json::value::object();
        if (const json::value* types = mr.take("types")) part.set("types", *types);
        if (const json::value* functions = mr.take("functions")) part.set("functions", *functions);
        contract::manifest built = contract::decodeManifest(part, false);
        m.types = std::move(built.types);
        m.functions = std::move(built.functions);
    }
    return m;
}

// Control characters and the line and paragraph separators end a line comment in one of the target
// languages (C# also ends one at U+0085); bytes that are not UTF-8 have no place in a source file.
bool oneLine(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        auto [r, n] = decodeRune(text.substr(i));
        if (r == runeError && n <= 1) return false;
        if (r < 0x20 || (r >= 0x7f && r < 0xa0) || r == 0x2028 || r == 0x2029) return false;
        i += n;
    }
    return true;
}

clientRelease releaseOf(const loadedRelease& loaded, const config::settings& s, bool includeServer) {
    clientRelease r;
    r.environment = s.environment;
    r.release = loaded.release;
    for (const releaseModule& m : loaded.modules)
        r.modules.push_back(moduleOf(m.slug, m.version, m.types, m.functions, includeServer));
    return r;
}

}  // namespace

std::string clientRelease::summary() const {
    std::string list;
    for (const clientModule& m : modules) {
        if (m.functions.empty()) continue;
        if (!list.empty()) list += ", ";
        list += m.slug + " " + m.version;
    }
    if (list.empty()) list = "no modules";
    return fmt::format("Release {} of {}: {}.", release, environment, list);
}

// ---- commands ----

cli::result generateClient(const generateOptions& o, const config::settings& s, const environment& env) {
    checkOutput(o.output);
    if (o.lang != "csharp" && o.lang != "ts")
        throw usageError("unknown language {}, want --lang {} or {}", quote(o.lang), "csharp", "ts");
    checkNames(o);
    loadedRelease loaded = loadReleaseVersion(o.releaseVersion, s);
    clientRelease r = releaseOf(loaded, s, false);
    r.address = o.gameAddress;
    r.namespaceName = o.namespaceName;
    std::string content = renderClient(o.lang, r);
    return writeGenerated(o.output, content, r.environment, r.release, env);
}

cli::result generateServer(const generateOptions& o, const config::settings& s, const environment& env) {
    checkOutput(o.output);
    if (o.lang != "ts" && o.lang != "csharp" && o.lang != "go")
        throw usageError("unknown language {}, want --lang {}, {} or {}", quote(o.lang), "ts", "csharp", "go");
    checkNames(o);
    loadedRelease loaded = loadReleaseVersion(o.releaseVersion, s);
    clientRelease r = releaseOf(loaded, s, true);
    r.address = o.gameAddress.empty() ? s.address : o.gameAddress;
    r.namespaceName = o.namespaceName;
    r.package = o.package;
    if (o.lang == "go") return writeGoServer(o.output, r, env);
    std::string content = renderServer(o.lang, r);
    return writeGenerated(o.output, content, r.environment, r.release, env);
}

loadedRelease loadReleaseVersion(std::int64_t version, const config::settings& s) {
    if (version < 0) throw usageError("--release-version must be a positive release version");
    s.withProject();
    const std::string base = service::projectPath(s) + "/environments/" + service::escapeSegment(s.environment) +
                             "/releases";
    if (version == 0) {
        std::string body = service::requestContent("GET", base, std::nullopt, s);
        std::vector<std::int64_t> versions;
        try {
            json::value list = json::parse(body);
            if (!list.isNull() && !list.isArray())
                throw errorf("json: cannot unmarshal {} into Go value of type []main.releaseEntry", list.kindName());
            if (list.isArray())
                for (std::size_t i = 0; i < list.items().size(); i++)
                    versions.push_back(readEntry(list.items()[i], "." + std::to_string(i)));
        } catch (const error& e) {
            throw e.wrap("decode releases");
        }
        if (versions.empty())
            throw failureError(4, "release_not_found",
                               fmt::format("{} has no release yet, publish one first", s.environment));
        version = versions.front();
    }
    std::string body = service::requestContent("GET", base + "/" + std::to_string(version), std::nullopt, s);
    loadedRelease out;
    try {
        json::value content = json::parse(body);
        if (!content.isObject() && !content.isNull())
            throw errorf("json: cannot unmarshal {} into Go value of type main.releaseContent", content.kindName());
        json::objectReader r(content, "releaseContent", false);
        r.read("version", out.release);
        r.finish();
        if (const json::value* modules = r.take("modules"); modules && !modules->isNull()) {
            if (!modules->isArray()) json::typeMismatch(*modules, "releaseContent", "modules", "[]main.releaseModule");
            for (std::size_t i = 0; i < modules->items().size(); i++)
                out.modules.push_back(readReleaseModule(modules->items()[i], "releaseContent.modules." + std::to_string(i)));
        }
    } catch (const error& e) {
        throw e.wrap("decode release");
    }
    return out;
}

clientModule moduleOf(const std::string& slug, const std::string& version, const contract::contract& types,
                      const std::map<std::string, contract::function>& functions, bool includeServer) {
    clientModule m{slug, version, types, {}};
    for (const auto& [name, f] : functions) {
        if (f.kind != "query" && f.kind != "mutation") continue;
        if (f.server && !includeServer) continue;
        m.functions.push_back({name, f.kind == "mutation", f.arguments, f.result});
    }
    return m;
}

std::vector<clientModule> chosenModules(const std::vector<clientModule>& modules) {
    std::vector<clientModule> out;
    for (const clientModule& m : modules)
        if (!m.functions.empty()) out.push_back(m);
    std::stable_sort(out.begin(), out.end(), [](const clientModule& a, const clientModule& b) { return a.slug < b.slug; });
    return out;
}

void checkGameNames(const std::vector<clientModule>& modules) {
    for (const clientModule& m : modules)
        if (pascalName(m.slug) == "Ostrel" || camelName(m.slug) == "session")
            throw errorf("module {}: its name is taken by the client itself", m.slug);
}

void checkServerNames(const std::vector<clientModule>& modules) {
    for (const clientModule& m : modules)
        if (pascalName(m.slug) == "OstrelServer") throw errorf("module {}: its name is taken by the server client", m.slug);
}

void checkRelease(const clientRelease& r) {
    if (!oneLine(r.environment))
        throw errorf("environment {}: its name holds a line break or a control character", quote(r.environment));
    for (const clientModule& m : r.modules) {
        if (!oneLine(m.slug)) throw errorf("module {}: its name holds a line break or a control character", quote(m.slug));
        if (!oneLine(m.version))
            throw errorf("module {}: version {}: it holds a line break or a control character", m.slug, quote(m.version));
        // The copy keeps the module's own types as they came; the check clears the nullable of json values.
        contract::contract types = m.types;
        try {
            types.check();
        } catch (const error& e) {
            throw errorf("module {}: {}", m.slug, e.message());
        }
        for (const clientFunction& f : m.functions)
            for (const std::optional<typeSchema>* s : {&f.arguments, &f.result}) {
                if (!*s) continue;
                typeSchema copy = **s;
                try {
                    types.checkValue(copy);
                } catch (const error& e) {
                    throw errorf("module {}: function {}: {}", m.slug, f.name, e.message());
                }
            }
    }
}

void nameScope::reserve(const std::string& name, std::string what) { taken_.emplace(name, std::move(what)); }

void nameScope::claim(const std::string& name, std::string what) {
    auto [at, fresh] = taken_.emplace(name, what);
    if (!fresh) throw errorf("{} and {} are both {} in {}", at->second, what, name, language_);
}

std::string renderClient(const std::string& lang, const clientRelease& r) {
    clientRelease chosen = r;
    chosen.modules = chosenModules(r.modules);
    checkGameNames(chosen.modules);
    checkRelease(chosen);
    if (lang == "csharp") return renderCSharp(chosen);
    return renderTypeScript(chosen);
}

std::string renderServer(const std::string& lang, const clientRelease& r) {
    clientRelease chosen = r;
    chosen.modules = chosenModules(r.modules);
    checkServerNames(chosen.modules);
    checkRelease(chosen);
    if (lang == "csharp") {
        // The C# root class holds its connection as the property Server, beside one property per module.
        for (const clientModule& m : chosen.modules)
            if (pascalName(m.slug) == "Server") throw errorf("module {}: its name is taken by the server client", m.slug);
        return renderCSharpServer(chosen);
    }
    return renderServerTypeScript(chosen);
}

std::string absolutePath(const std::string& path, const environment& env) {
    fs::path p = os::pathFromUtf8(path);
    if (p.is_absolute()) return os::utf8Text(p);
    if (env.cwd.empty()) throw error("working directory: unknown");
    return os::utf8Text(os::pathFromUtf8(env.cwd) / p);
}

cli::result wroteResult(const std::string& output, const std::string& environmentName, std::int64_t release) {
    json::value v = json::value::map();
    v.set("output", json::value::string(output));
    v.set("environment", json::value::string(environmentName));
    v.set("release", json::value::number(release));
    return {fmt::format("wrote {} from release {} of {}", output, release, environmentName), std::move(v)};
}

cli::result writeGenerated(const std::string& output, std::string_view content, const std::string& environmentName,
                           std::int64_t release, const environment& env) {
    fs::path path = os::pathFromUtf8(absolutePath(output, env));
    makeDirectories(path.parent_path(), fs::perms(0755));
    writeFileAtomic(path, content, fs::perms(0644));
    return wroteResult(output, environmentName, release);
}

// ---- names ----

std::string pascalName(std::string_view text) {
    std::string out;
    bool fieldStart = true;
    for (std::size_t i = 0; i < text.size();) {
        auto [r, n] = decodeRune(text.substr(i));
        std::string_view bytes = text.substr(i, n);
        i += n;
        bool valid = !(r == runeError && n <= 1);
        if (!valid || !(isLetter(r) || isDigit(r))) {
            fieldStart = true;
            continue;
        }
        if (fieldStart)
            appendRune(out, toUpper(r));
        else
            out.append(bytes);
        fieldStart = false;
    }
    if (out.empty() || isDigit(decodeRune(out).first)) out = "Value" + out;
    return out;
}

std::string camelName(std::string_view text) {
    std::string p = pascalName(text);
    auto [r, n] = decodeRune(p);
    std::string out;
    appendRune(out, toLower(r));
    return out + p.substr(n);
}

bool isGoKeyword(std::string_view name) {
    static constexpr std::array<std::string_view, 25> keywords = {
        "break",  "case",   "chan", "const",     "continue", "default", "defer",  "else",   "fallthrough",
        "for",    "func",   "go",   "goto",      "if",       "import",  "interface", "map", "package",
        "range",  "return", "select", "struct",  "switch",   "type",    "var",
    };
    return std::find(keywords.begin(), keywords.end(), name) != keywords.end();
}

std::string literal(std::string_view text) { return quote(text); }

namespace {

enum class literalLanguage { cSharp, typeScript };

// The Go literal rule with the escapes of the other language: the printable characters as they are, the
// short escapes both languages share, and code points in place of Go's \x and \U forms where the other
// language reads those differently (C#'s \x takes up to four digits; JavaScript has no \a and no \U).
std::string foreignLiteral(std::string_view text, literalLanguage language) {
    const bool ts = language == literalLanguage::typeScript;
    const char quoteChar = ts ? '\'' : '"';
    std::string out(1, quoteChar);
    for (std::size_t i = 0; i < text.size();) {
        auto [r, n] = decodeRune(text.substr(i));
        if (r == runeError && n <= 1)
            throw errorf("{} is not valid UTF-8, so no {} string can hold it", quote(text), ts ? "TypeScript" : "C#");
        i += n;
        if (r == static_cast<char32_t>(quoteChar) || r == '\\') {
            out += '\\';
            appendRune(out, r);
        } else if (isPrint(r)) {
            appendRune(out, r);
        } else if (r == '\a' && !ts) {
            out += "\\a";
        } else if (r == '\b' || r == '\f' || r == '\n' || r == '\r' || r == '\t' || r == '\v') {
            static constexpr std::string_view letters = "btnvfr";  // \b \t \n \v \f \r are 8 9 10 11 12 13
            out += '\\';
            out += letters[r - '\b'];
        } else if (ts && (r < 0x20 || r == 0x7f)) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
        } else if (r < 0x10000) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
        } else {
            out += ts ? fmt::format("\\u{{{:x}}}", static_cast<unsigned>(r)) : fmt::format("\\U{:08x}", static_cast<unsigned>(r));
        }
    }
    out += quoteChar;
    return out;
}

bool isCSharpKeyword(std::string_view word) {
    static constexpr std::array<std::string_view, 77> keywords = {
        "abstract", "as",       "base",      "bool",      "break",     "byte",     "case",     "catch",
        "char",     "checked",  "class",     "const",     "continue",  "decimal",  "default",  "delegate",
        "do",       "double",   "else",      "enum",      "event",     "explicit", "extern",   "false",
        "finally",  "fixed",    "float",     "for",       "foreach",   "goto",     "if",       "implicit",
        "in",       "int",      "interface", "internal",  "is",        "lock",     "long",     "namespace",
        "new",      "null",     "object",    "operator",  "out",       "override", "params",   "private",
        "protected", "public",  "readonly",  "ref",       "return",    "sbyte",    "sealed",   "short",
        "sizeof",   "stackalloc", "static",  "string",    "struct",    "switch",   "this",     "throw",
        "true",     "try",      "typeof",    "uint",      "ulong",     "unchecked", "unsafe",  "ushort",
        "using",    "virtual",  "void",      "volatile",  "while",
    };
    return std::find(keywords.begin(), keywords.end(), word) != keywords.end();
}

bool isCSharpIdentifier(std::string_view word) {
    bool verbatim = !word.empty() && word[0] == '@';
    if (verbatim) word.remove_prefix(1);
    if (word.empty()) return false;
    for (std::size_t i = 0; i < word.size();) {
        auto [r, n] = decodeRune(word.substr(i));
        if (r == runeError && n <= 1) return false;
        bool ok = r == '_' || isLetter(r) || (i > 0 && isDigit(r));
        if (!ok) return false;
        i += n;
    }
    return verbatim || !isCSharpKeyword(word);
}

}  // namespace

std::string cSharpLiteral(std::string_view text) { return foreignLiteral(text, literalLanguage::cSharp); }

std::string typeScriptLiteral(std::string_view text) { return foreignLiteral(text, literalLanguage::typeScript); }

bool isCSharpNamespace(std::string_view text) {
    std::size_t start = 0;
    while (true) {
        std::size_t dot = text.find('.', start);
        if (!isCSharpIdentifier(text.substr(start, dot == std::string_view::npos ? dot : dot - start))) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

}  // namespace ostrel::clients
