#include "clients/typescript.h"

#include "base/failure.h"
#include "clients/shape.h"

namespace ostrel::clients {

namespace {

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t pos = 0;
    while (true) {
        std::size_t at = s.find(from, pos);
        if (at == std::string::npos) break;
        out.append(s, pos, at - pos);
        out.append(to);
        pos = at + from.size();
    }
    out.append(s, pos);
    return out;
}

struct runtime {
    std::string_view member;    // the private member that holds the session or the server
    std::string_view type;      // its runtime type
    bool playerFirst;           // server methods name the player first
};

// The module classes and namespaces, the same in both files apart from the runtime they hold.
void renderModules(lines& out, const clientRelease& r, const runtime& rt) {
    for (const clientModule& m : r.modules) {
        try {
            std::string cls = pascalName(m.slug);
            std::string prefix = cls + ".";
            out.blank();
            out.line("export class {} {{", cls);
            out.line("  readonly #{}: {}.{};", rt.member, "sdk", rt.type);
            out.blank();
            out.line("  constructor({}: {}.{}) {{", rt.member, "sdk", rt.type);
            out.line("    this.#{} = {};", rt.member, rt.member);
            out.line("  }}");
            for (const clientFunction& f : m.functions) try {
                std::string params;
                if (rt.playerFirst) params = "playerId: string";
                auto add = [&](const std::string& p) { params += (params.empty() ? "" : ", ") + p; };
                if (f.arguments) add("input: " + typeScriptType(m.types, *f.arguments, prefix));
                add(fmt::format("options?: {}.{}", "sdk", f.mutation ? "MutationOptions" : "QueryOptions"));
                std::string resultType = f.result ? typeScriptType(m.types, *f.result, prefix) : "void";
                out.blank();
                out.line("  {}({}): Promise<{}> {{", camelName(f.name), params, resultType);
                out.line("    return this.#{}.{}({}, {}, {}{}, options);", rt.member, f.mutation ? "mutation" : "query",
                         typeScriptString(m.slug), typeScriptString(f.name), rt.playerFirst ? "playerId, " : "",
                         f.arguments ? "input" : "undefined");
                out.line("  }}");
            } catch (const error& e) {
                throw e.wrap("function " + f.name);
            }
            out.line("}}");
            renderTypeScriptTypes(out, cls, m.types);
        } catch (const error& e) {
            throw e.wrap("module " + m.slug);
        }
    }
}

}  // namespace

std::string typeScriptString(std::string_view text) {
    std::string quoted = literal(text);
    std::string inner = quoted.substr(1, quoted.size() - 2);
    inner = replaceAll(inner, "\\\"", "\"");
    inner = replaceAll(inner, "'", "\\'");
    return "'" + inner + "'";
}

std::string typeScriptType(const contract::contract& types, const typeSchema& s, const std::string& prefix) {
    shape sh = namedShapeOf(types, s);
    std::string text;
    switch (sh.kind) {
        case shapeKind::sdk: text = "sdk." + sh.name; break;
        case shapeKind::enumeration:
        case shapeKind::record:
        case shapeKind::alias: text = prefix + sh.name; break;
        case shapeKind::dateTime:
        case shapeKind::string: text = "string"; break;
        case shapeKind::boolean: text = "boolean"; break;
        case shapeKind::integer:
        case shapeKind::number: text = "number"; break;
        case shapeKind::array: {
            std::string item = typeScriptType(types, sh.element(), prefix);
            text = sh.element().nullable ? "(" + item + ")[]" : item + "[]";
            break;
        }
        case shapeKind::json: return "unknown";
        case shapeKind::map: text = "Record<string, " + typeScriptType(types, sh.element(), prefix) + ">"; break;
    }
    if (sh.nullable) text += " | null";
    return text;
}

void typeScriptDeclaration(const contract::contract& types, lines& out, const std::string& name) {
    const typeSchema& s = types.at(name);
    try {
        switch (declarationOf(s)) {
            case declarationKind::record:
                out.line("  export interface {} {{", name);
                for (const recordField& f : recordFields(types, s)) {
                    try {
                        out.line("    {}{}: {};", f.name, f.required ? "" : "?", typeScriptType(types, *f.schema, ""));
                    } catch (const error& e) {
                        throw e.wrap("property " + f.name);
                    }
                }
                out.line("  }}");
                break;
            case declarationKind::enumeration: {
                std::string values;
                for (const std::string& v : s.enumValues) values += (values.empty() ? "" : " | ") + typeScriptString(v);
                out.line("  export type {} = {};", name, values);
                break;
            }
            case declarationKind::alias: out.line("  export type {} = {};", name, typeScriptType(types, s, "")); break;
        }
    } catch (const error& e) {
        throw e.wrap("type " + name);
    }
}

void renderTypeScriptTypes(lines& out, const std::string& moduleClass, const contract::contract& types) {
    if (types.empty()) return;
    out.blank();
    out.line("export namespace {} {{", moduleClass);
    bool first = true;
    for (const auto& [name, s] : types) {
        if (!first) out.blank();
        first = false;
        typeScriptDeclaration(types, out, name);
    }
    out.line("}}");
}

std::string renderTypeScript(const clientRelease& r) {
    lines out;
    out.line("// {}", clientMarker);
    out.line("// {}", r.summary());
    out.blank();
    out.line("import * as {} from '@ostrel/sdk';", "sdk");
    out.blank();
    out.line("export class {} {{", "Ostrel");
    out.line("  readonly session: {}.Session;", "sdk");
    for (const clientModule& m : r.modules) out.line("  readonly {}: {};", camelName(m.slug), pascalName(m.slug));
    out.blank();
    out.line("  constructor(session: {}.Session) {{", "sdk");
    out.line("    this.session = session;");
    for (const clientModule& m : r.modules) out.line("    this.{} = new {}(session);", camelName(m.slug), pascalName(m.slug));
    out.line("  }}");
    out.blank();
    out.line("  static async signInDevice(key: string, deviceId: string, options?: {}.Options): Promise<{}> {{", "sdk",
             "Ostrel");
    std::string options = r.address.empty() ? "options" : fmt::format("{{ address: {}, ...options }}", typeScriptString(r.address));
    out.line("    return new {}(await {}.Session.signInDevice(key, deviceId, {}));", "Ostrel", "sdk", options);
    out.line("  }}");
    out.line("}}");
    renderModules(out, r, {"session", "Session", false});
    return out.text;
}

std::string renderServerTypeScript(const clientRelease& r) {
    lines out;
    out.line("// {}", serverMarker);
    out.line("// {}", r.summary());
    out.blank();
    out.line("import * as {} from '@ostrel/server';", "sdk");
    out.blank();
    out.line("export class {} extends {}.Server {{", "OstrelServer", "sdk");
    for (const clientModule& m : r.modules) out.line("  readonly {}: {};", camelName(m.slug), pascalName(m.slug));
    out.blank();
    out.line("  constructor(options: {}.Options) {{", "sdk");
    if (r.address.empty())
        out.line("    super(options);");
    else
        out.line("    super({{ address: {}, ...options }});", typeScriptString(r.address));
    for (const clientModule& m : r.modules) out.line("    this.{} = new {}(this);", camelName(m.slug), pascalName(m.slug));
    out.line("  }}");
    out.line("}}");
    renderModules(out, r, {"server", "Server", true});
    return out.text;
}

}  // namespace ostrel::clients
