/*
 * Converts the contract records to JSON values and back. On the writing side, each toJSON overload
 * fills a recordWriter in the record's field order and leaves out empty optional members; nested
 * records recurse through the matching overload, and std::map members go in through add in
 * ascending key order. On the reading side, each JSON object is wrapped in a fields reader, its
 * members are read one by one into a fresh record, and finish is called last. The strict flag is
 * passed down to every nested reader, except that source and sample always read strictly and the
 * lock always leniently. parseFirst cuts a document down to its first value before parsing it.
 */
#include "contract/records.h"

#include <fmt/format.h>

#include <cctype>

#include "base/failure.h"

namespace ostrel::contract {

using json::value;

// Only ref is set and every other field keeps its default, so toJSON writes just the "$ref"
// member. For example, typeReference("order") holds ref "#/types/order".
typeSchema typeReference(std::string_view typeName) {
    typeSchema s;
    s.ref = "#/types/" + std::string(typeName);
    return s;
}

// ---- writing ----

namespace {

// Appends a member whose key the object does not have yet (the keys of a std::map): value::set would look
// through every member for each one added, which grows with the square of a module's functions.
void add(value& object, std::string key, value v) {
    object.members().push_back(json::member{std::move(key), std::move(v), {}});
}

// Builds a record's object field by field; the "opt" forms leave out empty values.
class recordWriter {
public:
    // Each method sets one member on out, and every toJSON below moves out when it is done, so one
    // writer builds exactly one record.
    value out = value::object();

