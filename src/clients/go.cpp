#include "clients/go.h"

#include <algorithm>
#include <set>

#include "base/constants.h"
#include "base/failure.h"
#include "base/files.h"
#include "base/process.h"
#include "base/unicode.h"
#include "base/os/path_text.h"

namespace ostrel::clients {

namespace {

// Go's filepath.Base: the last element, trailing slashes ignored.
std::string baseName(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.empty()) return ".";
    if (path == "/") return "/";
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Go's filepath.Abs: joined with the working directory and cleaned.
fs::path absoluteClean(const std::string& path, const environment& env) {
    fs::path p = os::pathFromUtf8(absolutePath(path, env)).lexically_normal();
    std::string s = os::utf8Text(p);
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return os::pathFromUtf8(s);
}

std::vector<std::string> fields(std::string_view line) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < line.size()) {
        auto [r, n] = decodeRune(line.substr(i));
        if (isSpace(r)) {
            i += n;
            continue;
        }
        std::size_t start = i;
        while (i < line.size()) {
            auto [r2, n2] = decodeRune(line.substr(i));
            if (isSpace(r2)) break;
            i += n2;
        }
        out.emplace_back(line.substr(start, i - start));
    }
    return out;
}

std::string callArguments(const std::string& slug, const clientFunction& f) {
    std::string args = fmt::format("ctx, c.server, {}, {}, playerID, {}", literal(slug), literal(f.name),
                                   f.arguments ? "input" : "nil");
    if (f.mutation) args += ", options";
    return args;
}

// Two modules in one directory, or a module package named like the runtime package that the root file
// imports beside it, would give packages that do not compile.
// The root file's New also names its parameter options and its local core, which would hide a package
// of either name; an import path is ASCII.
void checkGoPackages(const std::vector<clientModule>& modules) {
    std::map<std::string, std::string> taken;
    for (const clientModule& m : modules) {
        std::string p = goPackage(m.slug);
        if (p == "server") throw errorf("module {}: its Go package name server is taken by the server runtime", m.slug);
        if (p == "options" || p == "core")
            throw errorf("module {}: its Go package name {} is taken by a variable of the root package's New", m.slug, p);
        if (std::any_of(p.begin(), p.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
            throw errorf("module {}: its Go package name {} is not ASCII, which an import path must be", m.slug, p);
        auto [it, fresh] = taken.emplace(p, m.slug);
        if (!fresh) throw errorf("module {}: its Go package name {} is taken by module {}", m.slug, p, it->second);
    }
}

std::string findGofmt(const environment& env) {
    const std::string path = env.get("PATH");
    // Only absolute places: a gofmt found through a relative PATH entry would be whatever lies in the
    // working directory.
    auto absolute = [](const std::string& p) { return !p.empty() && p[0] == '/' ? p : std::string(); };
    if (std::string gofmt = absolute(lookPath("gofmt", path)); !gofmt.empty()) return gofmt;
    std::string go = absolute(lookPath("go", path));
    if (go.empty()) return {};
    processSpec spec;
    spec.program = go;
    spec.args = {"env", "GOROOT"};
    spec.env = env.vars;
    // The Go root of this go itself, without switching to a toolchain that a go.mod nearby asks for.
    spec.env["GOTOOLCHAIN"] = "local";
    spec.nullInput = true;
    spec.out = outputSink::capture();
    spec.err = outputSink::discard();
    processResult r = runProcess(spec);
    std::string root = r.out;
    while (!root.empty() && (root.back() == '\n' || root.back() == '\r')) root.pop_back();
    if (r.exitCode != 0 || root.empty()) return {};
    return lookPath(root + "/bin/gofmt", "");
}

std::string runGofmt(const std::string& gofmt, const std::string& source, const environment& env) {
    processSpec spec;
    spec.program = gofmt;
    spec.env = env.vars;
    spec.input = source;
    spec.out = outputSink::capture();
    spec.err = outputSink::capture();
    processResult r = runProcess(spec);
    if (r.exitCode != 0) {
        std::string message = r.err;
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
        if (message.empty()) message = fmt::format("gofmt exited with status {}", r.exitCode);
        throw error(message);
    }
    return r.out;
}

// A module package declares Client, New, its types and their enum constants in one scope; Client has a
// method per function, and each struct a field per property.
void checkModuleNames(const clientModule& m) {
    const std::string language = "Go";
    nameScope package(language);
    package.reserve("Client", "the type Client");
    package.reserve("New", "the function New");
    for (const auto& [name, s] : m.types) package.claim(goTypeName(name), "type " + name);
    for (const auto& [name, s] : m.types) {
        if (declarationOf(s) == declarationKind::enumeration)
            for (const std::string& v : s.enumValues)
                package.claim(goTypeName(name) + pascalName(v), "enum value " + quote(v) + " of type " + name);
        if (declarationOf(s) == declarationKind::record) {
            nameScope fields(language);
            for (const recordField& f : recordFields(m.types, s)) {
                std::string field = pascalName(f.name);
                // encoding/json skips an unexported field, so its value would never travel.
                if (!isUpper(decodeRune(field).first))
                    throw errorf("property {} of type {}: its Go field {} is not exported, and JSON would skip it", f.name,
                                 name, field);
                fields.claim(field, "property " + f.name + " of type " + name);
            }
        }
    }
    nameScope methods(language);
    for (const clientFunction& f : m.functions) methods.claim(pascalName(f.name), "function " + f.name);
}

std::string requireGofmt(const environment& env) {
    std::string gofmt = findGofmt(env);
    if (gofmt.empty()) throw error("no gofmt found: put Go's gofmt, or a go whose Go root has it, on PATH");
    return gofmt;
}

}  // namespace

// ---- names ----

std::string goPackage(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size();) {
        auto [r, n] = decodeRune(name.substr(i));
        bool valid = !(r == runeError && n <= 1);
        i += n;
        if (valid && (isLetter(r) || isDigit(r))) appendRune(out, toLower(r));
    }
    if (out.empty()) return "ostrel";
    if (out[0] >= '0' && out[0] <= '9') out = "ostrel" + out;
    if (isGoKeyword(out)) out += "module";
    return out;
}

