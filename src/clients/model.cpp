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

namespace ostrel::clients {

namespace {

void checkOutput(const std::string& output) {
    if (output.empty()) throw usageError("--output is required");
}

// One entry of the release list or the release itself, read leniently as Go's decoder reads it.
std::int64_t readVersion(const json::value& v, const std::string& type) {
    std::int64_t version = 0;
    json::objectReader r(v, type, false);
    r.read("version", version);
    return version;
}

releaseModule readReleaseModule(const json::value& v) {
    releaseModule m;
    json::objectReader r(v, "main.releaseModule", false);
    r.read("slug", m.slug);
    r.read("version", m.version);
    if (const json::value* manifest = r.take("manifest"); manifest && !manifest->isNull()) {
        // Only the contract part of the built manifest matters here; its other members are not looked at.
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
                for (const json::value& entry : list.items()) versions.push_back(readVersion(entry, "main.releaseEntry"));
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
        json::objectReader r(content, "main.releaseContent", false);
        r.read("version", out.release);
        if (const json::value* modules = r.take("modules"); modules && !modules->isNull()) {
            if (!modules->isArray())
                json::typeMismatch(*modules, "main.releaseContent", "modules", "[]main.releaseModule");
            for (const json::value& m : modules->items()) out.modules.push_back(readReleaseModule(m));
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

std::string renderClient(const std::string& lang, const clientRelease& r) {
    clientRelease chosen = r;
    chosen.modules = chosenModules(r.modules);
    checkGameNames(chosen.modules);
    if (lang == "csharp") return renderCSharp(chosen);
    return renderTypeScript(chosen);
}

std::string renderServer(const std::string& lang, const clientRelease& r) {
    clientRelease chosen = r;
    chosen.modules = chosenModules(r.modules);
    checkServerNames(chosen.modules);
    if (lang == "csharp") {
        // The C# root class holds its connection as the property Server, beside one property per module.
        for (const clientModule& m : chosen.modules)
            if (pascalName(m.slug) == "Server") throw errorf("module {}: its name is taken by the server client", m.slug);
        return renderCSharpServer(chosen);
    }
    return renderServerTypeScript(chosen);
}

std::string absolutePath(const std::string& path, const environment& env) {
    fs::path p(path);
    if (p.is_absolute()) return p.string();
    if (env.cwd.empty()) throw error("working directory: unknown");
    return (fs::path(env.cwd) / p).string();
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
    fs::path path = absolutePath(output, env);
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

}  // namespace ostrel::clients