    // Writes the member even when the string is empty, for fields a record always carries, such as
    // an adminSection's title.
    void str(const char* key, const std::string& s) { out.set(key, value::string(s)); }
    void optStr(const char* key, const std::string& s) {
        if (!s.empty()) str(key, s);
    }
    // Only true is written. A false flag is left out and reads back as false, because each
    // record's flag fields start false.
    void optBool(const char* key, bool b) {
        if (b) out.set(key, value::boolean(true));
    }
    // Always writes an array, [] when the list is empty; optStrings is the form that skips it.
    void strings(const char* key, const std::vector<std::string>& list) {
        value a = value::array();
        for (const auto& s : list) a.push(value::string(s));
        out.set(key, std::move(a));
    }
    void optStrings(const char* key, const std::vector<std::string>& list) {
        if (!list.empty()) strings(key, list);
    }
    // The keys come from a std::map, so they are unique and already ascending, which lets add
    // append without a lookup.
    void stringMap(const char* key, const std::map<std::string, std::string>& m) {
        value o = value::map();
        for (const auto& [k, v] : m) add(o, k, value::string(v));
        out.set(key, std::move(o));
    }
    void optStringMap(const char* key, const std::map<std::string, std::string>& m) {
        if (!m.empty()) stringMap(key, m);
    }
    // Leaves the member out for an empty map. map below writes {} instead, which the manifest uses
    // for functions.
    template <typename T>
    void optMap(const char* key, const std::map<std::string, T>& m) {
        if (!m.empty()) map(key, m);
    }
    template <typename T>
    void map(const char* key, const std::map<std::string, T>& m) {
        value o = value::map();
        for (const auto& [k, v] : m) add(o, k, toJSON(v));
        out.set(key, std::move(o));
    }
    // Items keep vector order, and each goes through the toJSON overload for T.
    template <typename T>
    void optList(const char* key, const std::vector<T>& list) {
        if (list.empty()) return;
        value a = value::array();
        for (const auto& item : list) a.push(toJSON(item));
        out.set(key, std::move(a));
    }
    // An absent optional is left out. A present one is always written, so an adminCard with every
    // field empty still appears as {}.
    template <typename T>
    void optRecord(const char* key, const std::optional<T>& r) {
        if (r) out.set(key, toJSON(*r));
    }
    // The stored value goes in as it was read, so a default that was written as null comes out
    // again as "default": null.
    void raw(const char* key, const std::optional<value>& v) {
        if (v) out.set(key, *v);
    }
};

}  // namespace

// Members follow the field order of typeSchema. items, additionalProperties and the allOf entries
// recurse through this same function, and a schema made by typeReference writes only "$ref".
json::value toJSON(const typeSchema& s) {
    recordWriter w;
    w.optStr("type", s.type);
    w.optStr("format", s.format);
    w.optMap("properties", s.properties);
    w.optStrings("required", s.required);
    if (s.items) w.out.set("items", toJSON(*s.items));
    if (s.additionalProperties) w.out.set("additionalProperties", toJSON(*s.additionalProperties));
    w.optStrings("enum", s.enumValues);
    w.optStr("$ref", s.ref);
    w.optList("allOf", s.allOf);
    w.optBool("nullable", s.nullable);
    w.optStr("title", s.title);
    w.optStr("description", s.description);
    return std::move(w.out);
}

// Type names become keys in ascending order; an empty contract gives {}, which source and manifest
// avoid by skipping types when it is empty.
json::value toJSON(const contract& c) {
    value o = value::map();
    for (const auto& [name, s] : c) add(o, name, toJSON(s));
    return o;
}

// Same member order as catalog below, but row here is a type name written as a plain string and
// left out when empty.
json::value toJSON(const declaredCatalog& c) {
    recordWriter w;
    w.optStr("row", c.row);
    w.optStr("key", c.key);
    w.optStrings("indexes", c.indexes);
    w.optStr("window", c.window);
    w.optBool("exclusive", c.exclusive);
    w.optStr("period", c.period);
    w.optBool("single", c.single);
    w.raw("default", c.defaultValue);
    return std::move(w.out);
}

// Both members are always written, so an empty section still gives a title of "" and fields of [].
json::value toJSON(const adminSection& s) {
    recordWriter w;
    w.str("title", s.title);
    w.strings("fields", s.fields);
    return std::move(w.out);
}

json::value toJSON(const adminLane& l) {
    recordWriter w;
    w.str("title", l.title);
    w.str("field", l.field);
    return std::move(w.out);
}

// Every member is optional, so an empty card writes {}.
json::value toJSON(const adminCard& c) {
    recordWriter w;
    w.optStr("image", c.image);
    w.optStr("title", c.title);
    w.optStr("subtitle", c.subtitle);
    w.optStrings("badges", c.badges);
    return std::move(w.out);
}

json::value toJSON(const adminRecordField& f) {
    recordWriter w;
    w.optStr("title", f.title);
    w.optStr("widget", f.widget);
    w.optStr("catalog", f.catalog);
    w.optStr("of", f.of);
    return std::move(w.out);
}

// title and function are always written; with appears only when it has at least one entry.
json::value toJSON(const adminAction& a) {
    recordWriter w;
    w.str("title", a.title);
    w.str("function", a.function);
    w.optStringMap("with", a.with);
    return std::move(w.out);
}

// type is the one member always written; every other member depends on being set.
json::value toJSON(const adminWidget& x) {
    recordWriter w;
    w.str("type", x.type);
    w.optStr("title", x.title);
    w.optStr("function", x.function);
    w.optStr("confirm", x.confirm);
    w.optStr("primitive", x.primitive);
    w.optStr("catalog", x.catalog);
    w.optStrings("catalogs", x.catalogs);
    w.optStrings("columns", x.columns);
    w.optMap("fields", x.fields);
    w.optStr("records", x.records);
    w.optStr("key", x.key);
    w.optStr("period", x.period);
    w.optStr("order", x.order);
    w.optList("actions", x.actions);
    return std::move(w.out);
}

// title, catalog and match are always written, match as {} when it is empty; everything else only
// when set.
json::value toJSON(const adminChild& c) {
    recordWriter w;
    w.str("title", c.title);
    w.optStr("item", c.item);
    w.str("catalog", c.catalog);
    w.stringMap("match", c.match);
    w.optStr("layout", c.layout);
    w.optStrings("columns", c.columns);
    w.optStr("threshold", c.threshold);
    w.optList("lanes", c.lanes);
    w.optList("sections", c.sections);
    w.optList("row", c.row);
    return std::move(w.out);
}

json::value toJSON(const adminDetail& d) {
    recordWriter w;
    w.optList("sections", d.sections);
    w.optList("children", d.children);
    return std::move(w.out);
}

// slug, title and section are always written. card and detail follow optRecord, so they appear
// whenever they are present, even when empty.
json::value toJSON(const adminPage& p) {
    recordWriter w;
    w.str("slug", p.slug);
    w.str("title", p.title);
    w.str("section", p.section);
    w.optStr("icon", p.icon);
    w.optStr("item", p.item);
    w.optStr("catalog", p.catalog);
    w.optStrings("catalogs", p.catalogs);
    w.optStr("layout", p.layout);
    w.optStrings("columns", p.columns);
    w.optStr("sort", p.sort);
    w.optStrings("filters", p.filters);
    w.optRecord("card", p.card);
    w.optStr("threshold", p.threshold);
    w.optList("lanes", p.lanes);
    w.optRecord("detail", p.detail);
    w.optList("row", p.row);
    w.optList("widgets", p.widgets);
    return std::move(w.out);
}

json::value toJSON(const adminField& f) {
    recordWriter w;
    w.str("widget", f.widget);
    w.optStr("module", f.module);
    w.optStr("catalog", f.catalog);
    return std::move(w.out);
}

json::value toJSON(const adminSettings& s) {
    recordWriter w;
    w.str("catalog", s.catalog);
    w.optList("sections", s.sections);
    return std::move(w.out);
}

// fields and labels are maps of maps. The outer level uses set and the inner level uses add. A
// type whose inner map is empty still gets its key, with {}.
json::value toJSON(const admin& a) {
    recordWriter w;
    w.optList("pages", a.pages);
    if (!a.fields.empty()) {
        value types = value::map();
        for (const auto& [typeName, props] : a.fields) {
            value fields = value::map();
            for (const auto& [name, f] : props) add(fields, name, toJSON(f));
            types.set(typeName, std::move(fields));
        }
        w.out.set("fields", std::move(types));
    }
    if (!a.labels.empty()) {
        value types = value::map();
        for (const auto& [typeName, labels] : a.labels) {
            value values = value::map();
            for (const auto& [v, label] : labels) add(values, v, value::string(label));
            types.set(typeName, std::move(values));
        }
        w.out.set("labels", std::move(types));
    }
    w.optList("player", a.player);
    w.optList("dashboard", a.dashboard);
    w.optRecord("settings", a.settings);
    return std::move(w.out);
}

// module and version are always written. types appears only when the contract holds at least one
// type.
json::value toJSON(const source& s) {
    recordWriter w;
    w.str("module", s.module);
    w.str("version", s.version);
    w.optStr("title", s.title);
    w.optStr("description", s.description);
    w.optStr("icon", s.icon);
    w.optStringMap("requires", s.requirements);
    if (!s.types.empty()) w.out.set("types", toJSON(s.types));
    w.optMap("content", s.content);
    w.optStringMap("events", s.events);
    w.optRecord("admin", s.admin);
    return std::move(w.out);
}

// row is always written as a full schema, so a default schema gives "row": {}.
json::value toJSON(const catalog& c) {
    recordWriter w;
    w.out.set("row", toJSON(c.row));
    w.optStr("key", c.key);
    w.optStrings("indexes", c.indexes);
    w.optStr("window", c.window);
    w.optBool("exclusive", c.exclusive);
    w.optStr("period", c.period);
    w.optBool("single", c.single);
    w.raw("default", c.defaultValue);
    return std::move(w.out);
}

json::value toJSON(const primitive& p) {
    recordWriter w;
    w.str("type", p.type);
    w.optBool("keyed", p.keyed);
    w.optStr("period", p.period);
    w.optStr("member", p.member);
    w.optBool("total", p.total);
    w.optBool("fast", p.fast);
    w.optStr("owner", p.owner);
    return std::move(w.out);
}

// The JSON key for exported is "export". arguments and result are written as schemas only when
// present.
json::value toJSON(const function& f) {
    recordWriter w;
    w.str("kind", f.kind);
    w.optBool("server", f.server);
    w.optBool("export", f.exported);
    w.optRecord("arguments", f.arguments);
    w.optRecord("result", f.result);
    return std::move(w.out);
}

// payload is always written, as {} for a default schema.
json::value toJSON(const event& e) {
    recordWriter w;
    w.out.set("payload", toJSON(e.payload));
    return std::move(w.out);
}

json::value toJSON(const timer& t) {
    recordWriter w;
    w.out.set("payload", toJSON(t.payload));
    w.optStr("owner", t.owner);
    return std::move(w.out);
}

// abi is always written, 0 included. functions is always an object ({} when there are none), while
// the other maps are left out when empty.
json::value toJSON(const manifest& m) {
    recordWriter w;
    w.str("module", m.module);
    w.str("version", m.version);
    w.optStr("title", m.title);
    w.optStr("description", m.description);
    w.optStr("icon", m.icon);
    w.out.set("abi", value::number(m.abi));
    w.optStringMap("requires", m.requirements);
    if (!m.types.empty()) w.out.set("types", toJSON(m.types));
    w.optMap("primitives", m.primitives);
    w.map("functions", m.functions);
    w.optMap("content", m.content);
    w.optMap("events", m.events);
    w.optStrings("on", m.on);
    w.optMap("timers", m.timers);
    w.optStringMap("errors", m.errors);
    w.optRecord("admin", m.admin);
    return std::move(w.out);
}

// catalogs is always written. Each catalog's rows become an array of the raw values exactly as
// they were read, not re-encoded through a schema.
json::value toJSON(const sample& s) {
    recordWriter w;
    w.str("title", s.title);
    w.optStr("description", s.description);
    value catalogs = value::map();
    for (const auto& [name, rows] : s.catalogs) add(catalogs, name, value::array(rows));
    w.out.set("catalogs", std::move(catalogs));
    return std::move(w.out);
}

// Same members as primitive, in the same order, plus the raw schema at the end.
json::value toJSON(const lockedField& f) {
    recordWriter w;
    w.str("type", f.type);
    w.optBool("keyed", f.keyed);
    w.optStr("period", f.period);
    w.optStr("member", f.member);
    w.optBool("total", f.total);
    w.optBool("fast", f.fast);
    w.optStr("owner", f.owner);
    w.raw("schema", f.schema);
    return std::move(w.out);
}

json::value toJSON(const lockedFunction& f) {
    recordWriter w;
    w.str("kind", f.kind);
    w.optBool("server", f.server);
    w.optBool("export", f.exported);
    w.raw("arguments", f.arguments);
    w.raw("result", f.result);
    return std::move(w.out);
}

// payload is always written, so a timer read without a payload writes back "payload": null.
json::value toJSON(const lockedTimer& t) {
    recordWriter w;
    w.optStr("owner", t.owner);
    w.out.set("payload", t.payload ? *t.payload : value::null());
    return std::move(w.out);
}

// fields is always written, even when empty. events are raw schemas that go in unchanged through
// add.
json::value toJSON(const lock& l) {
    recordWriter w;
    w.map("fields", l.fields);
    w.optMap("functions", l.functions);
    if (!l.events.empty()) {
        value events = value::map();
        for (const auto& [name, schema] : l.events) add(events, name, schema);
        w.out.set("events", std::move(events));
    }
    w.optMap("timers", l.timers);
    return std::move(w.out);
}

// ---- reading ----

namespace {

// One record being read: the object reader plus the mode, passed down to nested records.
struct fields {
    // Carries the record's type name, which r.type() hands to every mismatch error below.
    json::objectReader r;
    // Kept beside the reader so helpers such as readWidgets, which get only the fields, can pass
    // the mode on to nested decoders.
    bool strict;

