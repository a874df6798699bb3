/*
 * Turns a module's type schemas into the shapes that renderers print. resolve follows chains of
 * aliases under "#/types/" to the schema they end at. classify then sorts one schema into a
 * shapeKind: by its $ref when it has one, otherwise by its type and format. shapeOf resolves
 * before classifying, while namedShapeOf classifies the schema as written, so an alias reference
 * can come back as alias. walkPrinted feeds every record field, function argument and result, and
 * their array and map elements, through shapeOf to a visitor; the contract is only read.
 */
#include "clients/shape.h"

#include <algorithm>
#include <set>

#include "base/failure.h"
#include "contract/schema.h"

namespace ostrel::clients {

namespace {

constexpr std::string_view typesPrefix = "#/types/";

// substr clamps to the string's length, so a string shorter than the prefix compares unequal
// instead of throwing.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string typeName(std::string_view ref) {
    // Only local type references lose the prefix; any other reference comes back whole.
    if (startsWith(ref, typesPrefix)) ref.remove_prefix(typesPrefix.size());
    return std::string(ref);
}

// A release's contracts passed the contract check when their modules were built, so an alias never
// reaches itself there; one that does ends in an error naming the alias the use started from.
typeSchema resolveAt(const contract::contract& types, const typeSchema& s, std::vector<std::string>& chain) {
    // Only references into "#/types/" that resolve to an alias are followed; a non-local
    // reference, an unknown name, a record or an enum is returned unchanged.
    if (!startsWith(s.ref, typesPrefix)) return s;
    const typeSchema* t = types.resolve(s.ref);
    if (!t || t->structure() || !t->enumValues.empty()) return s;
    std::string name = typeName(s.ref);
    // chain holds every alias name followed so far in this use, and its front is the alias the use
    // started from.
    if (std::find(chain.begin(), chain.end(), name) != chain.end())
        throw errorf("type {}: recursive types are not supported", chain.front());
    chain.push_back(name);
    typeSchema out = resolveAt(types, *t, chain);
    // Nullability accumulates along the chain: a nullable use of an alias of string yields a
    // nullable string, and so does a non-nullable use of a nullable alias.
    out.nullable = out.nullable || s.nullable;
    return out;
}

// A $ref decides the kind before type is looked at, so a schema carrying both is treated as a
// reference.
shape classify(const contract::contract& types, typeSchema s, bool keepAliases) {
    shape out;
    out.nullable = s.nullable;
    if (!s.ref.empty()) {
        out.name = typeName(s.ref);
        out.kind = shapeKind::record;
        // The SDK references are compared by exact text and replace the name with the SDK type.
        for (const auto& r : contract::sdkReferences)
            if (s.ref == r.ref) {
                out.kind = shapeKind::sdk;
                out.name = std::string(r.type);
            }
        // A local reference that does not resolve stays a record. Under shapeOf, resolve has
        // already replaced aliases, so the alias case arises only for namedShapeOf.
        if (out.kind == shapeKind::record && startsWith(s.ref, typesPrefix))
            if (const typeSchema* t = types.resolve(s.ref)) {
                declarationKind d = declarationOf(*t);
                if (d == declarationKind::enumeration) out.kind = shapeKind::enumeration;
                if (d == declarationKind::alias && keepAliases) out.kind = shapeKind::alias;
            }
    } else if (s.type == "string") {
        // The date-time format is the only format that changes a string's kind.
        out.kind = s.format == "date-time" ? shapeKind::dateTime : shapeKind::string;
    } else if (s.type == "boolean") {
        out.kind = shapeKind::boolean;
    } else if (s.type == "integer") {
        out.kind = shapeKind::integer;
    } else if (s.type == "number") {
        out.kind = shapeKind::number;
    } else if (s.type == "array") {
        // element() dereferences items for arrays, so an array without items is refused here.
        if (!s.items) throw error("an array needs items");
        out.kind = shapeKind::array;
    } else if (s.type == "json") {
        out.kind = shapeKind::json;
    } else {
        if (s.type != "object") throw errorf("type {} is not supported", quote(s.type));
        // Inline objects are accepted only as maps with additionalProperties; a record must be
        // named and referenced.
        if (!s.additionalProperties) throw error("an object is a named entry of types, point at it with $ref");
        out.kind = shapeKind::map;
    }
    out.schema = std::move(s);
    return out;
}

}  // namespace

// Meant for array and map shapes only: an array returns its items, and every other kind returns
// additionalProperties.
const typeSchema& shape::element() const { return kind == shapeKind::array ? *schema.items : *schema.additionalProperties; }

typeSchema resolve(const contract::contract& types, const typeSchema& s) {
    // Each top-level resolve starts with an empty chain, so reusing an alias in separate uses is
    // not mistaken for recursion.
    std::vector<std::string> chain;
    return resolveAt(types, s, chain);
}

shape shapeOf(const contract::contract& types, const typeSchema& s) {
    return classify(types, resolve(types, s), false);
}

shape namedShapeOf(const contract::contract& types, const typeSchema& s) { return classify(types, s, true); }

declarationKind declarationOf(const typeSchema& s) {
    // A structure is checked first, so a schema with both structure and enum values counts as a
    // record.
    if (s.structure()) return declarationKind::record;
    if (!s.enumValues.empty()) return declarationKind::enumeration;
    return declarationKind::alias;
}

std::vector<recordField> recordFields(const contract::contract& types, const typeSchema& s) {
    std::vector<std::string> required = types.required(s);
    // The required names go into a set so that each property's lookup is logarithmic rather than a
    // scan of the list.
    std::set<std::string> requiredSet(required.begin(), required.end());
    std::vector<recordField> out;
    for (const auto& [name, schema] : types.properties(s)) out.push_back({name, schema, requiredSet.count(name) > 0});
    return out;
}

void walkPrinted(const clientModule& m, const std::function<void(const shape&)>& visit) {
    // Array and map elements are walked recursively, so an array of maps of strings visits three
    // shapes.
    std::function<void(const typeSchema&)> walk = [&](const typeSchema& s) {
        shape sh = shapeOf(m.types, s);
        visit(sh);
        if (sh.kind == shapeKind::array || sh.kind == shapeKind::map) walk(sh.element());
    };
    // Only record declarations contribute fields; enum and alias declarations are not visited
    // here.
    for (const auto& [name, t] : m.types)
        if (declarationOf(t) == declarationKind::record)
            for (const recordField& f : recordFields(m.types, t)) try {
                walk(*f.schema);
            } catch (const error& e) {
                // The error is wrapped twice, so it names the property inside its type.
                throw e.wrap("property " + f.name).wrap("type " + name);
            }
    for (const clientFunction& f : m.functions) try {
        if (f.arguments) walk(*f.arguments);
        if (f.result) walk(*f.result);
    } catch (const error& e) {
        throw e.wrap("function " + f.name);
    }
}

}  // namespace ostrel::clients