std::string goImport(const std::string& modulePath, const std::string& relativeDir, const std::string& package) {
    if (relativeDir.empty()) return modulePath + "/" + package;
    std::string rel = relativeDir;
    std::replace(rel.begin(), rel.end(), '\\', '/');
    if (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
    return modulePath + "/" + rel + "/" + package;
}

std::string goTypeName(std::string_view name) {
    std::string g = pascalName(name);
    if (g == "Client" || g == "New") g += "Value";
    return g;
}

// ---- types ----

std::string goTypes::goType(const typeSchema& s) const {
    shape sh = shapeOf(types, s);
    switch (sh.kind) {
        case shapeKind::sdk: return "server." + sh.name;
        case shapeKind::enumeration:
        case shapeKind::record:
        case shapeKind::alias: return goTypeName(sh.name);
        case shapeKind::dateTime: return "time.Time";
        case shapeKind::string: return "string";
        case shapeKind::boolean: return "bool";
        case shapeKind::integer: return "int64";
        case shapeKind::number: return "float64";
        case shapeKind::array: return "[]" + goElementType(sh.element());
        case shapeKind::json: return "json.RawMessage";
        case shapeKind::map: return "map[string]" + goElementType(sh.element());
    }
    return {};
}

std::string goTypes::goElementType(const typeSchema& s) const {
    shape sh = shapeOf(types, s);
    std::string t = goType(s);
    return sh.nullable && sh.kind != shapeKind::json ? "*" + t : t;
}

std::string goTypes::goFieldType(const typeSchema& s, bool optional) const {
    shape sh = shapeOf(types, s);
    std::string t = goType(s);
    bool plain = t.rfind("[]", 0) == 0 || t.rfind("map[", 0) == 0 || sh.kind == shapeKind::json;
    return (optional || sh.nullable) && !plain ? "*" + t : t;
}

void goTypes::goDeclaration(lines& out, const std::string& name) const {
    const typeSchema& s = types.at(name);
    std::string g = goTypeName(name);
    try {
        switch (declarationOf(s)) {
            case declarationKind::enumeration:
                out.blank();
                out.line("type {} string", g);
                out.blank();
                out.line("const (");
                for (const std::string& v : s.enumValues) out.line("\t{}{} {} = {}", g, pascalName(v), g, literal(v));
                out.line(")");
                break;
            case declarationKind::record:
                out.blank();
                out.line("type {} struct {{", g);
                for (const recordField& f : recordFields(types, s)) {
                    try {
                        bool omit = !f.required || shapeOf(types, *f.schema).nullable;
                        out.line("\t{} {} `json:{}`", pascalName(f.name), goFieldType(*f.schema, !f.required),
                                 literal(f.name + (omit ? ",omitempty" : "")));
                    } catch (const error& e) {
                        throw e.wrap("property " + f.name);
                    }
                }
                out.line("}}");
                break;
            case declarationKind::alias: break;
        }
    } catch (const error& e) {
        throw e.wrap("type " + name);
    }
}

bool goUses(const clientModule& m, const std::function<bool(const shape&)>& predicate) {
    bool found = false;
    walkPrinted(m, [&](const shape& s) { found = found || predicate(s); });
    return found;
}

// ---- files ----

void renderGoMethod(lines& out, const contract::contract& types, const std::string& slug, const clientFunction& f) {
    goTypes g{types};
    std::string params = "ctx context.Context, playerID string";
    if (f.arguments) params += ", input " + g.goFieldType(*f.arguments, false);
    if (f.mutation) params += ", options *server.MutationOptions";
    std::string args = callArguments(slug, f);
    std::string method = pascalName(f.name);
    std::string entry = f.mutation ? "Mutation" : "Query";
    out.blank();
    if (f.result) {
        std::string r = g.goFieldType(*f.result, false);
        out.line("func (c *Client) {}({}) ({}, error) {{", method, params, r);
        out.line("\treturn server.{}[{}]({})", entry, r, args);
        out.line("}}");
        return;
    }
    // Without a result only the error matters. A query stays a query: the runtime may treat reads
    // differently from writes, so it goes through Query like every other query.
    out.line("func (c *Client) {}({}) error {{", method, params);
    out.line("\t_, err := server.{}[struct{{}}]({})", entry, args);
    out.blank();
    out.line("\treturn err");
    out.line("}}");
}

std::string renderGoRoot(const goModule& module, const std::string& rootPackage, const clientRelease& r) {
    lines out;
    out.line("// {}", serverMarker);
    out.line("// {}", r.summary());
    out.blank();
    out.line("package {}", rootPackage);
    out.blank();
    std::vector<std::string> imports{std::string(serverModulePath)};
    for (const clientModule& m : r.modules) imports.push_back(goImport(module.path, module.relativeDir, goPackage(m.slug)));
    std::sort(imports.begin(), imports.end());
    out.line("import (");
    for (const std::string& i : imports) out.line("\t{}", literal(i));
    out.line(")");
    out.blank();
    out.line("type Client struct {{");
    out.line("\tServer *server.Client");
    for (const clientModule& m : r.modules) out.line("\t{} *{}.Client", pascalName(m.slug), goPackage(m.slug));
    out.line("}}");
    out.blank();
    out.line("func New(options server.Options) *Client {{");
    if (!r.address.empty()) {
        out.line("\tif options.Address == \"\" {{");
        out.line("\t\toptions.Address = {}", literal(r.address));
        out.line("\t}}");
        out.blank();
    }
    out.line("\tcore := server.New(options)");
    out.blank();
    out.line("\treturn &Client{{");
    out.line("\t\tServer: core,");
    for (const clientModule& m : r.modules) out.line("\t\t{}: {}.New(core),", pascalName(m.slug), goPackage(m.slug));
    out.line("\t}}");
    out.line("}}");
    return out.text;
}

std::string renderGoModule(const clientModule& m, const clientRelease& r) {
    try {
        checkModuleNames(m);
        lines out;
        std::string p = goPackage(m.slug);
        out.line("// {}", serverMarker);
        out.line("// {}", r.summary());
        out.blank();
        out.line("package {}", p);
        out.blank();
        out.line("import (");
        out.line("\t{}", literal("context"));
        if (goUses(m, [](const shape& s) { return s.kind == shapeKind::json; })) out.line("\t{}", literal("encoding/json"));
        if (goUses(m, [](const shape& s) { return s.kind == shapeKind::dateTime; })) out.line("\t{}", literal("time"));
        out.line("\t{}", literal(serverModulePath));
        out.line(")");
        out.blank();
        out.line("type Client struct {{");
        out.line("\tserver *server.Client");
        out.line("}}");
        out.blank();
        out.line("func New(core *server.Client) *Client {{");
        out.line("\treturn &Client{{server: core}}");
        out.line("}}");
        goTypes g{m.types};
        for (const auto& [name, s] : m.types) g.goDeclaration(out, name);
        for (const clientFunction& f : m.functions) {
            try {
                renderGoMethod(out, m.types, m.slug, f);
            } catch (const error& e) {
                throw e.wrap("function " + f.name);
            }
        }
        return out.text;
    } catch (const error& e) {
        throw e.wrap("module " + m.slug);
    }
}

namespace {

// The root package's file in the output directory; each module's package is a directory beside it.
const std::string rootFile = "client.go";

}  // namespace

std::map<std::string, std::string> renderGoServer(const goModule& module, const std::string& rootPackage,
                                                  const clientRelease& r) {
    std::map<std::string, std::string> files;
    files[rootFile] = renderGoRoot(module, rootPackage, r);
    for (const clientModule& m : r.modules) files[goPackage(m.slug) + "/client.go"] = renderGoModule(m, r);
    return files;
}

goModule goModulePath(const std::string& output, const environment& env) {
    fs::path out = absoluteClean(output, env);
    for (fs::path dir = out;; dir = dir.parent_path()) {
        std::optional<std::string> text;
        try {
            text = readFileIfExists(dir / "go.mod");
        } catch (const error&) {
            // An unreadable go.mod (a directory of that name, no permission) is passed over.
        }
        if (text) {
            goModule m;
            std::size_t start = 0;
            while (start <= text->size()) {
                std::size_t end = text->find('\n', start);
                if (end == std::string::npos) end = text->size();
                std::vector<std::string> f = fields(std::string_view(*text).substr(start, end - start));
                if (f.size() == 2 && f[0] == "module") {
                    m.path = f[1];
                    break;
                }
                start = end + 1;
            }
            if (m.path.empty()) throw errorf("{}/go.mod has no module line", os::utf8Text(dir));
            std::string rel = os::utf8Text(out.lexically_relative(dir));
            m.relativeDir = rel == "." ? "" : rel;
            return m;
        }
        if (dir == dir.parent_path())
            throw errorf("no go.mod above {}, run in the Go module of the game server", output);
    }
}

std::string formatGo(const std::string& source, const environment& env) {
    return runGofmt(requireGofmt(env), source, env);
}

cli::result writeGoServer(const std::string& output, const clientRelease& release, const environment& env) {
    clientRelease r = release;
    r.modules = chosenModules(release.modules);
    goModule module = goModulePath(output, env);
    std::string rootPackage = r.package.empty() ? goPackage(baseName(output)) : r.package;
    checkGoPackages(r.modules);
    checkRelease(r);
    std::map<std::string, std::string> files = renderGoServer(module, rootPackage, r);

    // Every file is formatted before the first one is written, so a file the formatter refuses leaves
    // the directory as it was.
    std::string gofmt = requireGofmt(env);
    for (auto& [rel, content] : files) {
        try {
            content = runGofmt(gofmt, content, env);
        } catch (const error& e) {
            throw e.wrap("format " + rel);
        }
    }
    // The module packages first and the root package last: each file is replaced whole, and the root uses
    // nothing of a package but its Client and New, which every release has. So a run stopped at any point
    // (killed, a full disk) leaves the old root over packages of either release, which builds, or the new
    // one over the new packages; the next run completes it. A directory swapped in whole instead would
    // leave no output at all between its two renames, and would take the user's own files with the old one.
    fs::path root = os::pathFromUtf8(absolutePath(output, env));
    auto write = [&](const std::string& rel, const std::string& content) {
        fs::path path = root / os::pathFromUtf8(rel);
        makeDirectories(path.parent_path(), fs::perms(0755));
        writeFileAtomic(path, content, fs::perms(0644));
    };
    for (const auto& [rel, content] : files)
        if (rel != rootFile) write(rel, content);
    write(rootFile, files.at(rootFile));
    return wroteResult(output, r.environment, r.release);
}

}  // namespace ostrel::clients