    // type is the record name used in error messages, for example "adminWidget".
    fields(const value& v, std::string type, bool strict) : r(v, std::move(type), strict), strict(strict) {}

    void str(std::string_view f, std::string& out) { r.read(f, out); }
    void flag(std::string_view f, bool& out) { r.read(f, out); }

    // A null item becomes an empty string; any other item that is not a string throws. out is
    // cleared first, so the array replaces what out held.
    void strings(std::string_view f, std::vector<std::string>& out) {
        r.with(f, [&](const value& v) {
            if (!v.isArray()) json::typeMismatch(v, r.type(), f, "[]string");
            out.clear();
            for (const value& item : v.items()) {
                if (item.isNull()) {
                    out.emplace_back();
                    continue;
                }
                if (!item.isString()) json::typeMismatch(item, r.type(), f, "string");
                out.push_back(item.text());
            }
        });
    }

    // Unlike strings, out is not cleared, so members merge into what it already holds. A null
    // member still creates its key with an empty string, because out[m.key] default-constructs the
    // value.
    void stringMap(std::string_view f, std::map<std::string, std::string>& out) {
        r.with(f, [&](const value& v) {
            if (!v.isObject()) json::typeMismatch(v, r.type(), f, "map[string]string");
            for (const auto& m : v.members()) {
                if (m.val.isNull()) {
                    out[m.key];
                    continue;
                }
                if (!m.val.isString()) json::typeMismatch(m.val, r.type(), f, "string");
                out[m.key] = m.val.text();
            }
        });
    }

