// The records of a module's two manifest documents, of its samples and of its lock, with their JSON forms.
//
// `source` is manifest.json as the author writes it; `manifest` is the built manifest that generation makes
// from it and the Go code. Both are written field by field in declared order, maps in ascending key order,
// and every field that is optional is left out when empty. Raw JSON (a catalog's default, sample rows, the
// schemas of a lock) is carried as the parsed value, which keeps member order and number text.
//
// Decoding follows Go's decoder: keys match fields without regard to case, null leaves a field empty, and
// in strict mode a key that no field knows fails at any depth.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace ostrel::contract {

// Schemas, and the reference chains between named types, nest at most this deep. Decoding and the
// contract check refuse deeper ones, so every walk over a contract has a bounded depth.
inline constexpr int maxNesting = 200;
// A named type's inline form (and its sample) writes out every type it refers to at each reference, so
// types that refer to others more than once grow with every level. The contract check refuses a type
// whose inline form would hold more values than this, far more than any real contract needs.
inline constexpr std::uint64_t maxExpansion = 100000;

// An owning pointer that copies what it points at, for the recursive fields of a schema.
template <typename T>
class box {
public:
    box() = default;
    box(T v) : p_(std::make_unique<T>(std::move(v))) {}
    box(const box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
    box(box&&) noexcept = default;
    box& operator=(const box& o) {
        if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
        return *this;
    }
    box& operator=(box&&) noexcept = default;

    explicit operator bool() const { return p_ != nullptr; }
    T* get() const { return p_.get(); }
    T& operator*() const { return *p_; }
    T* operator->() const { return p_.get(); }
    void reset() { p_.reset(); }

private:
    std::unique_ptr<T> p_;
};

// One node of the contract's type language.
struct typeSchema {
    std::string type;  // object, array, string, integer, number, boolean or json
    std::string format;
    std::map<std::string, typeSchema> properties;
    std::vector<std::string> required;
    box<typeSchema> items;
    box<typeSchema> additionalProperties;
    std::vector<std::string> enumValues;  // "enum"
    std::string ref;                      // "$ref"
    std::vector<typeSchema> allOf;
    bool nullable = false;
    std::string title;
    std::string description;

    // A record type of the contract: it extends another one, or it is an object that is not a map.
    bool structure() const { return !allOf.empty() || (type == "object" && !additionalProperties); }
};

// A schema that only refers to a named type of the contract.
typeSchema typeReference(std::string_view typeName);

// The module's named types: type name to schema. The checks and walks over it are in schema.h.
class contract : public std::map<std::string, typeSchema> {
public:
    using std::map<std::string, typeSchema>::map;

    // The schema a reference names ("#/types/" removed when present), or null.
    const typeSchema* resolve(std::string_view ref) const;
    // References to named types followed until a schema without one remains; null when one is missing.
    const typeSchema* follow(const typeSchema* s) const;

    std::map<std::string, const typeSchema*> properties(const typeSchema& s) const;
    std::vector<std::string> required(const typeSchema& s) const;

    // Every type in ascending order of name; the first problem is a failure (exit 6, "invalid_module",
    // path "types.<name>").
    void check();
    // The checks that `check` applies; each throws the plain problem. checkStructure and checkValue clear
    // the "nullable" of every schema of type json they accept.
    void checkStructure(typeSchema& s) const;
    void checkValue(typeSchema& s) const;
    void checkCycle(const std::string& root, const typeSchema* s, std::vector<std::string> path) const;

