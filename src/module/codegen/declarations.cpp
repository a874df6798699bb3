// The Go declarations made from the contract: its types, the content catalogs with typed accessors and
// the event variables. The author's code uses these names directly.
#include <fmt/format.h>

#include <algorithm>

#include "base/failure.h"
#include "contract/schema.h"
#include "module/codegen/writer.h"

namespace ostrel::module {

namespace {

// The prefix of a reference to one of the contract's own types; what follows it is the Go type
// name.
constexpr std::string_view typesPrefix = "#/types/";

}  // namespace

// Maps a schema to the Go type text and registers any import that text needs on this writer. The
// branches are tried in order, so a date-time string becomes time.Time before the plain string
// case can claim it.
std::string writer::goType(const ostrel::contract::typeSchema& s) {
    std::string t;
    // A nullable schema becomes a pointer, except for raw JSON, which holds null itself.
    bool pointer = s.nullable;
    if (ostrel::contract::isSDKReference(s.ref)) {
        for (const auto& r : ostrel::contract::sdkReferences)
            if (r.ref == s.ref) t = fmt::format("{}.{}", sdkPackageName, r.type);
        // Once per SDK reference found, so the SDK is imported only when its type is used.
        addImport(std::string(sdkPackageName), sdkPackagePath());
    } else if (!s.ref.empty()) {
        std::string_view name = s.ref;
        // "#/types/Item" gives Item; a reference without the prefix is used as it stands.
        if (name.starts_with(typesPrefix)) name.remove_prefix(typesPrefix.size());
        t = std::string(name);
    } else if (s.type == "string" && s.format == "date-time") {
        addImport("time", "time");
        t = "time.Time";
    } else if (s.type == "string") {
        t = "string";
    } else if (s.type == "boolean") {
        t = "bool";
    } else if (s.type == "integer") {
        t = "int64";
    } else if (s.type == "number") {
        t = "float64";
    } else if (s.type == "array") {
        // An array without an item schema keeps its elements as raw JSON, which needs
        // encoding/json.
        t = "[]" + (s.items ? goType(*s.items) : std::string("json.RawMessage"));
        if (!s.items) addImport("json", "encoding/json");
    } else if (s.type == "json") {
        addImport("json", "encoding/json");
        t = "json.RawMessage";
        pointer = false;
    } else if (s.type == "object" && s.additionalProperties) {
        // Only objects with additionalProperties become maps; other object shapes fall through to
        // raw JSON.
        t = "map[string]" + goType(*s.additionalProperties);
    } else {
        // A checked contract has no other shape; a raw JSON value keeps whatever it is.
        addImport("json", "encoding/json");
        t = "json.RawMessage";
        pointer = false;
    }
    return pointer ? "*" + t : t;
}

// Writes one Go declaration per contract type, then one catalog type and package variable per
// catalog, each followed by a blank line.
void writer::contract(const ostrel::contract::contract& types,
                      const std::map<std::string, ostrel::contract::declaredCatalog>& catalogs) {
    using ostrel::contract::constantName;
    using ostrel::contract::fieldName;
    for (const auto& [name, s] : types) {
        if (s.structure()) {
            line("type %s struct {", name);
            // Each allOf base becomes an embedded field, so its fields are promoted into this
            // struct.
            for (const auto& base : s.allOf) line("%s", goType(base));
            for (const auto& [prop, ps] : s.properties) {
                bool required = std::find(s.required.begin(), s.required.end(), prop) != s.required.end();
                // A property not listed as required gets omitzero, so "count" is tagged
                // "count,omitzero" and left out of the JSON when zero.
                line("%s %s `json:%q`", fieldName(prop), goType(ps), required ? prop : prop + ",omitzero");
            }
            line("}");
        } else if (!s.enumValues.empty()) {
            line("type %s string", name);
            line("");
            line("const (");
            // Constants are named type plus value: an enum Color with value red gives Color plus
            // constantName("red").
            for (const auto& v : s.enumValues) line("%s%s %s = %q", name, constantName(v), name, v);
            line(")");
        } else {
            std::string underlying = goType(s);
            line("type %s %s", name, underlying);
            // Only these two underlying types get forwarding methods; the others encode the same
            // without them.
            if (underlying == "time.Time" || underlying == "json.RawMessage") {
                // A defined type has none of the methods of the type it is made from: these give it back the
                // JSON form of that type.
                line("");
                line("func (v %s) MarshalJSON() ([]byte, error) {", name);
                line("return %s(v).MarshalJSON()", underlying);
                line("}");
                line("");
                line("func (v *%s) UnmarshalJSON(data []byte) error {", name);
                line("return (*%s)(v).UnmarshalJSON(data)", underlying);
                line("}");
            }
        }
        line("");
    }

    // Every catalog declaration below names the SDK's Content and Catalog.
    if (!catalogs.empty()) addImport(std::string(sdkPackageName), sdkPackagePath());
    for (const auto& [n, c] : catalogs) {
        const std::string& r = c.row;
        line("type %sCatalog struct {", n);
        line("content ostrel.Content[%s]", r);
        line("}");
        line("");
        line("var %s = %sCatalog{", n, n);
        line("content: ostrel.Catalog[%s](%q),", r, n);
        line("}");
        line("");
        // A single-row catalog gets only Get with no key; All and the other accessors are not
        // written for it.
        if (c.single) {
            line("func (c %sCatalog) Get() %s {", n, r);
            line("return c.content.Single()");
            line("}");
            line("");
            continue;
        }
        line("func (c %sCatalog) All() []%s {", n, r);
        line("return c.content.All()");
        line("}");
        line("");
        // Each optional accessor is written only when the catalog declares what it needs: a key
        // for Get, a window for Active, exclusive for Current.
        if (!c.key.empty()) {
            line("func (c %sCatalog) Get(key string) (%s, bool) {", n, r);
            line("return c.content.Get(key)");
            line("}");
            line("");
        }
        if (!c.window.empty()) {
            line("func (c %sCatalog) Active() []%s {", n, r);
            line("return c.content.Active()");
            line("}");
            line("");
        }
        if (c.exclusive) {
            line("func (c %sCatalog) Current() (%s, bool) {", n, r);
            line("return c.content.Current()");
            line("}");
            line("");
        }
        if (c.indexes.empty()) continue;
        std::map<std::string, const ostrel::contract::typeSchema*> props;
        // An unresolvable row leaves the property map empty, so every index then takes the string
        // fallback.
        if (const auto* row = types.resolve(r)) props = types.properties(*row);
        for (const auto& index : c.indexes) {
            auto it = props.find(index);
            // checkContent made sure every index is a property of the row.
            std::string valueType = it != props.end() ? goType(*it->second) : "string";
            // An index "level" of type integer gives ByLevel(value int64), passing the index name
            // through to the SDK.
            line("func (c %sCatalog) By%s(value %s) []%s {", n, fieldName(index), valueType, r);
            line("return c.content.By(%q, value)", index);
            line("}");
            line("");
        }
    }
}

void declaredNames::declare(const std::string& goName, const std::string& what) {
    // The first declaration of a Go name wins; a second one fails, naming both sources and the
    // package.
    auto [at, fresh] = declared_.emplace(goName, what);
    if (!fresh)
        throw errorf("{} and {} are both {} in Go, and {} cannot declare both", at->second, what, goName, package_);
}

// Records every top-level Go name the declarations above produce, so that clashes are reported
// before any Go is written. Field names are checked per struct, in a map of their own, since
// fields of different types cannot clash.
void declaredNames::contract(const ostrel::contract::contract& types,
                             const std::map<std::string, ostrel::contract::declaredCatalog>& catalogs,
                             const std::map<std::string, std::string>& events) {
    using ostrel::contract::constantName;
    using ostrel::contract::fieldName;
    for (const auto& [type, s] : types) {
        declare(type, "the type " + type);
        if (s.structure()) {
            std::map<std::string, std::string> fields;
            auto field = [&](const std::string& goName, const std::string& what) {
                auto [at, fresh] = fields.emplace(goName, what);
                if (!fresh)
                    throw errorf("{} and {} are both {} in Go, and the type {} cannot declare both", at->second, what,
                                 goName, type);
            };
            for (const auto& base : s.allOf)
                if (base.ref.starts_with(typesPrefix)) field(base.ref.substr(typesPrefix.size()), "the base " + base.ref.substr(typesPrefix.size()));
            for (const auto& [prop, ps] : s.properties) {
                std::string goName = fieldName(prop);
                // Checked before the clash test, so a property whose Go name is unexported fails
                // with this message even when its name is also duplicated.
                if (!ostrel::contract::isExported(goName))
                    throw errorf(
                        "the property {} of {} is the field {} in Go, which is not exported (its first letter has no "
                        "upper case), and JSON would leave it out",
                        quote(prop), type, goName);
                field(goName, "the property " + quote(prop));
            }
        } else {
            for (const auto& v : s.enumValues)
                declare(type + constantName(v), fmt::format("the value {} of {}", quote(v), type));
        }
    }
    for (const auto& [name, c] : catalogs) {
        declare(name, "the catalog " + name);
        // Each catalog takes two names: its variable and its type with the Catalog suffix, both
        // written by writer::contract.
        declare(name + "Catalog", "the type of the catalog " + name);
    }
    for (const auto& [name, type] : events) declare(name, "the event " + name);
}

void writer::events(const std::map<std::string, std::string>& events) {
    // Without events nothing is written, and the SDK is not imported for them.
    if (events.empty()) return;
    addImport(std::string(sdkPackageName), sdkPackagePath());
    for (const auto& [name, type] : events) {
        line("var %s = ostrel.Event[%s](%q)", name, type, name);
        line("");
    }
}

}  // namespace ostrel::module
