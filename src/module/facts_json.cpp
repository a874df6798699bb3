/*
 * Turns the Go front end's JSON answers into the facts records. get and getEach do all member
 * reading: a member that is missing, or null for get, leaves its field at the default, and getEach
 * builds a vector through a per-item reader. readType, readObject and readFileFacts build on them.
 * fileSyntaxFromJSON reads a parse answer and packageFactsFromJSON reads a check answer. An
 * unknown type kind throws, and so does a member of the wrong JSON type, through nlohmann's
 * get_to.
 */
#include "module/facts_json.h"

#include "base/failure.h"

namespace ostrel::module {
namespace {

using nlohmann::json;

// A missing or null member leaves into untouched, so the field keeps its default. A present member
// of another JSON type makes get_to throw.
template <typename T>
void get(const json& j, const char* name, T& into) {
    auto it = j.find(name);
    if (it != j.end() && !it->is_null()) it->get_to(into);
}

// Appends to into and does not clear it. A missing member, or one that is not an array, adds
// nothing.
template <typename T, typename F>
void getEach(const json& j, const char* name, std::vector<T>& into, F read) {
    auto it = j.find(name);
    if (it == j.end() || !it->is_array()) return;
    into.reserve(it->size());
    for (const auto& item : *it) into.push_back(read(item));
}

position readPosition(const json& j) {
    position p;
    get(j, "file", p.file);
    get(j, "line", p.line);
    get(j, "column", p.column);
    get(j, "offset", p.offset);
    return p;
}

// A missing member gives a default position: empty file, and line, column and offset all 0.
position positionMember(const json& j, const char* name) {
    auto it = j.find(name);
    return it == j.end() ? position{} : readPosition(*it);
}

comment readComment(const json& j) {
    return comment{positionMember(j, "pos"), j.value("text", std::string())};
}

// Takes every element of j in order. Callers pass it only arrays: through getEach, or after an
// is_array check.
commentGroup readGroup(const json& j) {
    commentGroup g;
    for (const auto& c : j) g.push_back(readComment(c));
    return g;
}

importSpec readImport(const json& j) {
    return importSpec{j.value("name", std::string()), j.value("path", std::string()), positionMember(j, "pos")};
}

// A linear search of the fourteen names. A missing "of" reads as an empty string, which matches
// none, so the whole answer fails instead of defaulting to basic.
goType::kind readKind(const std::string& of) {
    using k = goType::kind;
    static const std::pair<const char*, k> kinds[] = {
        {"basic", k::basic},         {"named", k::named},         {"alias", k::alias},
        {"pointer", k::pointer},     {"slice", k::slice},         {"array", k::array},
        {"map", k::map},             {"chan", k::chan},           {"structure", k::structure},
        {"signature", k::signature}, {"interface", k::interface}, {"typeParam", k::typeParam},
        {"tuple", k::tuple},         {"union", k::union_},
    };
    for (const auto& [name, kind] : kinds)
        if (of == name) return kind;
    throw errorf("unknown kind of type {}", quote(of));
}

// Every member is optional except "of". For example, {"of":"slice","elem":3} gives kind slice and
// elem 3, and every other id stays -1.
goType readType(const json& j) {
    goType t;
    t.of = readKind(j.value("of", std::string()));
    get(j, "name", t.name);
    get(j, "basicClass", t.basicClass);
    get(j, "pkgPath", t.pkgPath);
    get(j, "pkgName", t.pkgName);
    get(j, "typeArgs", t.typeArgs);
    get(j, "origin", t.origin);
    get(j, "underlying", t.underlying);
    get(j, "aliased", t.aliased);
    get(j, "actual", t.actual);
    get(j, "elem", t.elem);
    get(j, "key", t.key);
    get(j, "length", t.length);
    get(j, "dir", t.dir);
    getEach(j, "fields", t.fields, [](const json& f) {
        goType::field out;
        get(f, "name", out.name);
        get(f, "type", out.type);
        get(f, "embedded", out.embedded);
        get(f, "tag", out.tag);
        return out;
    });
    get(j, "params", t.params);
    get(j, "paramNames", t.paramNames);
    get(j, "results", t.results);
    get(j, "variadic", t.variadic);
    getEach(j, "methods", t.methods, [](const json& m) {
        // A method without a type member gets -1, which stands for no type.
        return goType::method{m.value("name", std::string()), m.value("type", -1)};
    });
    get(j, "embeddeds", t.embeddeds);
    get(j, "text", t.text);
    get(j, "tilde", t.tilde);
    return t;
}

goObject readObject(const json& j) {
    goObject o;
    get(j, "kind", o.kind);
    get(j, "pkgPath", o.pkgPath);
    get(j, "name", o.name);
    get(j, "type", o.type);
    get(j, "alias", o.alias);
    get(j, "recv", o.recv);
    return o;
}

fileFacts readFileFacts(const json& j) {
    fileFacts f;
    get(j, "name", f.name);
    getEach(j, "methods", f.methods, [](const json& m) {
        methodDecl d;
        get(m, "name", d.name);
        d.pos = positionMember(m, "pos");
        get(m, "recv", d.recv);
        // The doc group is read only when it is an array, so any other value leaves it empty.
        if (auto it = m.find("doc"); it != m.end() && it->is_array()) d.doc = readGroup(*it);
        get(m, "signature", d.signature);
        return d;
    });
    getEach(j, "vars", f.vars, [](const json& v) {
        varInit out;
        get(v, "isCall", out.isCall);
        out.pos = positionMember(v, "pos");
        get(v, "text", out.text);
        // callee stays empty unless the member is an object, so null and absent both mean no
        // called object.
        if (auto it = v.find("callee"); it != v.end() && it->is_object()) out.callee = readObject(*it);
        getEach(v, "args", out.args, [](const json& a) {
            return argument{a.value("isString", false), a.value("value", std::string())};
        });
        return out;
    });
    getEach(j, "walk", f.walk, [](const json& w) {
        walkEvent e;
        get(w, "kind", e.kind);
        e.pos = positionMember(w, "pos");
        // Unlike callee, object is read whenever the member exists. A missing one leaves a default
        // goObject with an empty kind.
        if (auto it = w.find("object"); it != w.end()) e.object = readObject(*it);
        return e;
    });
    return f;
}

}  // namespace

// Each array element becomes one fileSyntax, in order. A non-array gives an empty result instead
// of an error.
std::vector<fileSyntax> fileSyntaxFromJSON(const json& files) {
    std::vector<fileSyntax> out;
    if (!files.is_array()) return out;
    for (const auto& j : files) {
        fileSyntax f;
        get(j, "name", f.name);
        get(j, "packageName", f.packageName);
        getEach(j, "imports", f.imports, readImport);
        getEach(j, "comments", f.comments, readGroup);
        getEach(j, "structs", f.structs, [](const json& s) {
            structDecl d;
            get(s, "typeName", d.typeName);
            d.pos = positionMember(s, "pos");
            get(s, "local", d.local);
            get(s, "generic", d.generic);
            getEach(s, "embedded", d.embedded, [](const json& e) {
                return structDecl::selector{e.value("x", std::string()), e.value("sel", std::string())};
            });
            return d;
        });
        out.push_back(std::move(f));
    }
    return out;
}

packageFacts packageFactsFromJSON(const json& j) {
    packageFacts p;
    get(j, "path", p.path);
    get(j, "name", p.name);
    // getEach keeps the array's order. That order matters because a type's index in p.types is the
    // id that every other type and object refers to.
    getEach(j, "types", p.types, readType);
    getEach(j, "scope", p.scope, [](const json& e) {
        scopeEntry s;
        get(e, "name", s.name);
        // A scope entry without an object keeps a default goObject, whose type is -1.
        if (auto it = e.find("object"); it != e.end()) s.object = readObject(*it);
        return s;
    });
    getEach(j, "imports", p.imports, readImport);
    getEach(j, "files", p.files, readFileFacts);
    get(j, "errorType", p.errorType);
    return p;
}

}  // namespace ostrel::module