    // Also merges without clearing, and a repeated key keeps the last value. decode receives each
    // member value as it is, null included, so decoders that accept null check for it themselves,
    // as readStringMap does.
    template <typename T, typename Decode>
    void map(std::string_view f, std::map<std::string, T>& out, Decode decode) {
        r.with(f, [&](const value& v) {
            if (!v.isObject()) json::typeMismatch(v, r.type(), f, "map");
            for (const auto& m : v.members()) out[m.key] = decode(m.val);
        });
    }

    // Clears, then decodes the items in order. Null items reach decode unchanged.
    template <typename T, typename Decode>
    void list(std::string_view f, std::vector<T>& out, Decode decode) {
        r.with(f, [&](const value& v) {
            if (!v.isArray()) json::typeMismatch(v, r.type(), f, "array");
            out.clear();
            out.reserve(v.items().size());
            for (const value& item : v.items()) out.push_back(decode(item));
        });
    }

    // out takes whatever decode returns, so whenever the lambda runs, the optional ends up
    // engaged.
    template <typename T, typename Decode>
    void record(std::string_view f, std::optional<T>& out, Decode decode) {
        r.with(f, [&](const value& v) { out = decode(v); });
    }

    // A raw member takes the last matching member as it is, null included.
    void raw(std::string_view f, std::optional<value>& out) {
        // When take returns false, out is left as it was, so a missing member stays absent rather
        // than becoming null.
        if (!r.take(f)) return;
        value last;
        r.read(f, last);
        out = std::move(last);
    }