    // The schema with every reference resolved, as the lock stores it (map keys written in ascending order).
    json::value inlineForm(const typeSchema& s) const;
    // A value of the schema that the module's warm-up decodes and encodes again.
    json::value sample(const typeSchema& s) const;
    // A {done, of} record of integers, or a list of them.
    bool progress(const typeSchema& s) const;
    // Whether the dotted path leads somewhere inside the row.
    bool path(const typeSchema& row, std::string_view path) const;

private:
    struct cycleWalk;
    struct heights;
    int height(const typeSchema& s, int depth, heights& memo) const;
    // The number of values in the inline form of s, counted once per type (maxExpansion + 1 at most).
    std::uint64_t expansion(const typeSchema& s, heights& memo) const;
};

// ---- manifest.json ----

struct declaredCatalog {
    std::string row;
    std::string key;
    std::vector<std::string> indexes;
    std::string window;
    bool exclusive = false;
    std::string period;
    bool single = false;
    std::optional<json::value> defaultValue;  // "default", as written (null included)
};

// ---- the admin section ----

struct adminSection {
    std::string title;
    std::vector<std::string> fields;
};

struct adminLane {
    std::string title;
    std::string field;
};

struct adminCard {
    std::string image;
    std::string title;
    std::string subtitle;
    std::vector<std::string> badges;
};

struct adminRecordField {
    std::string title;
    std::string widget;
    std::string catalog;
    std::string of;
};

struct adminAction {
    std::string title;
    std::string function;
    std::map<std::string, std::string> with;
};

struct adminWidget {
    std::string type;
    std::string title;
    std::string function;
    std::string confirm;
    std::string primitive;
    std::string catalog;
    std::vector<std::string> catalogs;
    std::vector<std::string> columns;
    std::map<std::string, adminRecordField> fields;
    std::string records;
    std::string key;
    std::string period;
    std::string order;
    std::vector<adminAction> actions;
};

struct adminChild {
    std::string title;
    std::string item;
    std::string catalog;
    std::map<std::string, std::string> match;
    std::string layout;
    std::vector<std::string> columns;
    std::string threshold;
    std::vector<adminLane> lanes;
    std::vector<adminSection> sections;
    std::vector<adminWidget> row;
};

struct adminDetail {
    std::vector<adminSection> sections;
    std::vector<adminChild> children;
};

struct adminPage {
    std::string slug;
    std::string title;
    std::string section;
    std::string icon;
    std::string item;
    std::string catalog;
    std::vector<std::string> catalogs;
    std::string layout;
    std::vector<std::string> columns;
    std::string sort;
    std::vector<std::string> filters;
    std::optional<adminCard> card;
    std::string threshold;
    std::vector<adminLane> lanes;
    std::optional<adminDetail> detail;
    std::vector<adminWidget> row;
    std::vector<adminWidget> widgets;
};

struct adminField {
    std::string widget;
    std::string module;
    std::string catalog;
};

struct adminSettings {
    std::string catalog;
    std::vector<adminSection> sections;
};

struct admin {
    std::vector<adminPage> pages;
    std::map<std::string, std::map<std::string, adminField>> fields;
    std::map<std::string, std::map<std::string, std::string>> labels;
    std::vector<adminWidget> player;
    std::vector<adminWidget> dashboard;
    std::optional<adminSettings> settings;
};

// manifest.json as the author writes it.
struct source {
    std::string module;
    std::string version;
    std::string title;
    std::string description;
    std::string icon;
    std::map<std::string, std::string> requirements;  // "requires": module name to version range
    contract types;
    std::map<std::string, declaredCatalog> content;
    std::map<std::string, std::string> events;  // event name to type name
    std::optional<ostrel::contract::admin> admin;
};

// ---- the built manifest ----

struct catalog {
    typeSchema row;
    std::string key;
    std::vector<std::string> indexes;
    std::string window;
    bool exclusive = false;
    std::string period;
    bool single = false;
    std::optional<json::value> defaultValue;
};

struct primitive {
    std::string type;  // counter, value, set, regen or sortedSet
    bool keyed = false;
    std::string period;
    std::string member;
    bool total = false;
    bool fast = false;
    std::string owner;  // "project" for the shared type
};

struct function {
    std::string kind;  // query or mutation
    bool server = false;
    bool exported = false;  // "export"
    std::optional<typeSchema> arguments;
    std::optional<typeSchema> result;
};

struct event {
    typeSchema payload;
};

struct timer {
    typeSchema payload;
    std::string owner;
};

struct manifest {
    std::string module;
    std::string version;
    std::string title;
    std::string description;
    std::string icon;
    std::int64_t abi = 0;
    std::map<std::string, std::string> requirements;
    contract types;
    std::map<std::string, primitive> primitives;
    std::map<std::string, function> functions;
    std::map<std::string, catalog> content;
    std::map<std::string, event> events;
    std::vector<std::string> on;
    std::map<std::string, timer> timers;
    std::map<std::string, std::string> errors;
    std::optional<ostrel::contract::admin> admin;
};

// ---- samples ----

struct sample {
    std::string title;
    std::string description;
    std::map<std::string, std::vector<json::value>> catalogs;  // catalog name to raw rows
};

// ---- the lock ----

struct lockedField {
    std::string type;
    bool keyed = false;
    std::string period;
    std::string member;
    bool total = false;
    bool fast = false;
    std::string owner;
    std::optional<json::value> schema;
};

struct lockedFunction {
    std::string kind;
    bool server = false;
    bool exported = false;
    std::optional<json::value> arguments;
    std::optional<json::value> result;
};

struct lockedTimer {
    std::string owner;
    std::optional<json::value> payload;
};

struct lock {
    std::map<std::string, lockedField> fields;
    std::map<std::string, lockedFunction> functions;
    std::map<std::string, json::value> events;
    std::map<std::string, lockedTimer> timers;
};

// ---- JSON forms ----

json::value toJSON(const typeSchema& s);
json::value toJSON(const contract& c);
json::value toJSON(const declaredCatalog& c);
json::value toJSON(const adminSection& s);
json::value toJSON(const adminLane& l);
json::value toJSON(const adminCard& c);
json::value toJSON(const adminRecordField& f);
json::value toJSON(const adminAction& a);
json::value toJSON(const adminWidget& w);
json::value toJSON(const adminChild& c);
json::value toJSON(const adminDetail& d);
json::value toJSON(const adminPage& p);
json::value toJSON(const adminField& f);
json::value toJSON(const adminSettings& s);
json::value toJSON(const admin& a);
json::value toJSON(const source& s);
json::value toJSON(const catalog& c);
json::value toJSON(const primitive& p);
json::value toJSON(const function& f);
json::value toJSON(const event& e);
json::value toJSON(const timer& t);
json::value toJSON(const manifest& m);
json::value toJSON(const sample& s);
json::value toJSON(const lockedField& f);
json::value toJSON(const lockedFunction& f);
json::value toJSON(const lockedTimer& t);
json::value toJSON(const lock& l);

// Decoders. Each throws the decoder's error ("json: unknown field \"x\"", a kind mismatch, too deep).
typeSchema decodeSchema(const json::value& v, bool strict);
admin decodeAdmin(const json::value& v, bool strict);
source decodeSource(const json::value& v);  // strict
manifest decodeManifest(const json::value& v, bool strict = false);
sample decodeSample(const json::value& v);  // strict
lock decodeLock(const json::value& v);      // lenient

// The first JSON value of a document, as Go's stream decoder reads it: what follows it is not looked at.
json::value parseFirst(std::string_view text);

}  // namespace ostrel::contract
