/*
 * Writes the TypeScript client files. renderTypeScript builds a root class Ostrel holding an
 * sdk.Session, and renderServerTypeScript builds OstrelServer extending sdk.Server. Both then call
 * renderModules, which emits one class per module whose methods forward to the runtime's query or
 * mutation, followed by a namespace of the module's types. Names are checked before any text is
 * written: checkRootNames covers the root class and its members, and checkModuleNames covers each
 * module's methods and the Record clash. typeScriptType maps shapes from namedShapeOf to type
 * text, so aliases print under their declared names.
 */
#include "clients/typescript.h"

#include "base/failure.h"
#include "clients/shape.h"

namespace ostrel::clients {

namespace {

// Chooses between the session and server variants of the module classes; each renderer passes one
// as a literal.
struct runtime {
    std::string_view member;    // the private member that holds the session or the server
    std::string_view type;      // its runtime type
    bool playerFirst;           // server methods name the player first
};

// Names the language in name scopes and in error messages.
constexpr std::string_view language = "TypeScript";

// Whether a declaration of the module's namespace prints a map, whose type is the global Record.
bool printsMap(const contract::contract& types, const typeSchema& s) {
    // namedShapeOf stops at any reference, so only maps written in place count; a referenced alias
    // is checked as its own declaration. An array of arrays of maps recurses twice and returns
    // true.
    shape sh = namedShapeOf(types, s);
    if (sh.kind == shapeKind::map) return true;
    return sh.kind == shapeKind::array && printsMap(types, sh.element());
}

// Enum declarations print only string literals, so they never print a map.
bool namespacePrintsMap(const contract::contract& types) {
    for (const auto& [name, s] : types) {
        switch (declarationOf(s)) {
            case declarationKind::record:
                for (const recordField& f : recordFields(types, s))
                    if (printsMap(types, *f.schema)) return true;
                break;
            case declarationKind::alias:
                if (printsMap(types, s)) return true;
                break;
            case declarationKind::enumeration: break;
        }
    }
    return false;
}

// The names a file declares at its top and in its root class: one class and one member per module,
// beside the root class, its constructor and the globals the file's types use.
void checkRootNames(const clientRelease& r, std::string_view rootClass, const std::vector<std::string>& inherited = {}) {
    // The fixed names are reserved first. Each module then claims its class name among the
    // top-level names and its member name among the root class members.
    nameScope classes{std::string(language)};
    classes.reserve(std::string(rootClass), "the client class");
    classes.reserve("Promise", "TypeScript's Promise");
    classes.reserve("Record", "TypeScript's Record");
    nameScope members{std::string(language)};
    members.reserve("constructor", "the constructor of " + std::string(rootClass));
    // The server passes query and mutation, so a module whose camel name matches one of them is
    // caught here.
    for (const std::string& name : inherited) members.reserve(name, "the method " + name + " of sdk.Server");
    for (const clientModule& m : r.modules) {
        classes.claim(pascalName(m.slug), "module " + m.slug);
        members.claim(camelName(m.slug), "module " + m.slug);
    }
}

// The methods of a module class and the types of its namespace.
void checkModuleNames(const clientModule& m) {
    // Method names are the camel form of function names, checked against each other and the
    // constructor.
    nameScope methods{std::string(language)};
    methods.reserve("constructor", "the class constructor");
    for (const clientFunction& f : m.functions) methods.claim(camelName(f.name), "function " + f.name);
    // A type named Record hides the global one from the maps declared beside it.
    if (m.types.count("Record") && namespacePrintsMap(m.types))
        throw errorf("type Record and TypeScript's Record of the maps in its namespace are both Record in {}", language);
}

// The module classes and namespaces, the same in both files apart from the runtime they hold.
void renderModules(lines& out, const clientRelease& r, const runtime& rt) {
    for (const clientModule& m : r.modules) {
        // Every error inside a module is wrapped with its slug, and errors in a function also
        // carry the function name.
        try {
            checkModuleNames(m);
            std::string cls = pascalName(m.slug);
            // Signatures sit outside the namespace, so their types need the class prefix: for a
            // class Shop, a type Item prints as Shop.Item.
            std::string prefix = cls + ".";
            out.blank();
            out.line("export class {} {{", cls);
            // The runtime is held in a private # field, so it does not appear among the module's
            // public methods.
            out.line("  readonly #{}: {}.{};", rt.member, "sdk", rt.type);
            out.blank();
            out.line("  constructor({}: {}.{}) {{", rt.member, "sdk", rt.type);
            out.line("    this.#{} = {};", rt.member, rt.member);
            out.line("  }}");
            for (const clientFunction& f : m.functions) try {
                std::string params;
                if (rt.playerFirst) params = "playerId: string";
                // add joins parameters with commas whether or not playerId came first.
                auto add = [&](const std::string& p) { params += (params.empty() ? "" : ", ") + p; };
                if (f.arguments) add("input: " + typeScriptType(m.types, *f.arguments, prefix));
                // options is always the last, optional parameter, typed by whether the function is
                // a mutation.
                add(fmt::format("options?: {}.{}", "sdk", f.mutation ? "MutationOptions" : "QueryOptions"));
                // A function without a result returns Promise<void>.
                std::string resultType = f.result ? typeScriptType(m.types, *f.result, prefix) : "void";
                out.blank();
                out.line("  {}({}): Promise<{}> {{", camelName(f.name), params, resultType);
                // Each method forwards the module slug and function name as string literals, and
                // passes undefined when there is no input. A server query list in module shop
                // prints this.#server.query('shop', 'list', playerId, input, options).
                out.line("    return this.#{}.{}({}, {}, {}{}, options);", rt.member, f.mutation ? "mutation" : "query",
                         typeScriptString(m.slug), typeScriptString(f.name), rt.playerFirst ? "playerId, " : "",
                         f.arguments ? "input" : "undefined");
                out.line("  }}");
            } catch (const error& e) {
                throw e.wrap("function " + f.name);
            }
            out.line("}}");
            // The namespace shares the class's name, which TypeScript merges into one, so
            // Shop.Item resolves beside the class Shop.
            renderTypeScriptTypes(out, cls, m.types);
        } catch (const error& e) {
            throw e.wrap("module " + m.slug);
        }
    }
}

}  // namespace

std::string typeScriptString(std::string_view text) { return typeScriptLiteral(text); }

// namedShapeOf keeps every reference by name, so aliases print under their declared names rather
// than their resolved types.
std::string typeScriptType(const contract::contract& types, const typeSchema& s, const std::string& prefix) {
    shape sh = namedShapeOf(types, s);
    std::string text;
    switch (sh.kind) {
        case shapeKind::sdk: text = "sdk." + sh.name; break;
        case shapeKind::enumeration:
        case shapeKind::record:
        case shapeKind::alias: text = prefix + sh.name; break;
        case shapeKind::dateTime:
        // date-time values print as plain string, and integer and number both print as number.
        case shapeKind::string: text = "string"; break;
        case shapeKind::boolean: text = "boolean"; break;
        case shapeKind::integer:
        case shapeKind::number: text = "number"; break;
        case shapeKind::array: {
            std::string item = typeScriptType(types, sh.element(), prefix);
            // Brackets bind tighter than the union, so nullable string items print as (string |
            // null)[] and not string | null[].
            text = sh.element().nullable ? "(" + item + ")[]" : item + "[]";
            break;
        }
        // unknown already includes null, so this case returns early without the null suffix.
        case shapeKind::json: return "unknown";
        case shapeKind::map: text = "Record<string, " + typeScriptType(types, sh.element(), prefix) + ">"; break;
    }
    // A nullable shape gets the null union last, after any array or Record text.
    if (sh.nullable) text += " | null";
    return text;
}

void typeScriptDeclaration(const contract::contract& types, lines& out, const std::string& name) {
    // at requires that the name is declared. Inside the namespace, types print without a prefix.
    const typeSchema& s = types.at(name);
    try {
        switch (declarationOf(s)) {
            case declarationKind::record:
                out.line("  export interface {} {{", name);
                for (const recordField& f : recordFields(types, s)) {
                    try {
                        // Fields missing from the merged required lists print as optional with a
                        // question mark.
                        out.line("    {}{}: {};", f.name, f.required ? "" : "?", typeScriptType(types, *f.schema, ""));
                    } catch (const error& e) {
                        throw e.wrap("property " + f.name);
                    }
                }
                out.line("  }}");
                break;
            case declarationKind::enumeration: {
                std::string values;
                // An enum becomes a union of literals: values a and b print as 'a' | 'b'.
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
    // A module without types gets no namespace at all.
    if (types.empty()) return;
    out.blank();
    out.line("export namespace {} {{", moduleClass);
    bool first = true;
    for (const auto& [name, s] : types) {
        // Declarations are separated by a blank line, with none before the first.
        if (!first) out.blank();
        first = false;
        typeScriptDeclaration(types, out, name);
    }
    out.line("}}");
}

std::string renderTypeScript(const clientRelease& r) {
    // Names are checked before any output, so a clash produces an error and no text.
    checkRootNames(r, "Ostrel");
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
    // A release address is written in before the spread, so an address in the caller's options
    // still wins.
    std::string options = r.address.empty() ? "options" : fmt::format("{{ address: {}, ...options }}", typeScriptString(r.address));
    out.line("    return new {}(await {}.Session.signInDevice(key, deviceId, {}));", "Ostrel", "sdk", options);
    out.line("  }}");
    out.line("}}");
    // Game modules hold the session and take no playerId.
    renderModules(out, r, {"session", "Session", false});
    return out.text;
}

std::string renderServerTypeScript(const clientRelease& r) {
    // The server class extends the runtime's Server, whose methods a module member would override.
    checkRootNames(r, "OstrelServer", {"query", "mutation"});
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
    // As in the game client, a release address is only a default that the caller's options
    // override.
    if (r.address.empty())
        out.line("    super(options);");
    else
        out.line("    super({{ address: {}, ...options }});", typeScriptString(r.address));
    // The server class is itself an sdk.Server, so each module receives this.
    for (const clientModule& m : r.modules) out.line("    this.{} = new {}(this);", camelName(m.slug), pascalName(m.slug));
    out.line("  }}");
    out.line("}}");
    // Server module methods take playerId first.
    renderModules(out, r, {"server", "Server", true});
    return out.text;
}

}  // namespace ostrel::clients