    // Every decoder below calls this after its last member, once the whole record has been read.
    void finish() { r.finish(); }
};

// depth is 1 for a top-level schema, and each nested schema (property, items,
// additionalProperties, allOf entry) is read at depth + 1. With maxNesting at 200, a schema 201
// levels deep throws before its innermost level is read.
typeSchema readSchema(const value& v, bool strict, int depth) {
    if (depth > maxNesting) throw errorf("json: type schema nested deeper than {} levels", maxNesting);
    typeSchema s;
    fields f(v, "typeSchema", strict);
    auto nested = [&](const value& x) { return readSchema(x, strict, depth + 1); };
    f.str("type", s.type);
    f.str("format", s.format);
    f.map("properties", s.properties, nested);
    f.strings("required", s.required);
    // Assigning the decoded schema builds a new box that owns it, so a repeated key replaces the
    // earlier nested schema.
    f.r.with("items", [&](const value& x) { s.items = nested(x); });
    f.r.with("additionalProperties", [&](const value& x) { s.additionalProperties = nested(x); });
    f.strings("enum", s.enumValues);
    f.str("$ref", s.ref);
    f.list("allOf", s.allOf, nested);
    f.flag("nullable", s.nullable);
    f.str("title", s.title);
    f.str("description", s.description);
    f.finish();
    return s;
}

// Null gives an empty contract. Each named type starts its own depth count at 1, and a repeated
// type name keeps the last schema.
contract readContract(const value& v, bool strict) {
    contract c;
    if (v.isNull()) return c;
    if (!v.isObject()) json::typeMismatch(v, "source", "types", "contract");
    for (const auto& m : v.members()) c[m.key] = readSchema(m.val, strict, 1);
    return c;
}

adminSection readSection(const value& v, bool strict) {
    adminSection s;
    fields f(v, "adminSection", strict);
    f.str("title", s.title);
    f.strings("fields", s.fields);
    f.finish();
    return s;
}

adminLane readLane(const value& v, bool strict) {
    adminLane l;
    fields f(v, "adminLane", strict);
    f.str("title", l.title);
    f.str("field", l.field);
    f.finish();
    return l;
}

adminCard readCard(const value& v, bool strict) {
    adminCard c;
    fields f(v, "adminCard", strict);
    f.str("image", c.image);
    f.str("title", c.title);
    f.str("subtitle", c.subtitle);
    f.strings("badges", c.badges);
    f.finish();
    return c;
}

adminRecordField readRecordField(const value& v, bool strict) {
    adminRecordField r;
    fields f(v, "adminRecordField", strict);
    f.str("title", r.title);
    f.str("widget", r.widget);
    f.str("catalog", r.catalog);
    f.str("of", r.of);
    f.finish();
    return r;
}

adminAction readAction(const value& v, bool strict) {
    adminAction a;
    fields f(v, "adminAction", strict);
    f.str("title", a.title);
    f.str("function", a.function);
    f.stringMap("with", a.with);
    f.finish();
    return a;
}

adminWidget readWidget(const value& v, bool strict) {
    adminWidget w;
    fields f(v, "adminWidget", strict);
    f.str("type", w.type);
    f.str("title", w.title);
    f.str("function", w.function);
    f.str("confirm", w.confirm);
    f.str("primitive", w.primitive);
    f.str("catalog", w.catalog);
    f.strings("catalogs", w.catalogs);
    f.strings("columns", w.columns);
    f.map("fields", w.fields, [&](const value& x) { return readRecordField(x, strict); });
    f.str("records", w.records);
    f.str("key", w.key);
    f.str("period", w.period);
    f.str("order", w.order);
    f.list("actions", w.actions, [&](const value& x) { return readAction(x, strict); });
    f.finish();
    return w;
}

// Reads a widget list from the record that f is already reading, in f's mode; children, pages and
// admin share it for row, widgets, player and dashboard.
std::vector<adminWidget> readWidgets(fields& f, std::string_view field) {
    std::vector<adminWidget> out;
    f.list(field, out, [&](const value& x) { return readWidget(x, f.strict); });
    return out;
}

adminChild readChild(const value& v, bool strict) {
    adminChild c;
    fields f(v, "adminChild", strict);
    f.str("title", c.title);
    f.str("item", c.item);
    f.str("catalog", c.catalog);
    f.stringMap("match", c.match);
    f.str("layout", c.layout);
    f.strings("columns", c.columns);
    f.str("threshold", c.threshold);
    f.list("lanes", c.lanes, [&](const value& x) { return readLane(x, strict); });
    f.list("sections", c.sections, [&](const value& x) { return readSection(x, strict); });
    // Assigning the result replaces row, which ends up empty when the member is missing.
    c.row = readWidgets(f, "row");
    f.finish();
    return c;
}

adminDetail readDetail(const value& v, bool strict) {
    adminDetail d;
    fields f(v, "adminDetail", strict);
    f.list("sections", d.sections, [&](const value& x) { return readSection(x, strict); });
    f.list("children", d.children, [&](const value& x) { return readChild(x, strict); });
    f.finish();
    return d;
}

adminPage readPage(const value& v, bool strict) {
    adminPage p;
    fields f(v, "adminPage", strict);
    f.str("slug", p.slug);
    f.str("title", p.title);
    f.str("section", p.section);
    f.str("icon", p.icon);
    f.str("item", p.item);
    f.str("catalog", p.catalog);
    f.strings("catalogs", p.catalogs);
    f.str("layout", p.layout);
    f.strings("columns", p.columns);
    f.str("sort", p.sort);
    f.strings("filters", p.filters);
    f.record("card", p.card, [&](const value& x) { return readCard(x, strict); });
    f.str("threshold", p.threshold);
    f.list("lanes", p.lanes, [&](const value& x) { return readLane(x, strict); });
    f.record("detail", p.detail, [&](const value& x) { return readDetail(x, strict); });
    p.row = readWidgets(f, "row");
    p.widgets = readWidgets(f, "widgets");
    f.finish();
    return p;
}

adminField readAdminField(const value& v, bool strict) {
    adminField a;
    fields f(v, "adminField", strict);
    f.str("widget", a.widget);
    f.str("module", a.module);
    f.str("catalog", a.catalog);
    f.finish();
    return a;
}

adminSettings readSettings(const value& v, bool strict) {
    adminSettings s;
    fields f(v, "adminSettings", strict);
    f.str("catalog", s.catalog);
    f.list("sections", s.sections, [&](const value& x) { return readSection(x, strict); });
    f.finish();
    return s;
}

// Reads the inner maps of admin labels. It has no record reader, so it builds its own mismatch
// message from the given type name. Null gives an empty map, and a null member gives its key an
// empty string.
std::map<std::string, std::string> readStringMap(const value& v, std::string_view type) {
    std::map<std::string, std::string> out;
    if (v.isNull()) return out;
    if (!v.isObject()) throw errorf("json: cannot unmarshal {} into Go value of type {}", v.kindName(), type);
    for (const auto& m : v.members()) {
        if (m.val.isNull()) {
            out[m.key];
            continue;
        }
        if (!m.val.isString())
            throw errorf("json: cannot unmarshal {} into Go value of type string", m.val.kindName());
        out[m.key] = m.val.text();
    }
    return out;
}

// row here is a type name read as a string. readCatalog reads it as a full schema instead.
declaredCatalog readDeclaredCatalog(const value& v, bool strict) {
    declaredCatalog c;
    fields f(v, "declaredCatalog", strict);
    f.str("row", c.row);
    f.str("key", c.key);
    f.strings("indexes", c.indexes);
    f.str("window", c.window);
    f.flag("exclusive", c.exclusive);
    f.str("period", c.period);
    f.flag("single", c.single);
    f.raw("default", c.defaultValue);
    f.finish();
    return c;
}

// row is required rather than optional, so it goes through r.with straight into the schema at
// depth 1, and not through record.
catalog readCatalog(const value& v, bool strict) {
    catalog c;
    fields f(v, "catalog", strict);
    f.r.with("row", [&](const value& x) { c.row = readSchema(x, strict, 1); });
    f.str("key", c.key);
    f.strings("indexes", c.indexes);
    f.str("window", c.window);
    f.flag("exclusive", c.exclusive);
    f.str("period", c.period);
    f.flag("single", c.single);
    f.raw("default", c.defaultValue);
    f.finish();
    return c;
}

primitive readPrimitive(const value& v, bool strict) {
    primitive p;
    fields f(v, "primitive", strict);
    f.str("type", p.type);
    f.flag("keyed", p.keyed);
    f.str("period", p.period);
    f.str("member", p.member);
    f.flag("total", p.total);
    f.flag("fast", p.fast);
    f.str("owner", p.owner);
    f.finish();
    return p;
}

// arguments and result each start their own depth count at 1.
function readFunction(const value& v, bool strict) {
    function fn;
    fields f(v, "function", strict);
    f.str("kind", fn.kind);
    f.flag("server", fn.server);
    f.flag("export", fn.exported);
    f.record("arguments", fn.arguments, [&](const value& x) { return readSchema(x, strict, 1); });
    f.record("result", fn.result, [&](const value& x) { return readSchema(x, strict, 1); });
    f.finish();
    return fn;
}

event readEvent(const value& v, bool strict) {
    event e;
    fields f(v, "event", strict);
    f.r.with("payload", [&](const value& x) { e.payload = readSchema(x, strict, 1); });
    f.finish();
    return e;
}

// payload is read through r.with like an event's, then owner as a string.
timer readTimer(const value& v, bool strict) {
    timer t;
    fields f(v, "timer", strict);
    f.r.with("payload", [&](const value& x) { t.payload = readSchema(x, strict, 1); });
    f.str("owner", t.owner);
    f.finish();
    return t;
}

}  // namespace

// The public entry for a single schema; depth starts at 1 as for every other top-level schema.
typeSchema decodeSchema(const json::value& v, bool strict) { return readSchema(v, strict, 1); }

admin decodeAdmin(const json::value& v, bool strict) {
    admin a;
    fields f(v, "admin", strict);
    f.list("pages", a.pages, [&](const value& x) { return readPage(x, strict); });
    // Null gives an empty map of fields for that type. Otherwise each field is read through
    // readAdminField in the caller's mode.
    f.map("fields", a.fields, [&](const value& x) {
        std::map<std::string, adminField> props;
        if (x.isNull()) return props;
        if (!x.isObject()) json::typeMismatch(x, "admin", "fields", "map[string]adminField");
        for (const auto& m : x.members()) props[m.key] = readAdminField(m.val, strict);
        return props;
    });
    // Labels have no record reader, so strict mode does not apply to them; only the kinds are
    // checked.
    f.map("labels", a.labels, [&](const value& x) { return readStringMap(x, "map[string]string"); });
    a.player = readWidgets(f, "player");
    a.dashboard = readWidgets(f, "dashboard");
    f.record("settings", a.settings, [&](const value& x) { return readSettings(x, strict); });
    f.finish();
    return a;
}

// Always strict, and every nested decoder here is given true as well.
source decodeSource(const json::value& v) {
    source s;
    fields f(v, "source", true);
    f.str("module", s.module);
    f.str("version", s.version);
    f.str("title", s.title);
    f.str("description", s.description);
    f.str("icon", s.icon);
    f.stringMap("requires", s.requirements);
    f.r.with("types", [&](const value& x) { s.types = readContract(x, true); });
    f.map("content", s.content, [](const value& x) { return readDeclaredCatalog(x, true); });
    f.stringMap("events", s.events);
    f.record("admin", s.admin, [](const value& x) { return decodeAdmin(x, true); });
    f.finish();
    return s;
}

// Lenient unless the caller asks otherwise. The same mode reaches every nested record, the admin
// section included.
manifest decodeManifest(const json::value& v, bool strict) {
    manifest m;
    fields f(v, "manifest", strict);
    f.str("module", m.module);
    f.str("version", m.version);
    f.str("title", m.title);
    f.str("description", m.description);
    f.str("icon", m.icon);
    // abi is read into an int64 through the reader directly.
    f.r.read("abi", m.abi);
    f.stringMap("requires", m.requirements);
    f.r.with("types", [&](const value& x) { m.types = readContract(x, strict); });
    f.map("primitives", m.primitives, [&](const value& x) { return readPrimitive(x, strict); });
    f.map("functions", m.functions, [&](const value& x) { return readFunction(x, strict); });
    f.map("content", m.content, [&](const value& x) { return readCatalog(x, strict); });
    f.map("events", m.events, [&](const value& x) { return readEvent(x, strict); });
    f.strings("on", m.on);
    f.map("timers", m.timers, [&](const value& x) { return readTimer(x, strict); });
    f.stringMap("errors", m.errors);
    f.record("admin", m.admin, [&](const value& x) { return decodeAdmin(x, strict); });
    f.finish();
    return m;
}

// Always strict. Rows are kept as raw values and copied, not decoded; a null catalog gives an
// empty list.
sample decodeSample(const json::value& v) {
    sample s;
    fields f(v, "sample", true);
    f.str("title", s.title);
    f.str("description", s.description);
    f.map("catalogs", s.catalogs, [](const value& x) {
        std::vector<value> rows;
        if (x.isNull()) return rows;
        if (!x.isArray()) json::typeMismatch(x, "sample", "catalogs", "[]json.RawMessage");
        rows = x.items();
        return rows;
    });
    f.finish();
    return s;
}

namespace {

// Lock records are always read leniently, with the mode fixed to false.
lockedField readLockedField(const value& v) {
    lockedField l;
    fields f(v, "lockedField", false);
    f.str("type", l.type);
    f.flag("keyed", l.keyed);
    f.str("period", l.period);
    f.str("member", l.member);
    f.flag("total", l.total);
    f.flag("fast", l.fast);
    f.str("owner", l.owner);
    f.raw("schema", l.schema);
    f.finish();
    return l;
}

lockedFunction readLockedFunction(const value& v) {
    lockedFunction l;
    fields f(v, "lockedFunction", false);
    f.str("kind", l.kind);
    f.flag("server", l.server);
    f.flag("export", l.exported);
    f.raw("arguments", l.arguments);
    f.raw("result", l.result);
    f.finish();
    return l;
}

lockedTimer readLockedTimer(const value& v) {
    lockedTimer l;
    fields f(v, "lockedTimer", false);
    f.str("owner", l.owner);
    f.raw("payload", l.payload);
    f.finish();
    return l;
}

}  // namespace

// Always lenient. Each event's schema is kept exactly as written through the identity decoder.
lock decodeLock(const json::value& v) {
    lock l;
    fields f(v, "lock", false);
    f.map("fields", l.fields, readLockedField);
    f.map("functions", l.functions, readLockedFunction);
    f.map("events", l.events, [](const value& x) { return x; });
    f.map("timers", l.timers, readLockedTimer);
    f.finish();
    return l;
}

json::value parseFirst(std::string_view text) {
    // Find where the first value ends without parsing it; the parser then reads exactly that much and
    // reports any error in it.
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    // Skips JSON's four whitespace characters and nothing else.
    std::size_t i = 0;
    while (i < text.size() && space(text[i])) i++;
    // Anything that cannot start a value (a byte order mark, say) is reported as the parser sees it.
    if (i < text.size() && std::string_view("{[\"-0123456789tfn").find(text[i]) == std::string_view::npos)
        return json::parse(text);
    // end is an offset into the whole text, leading whitespace included. For example, for {"a":1}
    // followed by other text, end is 7 and only those seven characters are parsed. npos sends the
    // whole text to the parser so it can report the problem.
    std::size_t end = json::valueEnd(text, i);
    return json::parse(end == std::string_view::npos ? text : text.substr(0, end));
}

}  // namespace ostrel::contract
