/*
 * Validates the contract, the map from type name to typeSchema that a module declares, and derives
 * data from it. check runs rules on each type in order: an exported Go name, a walk for references
 * back to the type itself, a memoized height against maxNesting, then the structure, string-enum
 * or value rules. Only after every type passes does it measure each type's full expansion, which
 * has no cycle guard of its own. References are "#/types/Name" strings that resolve and follow
 * turn into schemas, and the property, required, inline-form, sample, progress and path helpers
 * all go through them. Walks that may meet an unchecked contract stop at a depth bound instead of
 * looping.
 */
#include "contract/schema.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <set>

#include "base/failure.h"
#include "base/unicode.h"

namespace ostrel::contract {

using json::value;

namespace {

constexpr std::string_view typesPrefix = "#/types/";

// substr clamps to the string's length, so a string shorter than the prefix just compares unequal.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Joins the SDK references in table order with ", " for use in error messages.
std::string sdkReferenceList() {
    std::string out;
    for (const auto& r : sdkReferences) {
        if (!out.empty()) out += ", ";
        out += r.ref;
    }
    return out;
}

}  // namespace

const std::array<std::string_view, 48> moduleIcons = {
    "award",    "backpack", "bell",   "box",        "boxes",        "calendar",       "castle",  "clock",
    "coins",    "crown",    "database", "dice-5",   "flag",         "flame",          "gamepad-2", "gem",
    "gift",     "hammer",   "heart",  "key",        "layers",       "lock",           "mail",    "map",
    "medal",    "message-square", "package", "puzzle", "rocket",    "scroll-text",    "settings", "shield",
    "shopping-bag", "shopping-cart", "skull", "sliders-horizontal", "sparkles", "star", "store", "sword",
    "swords",   "target",   "ticket", "trophy",     "user",         "users",          "wand",    "zap",
};

bool isSDKReference(std::string_view ref) {
    return std::any_of(sdkReferences.begin(), sdkReferences.end(), [&](const auto& r) { return r.ref == ref; });
}

// ---- Go names ----

std::string fieldName(std::string_view name) {
    // Uppercases only the first rune, then replaces a trailing "Id" or "Url": "userId" becomes
    // "UserID", "id" becomes "ID" and "iconUrl" becomes "IconURL", while "idx" stays "Idx". An
    // empty name gives an empty result.
    if (name.empty()) return {};
    auto [r, n] = decodeRune(name);
    std::string out;
    appendRune(out, toUpper(r));
    out.append(name.substr(n));
    if (endsWith(out, "Id"))
        out.replace(out.size() - 2, 2, "ID");
    else if (endsWith(out, "Url"))
        out.replace(out.size() - 3, 3, "URL");
    return out;
}

std::string constantName(std::string_view v) {
    std::string out;
    // start is npos while outside a word. i runs one step past the end, and that position counts
    // as a non-word, so a word that reaches the end of v is still flushed.
    std::size_t i = 0, start = std::string_view::npos;
    while (i <= v.size()) {
        bool word = false;
        std::size_t n = 1;
        if (i < v.size()) {
            auto [r, len] = decodeRune(v.substr(i));
            n = len;
            word = isLetter(r) || isDigit(r);
        }
        if (word && start == std::string_view::npos) start = i;
        if (!word && start != std::string_view::npos) {
            // Each run of letters and digits goes through fieldName, and the runs are joined. So
            // "dark-red" and "dark_red" both give "DarkRed", "max-id" gives "MaxID", and text with
            // no letters or digits gives "".
            out += fieldName(v.substr(start, i - start));
            start = std::string_view::npos;
        }
        i += n;
    }
    return out;
}

bool isGoIdentifier(std::string_view name) {
    // Only Go keywords are refused; predeclared names such as "int" or "string" pass.
    static const std::set<std::string_view> keywords = {
        "break",  "case",   "chan",      "const", "continue", "default", "defer",  "else",   "fallthrough",
        "for",    "func",   "go",        "goto",  "if",       "import",  "interface", "map", "package",
        "range",  "return", "select",    "struct", "switch",  "type",    "var"};
    if (name.empty() || keywords.count(name)) return false;
    std::size_t i = 0;
    bool first = true;
    while (i < name.size()) {
        auto [r, n] = decodeRune(name.substr(i));
        // The first rune must be a letter or an underscore; later runes may also be digits.
        bool ok = r == '_' || isLetter(r) || (!first && isDigit(r));
        // runeError with a length of at most one marks a byte that is not valid UTF-8.
        if (!ok || (r == runeError && n <= 1)) return false;
        first = false;
        i += n;
    }
    return true;
}

// A valid identifier whose first rune is uppercase, so "_X" and "item" both fail.
bool isExported(std::string_view name) { return isGoIdentifier(name) && isUpper(decodeRune(name).first); }

std::string goString(std::string_view text) {
    // A raw string cannot hold a backquote; Go also drops carriage returns from raw strings and refuses
    // NUL, a byte order mark and invalid UTF-8 in source, so those texts take the quoted form.
    bool raw = validUTF8(text) && text.find_first_of(std::string_view("`\r\0", 3)) == std::string_view::npos &&
               text.find("\xEF\xBB\xBF") == std::string_view::npos;
    if (raw) return "`" + std::string(text) + "`";
    return quote(text);
}

// ---- walks over the contract ----

const typeSchema* contract::resolve(std::string_view ref) const {
    // Accepts both the "#/types/Name" form and a bare name; an unknown name gives nullptr.
    if (startsWith(ref, typesPrefix)) ref.remove_prefix(typesPrefix.size());
    auto it = find(std::string(ref));
    return it == end() ? nullptr : &it->second;
}

const typeSchema* contract::follow(const typeSchema* s) const {
    // A checked contract has no cycle; the bound keeps an unchecked one from looping.
    for (int hops = 0; s && startsWith(s->ref, typesPrefix); hops++) {
        if (hops > maxNesting) return nullptr;
        s = resolve(s->ref);
    }
    return s;
}

namespace {

void collectProperties(const contract& c, const typeSchema& s, std::map<std::string, const typeSchema*>& out,
                       int depth) {
    if (depth > maxNesting) return;
    // Base types are collected first and the type's own properties after, so an own property
    // replaces an inherited one of the same name. The map keeps names sorted, and an allOf entry
    // that does not resolve is skipped.
    for (const typeSchema& base : s.allOf)
        if (const typeSchema* t = c.resolve(base.ref)) collectProperties(c, *t, out, depth + 1);
    for (const auto& [name, p] : s.properties) out[name] = &p;
}

void collectRequired(const contract& c, const typeSchema& s, std::vector<std::string>& out, int depth) {
    if (depth > maxNesting) return;
    for (const typeSchema& base : s.allOf)
        if (const typeSchema* t = c.resolve(base.ref)) collectRequired(c, *t, out, depth + 1);
    // Base types' names come first, and duplicates are kept.
    out.insert(out.end(), s.required.begin(), s.required.end());
}

}  // namespace

std::map<std::string, const typeSchema*> contract::properties(const typeSchema& s) const {
    std::map<std::string, const typeSchema*> out;
    collectProperties(*this, s, out, 0);
    return out;
}

std::vector<std::string> contract::required(const typeSchema& s) const {
    std::vector<std::string> out;
    collectRequired(*this, s, out, 0);
    return out;
}

// ---- check ----

struct contract::cycleWalk {
    const contract& c;
    const std::string& root;
    // The chain of type names from root to the current type; check starts it as {root}, so a
    // reference to a type already on it is cut off.
    std::vector<std::string> path;
    std::set<std::string> done;  // types walked to the end without reaching the root

    // Children are walked before the schema's own reference, so a reference anywhere inside items,
    // map values, allOf or properties is found. Reaching root is an error: with root A and path A,
    // B, a reference from B back to A reports "A → B → A".
    void walk(const typeSchema* s, int depth) {
        if (!s) return;
        if (depth > maxNesting) throw errorf("type {}: nested more than {} levels deep", root, maxNesting);
        if (s->items) walk(s->items.get(), depth + 1);
        if (s->additionalProperties) walk(s->additionalProperties.get(), depth + 1);
        for (const typeSchema& m : s->allOf) walk(&m, depth + 1);
        for (const auto& [name, p] : s->properties) walk(&p, depth + 1);
        if (!startsWith(s->ref, typesPrefix)) return;
        std::string r = s->ref.substr(typesPrefix.size());
        if (r == root) {
            std::string chain;
            for (const auto& p : path) chain += p + " \u2192 ";
            throw errorf("type {}: recursive types are not supported ({}{})", root, chain, r);
        }
        // A type already on the path is being walked; one walked to the end cannot reach the root now
        // either, so skipping it changes no answer and keeps shared types from being walked once per path.
        if (std::find(path.begin(), path.end(), r) != path.end() || done.count(r)) return;
        path.push_back(r);
        auto it = c.find(r);
        // An unknown name is walked as null, which returns at once.
        walk(it == c.end() ? nullptr : &it->second, depth + 1);
        path.pop_back();
        done.insert(r);
    }
};

void contract::checkCycle(const std::string& root, const typeSchema* s, std::vector<std::string> path) const {
    cycleWalk w{*this, root, std::move(path), {}};
    // Depth starts at the length of the given path, so levels already on the path count toward
    // maxNesting.
    w.walk(s, static_cast<int>(w.path.size()));
}

struct contract::heights {
    // Shared between height and expansion, keyed by type name only, across all types that check
    // measures.
    std::map<std::string, int> of;  // -1 while a type is being measured
    std::map<std::string, std::uint64_t> size;  // the expansion of each type measured so far
};

std::uint64_t contract::expansion(const typeSchema& s, heights& memo) const {
    // Only called on a contract whose types are known to be acyclic and shallow.
    std::uint64_t n = 1;
    // Saturates at maxExpansion + 1, so heavy sharing cannot overflow, and check only has to
    // compare with maxExpansion.
    auto add = [&](std::uint64_t x) { n = std::min(n + x, maxExpansion + 1); };
    if (s.items) add(expansion(*s.items, memo));
    if (s.additionalProperties) add(expansion(*s.additionalProperties, memo));
    for (const typeSchema& m : s.allOf) add(expansion(m, memo));
    for (const auto& [name, p] : s.properties) add(expansion(p, memo));
    // Each node counts one plus its children, and a reference adds the whole expansion of the type
    // it names, memoized by name. Example: B holds one integer property (1 + 1 = 2), A holds two
    // properties that both refer to B (each 1 + 2 = 3), so A is 1 + 3 + 3 = 7, and
    // typeReference("A") measures 8.
    if (startsWith(s.ref, typesPrefix)) {
        std::string r = s.ref.substr(typesPrefix.size());
        auto it = find(r);
        if (it != end()) {
            auto m = memo.size.find(r);
            if (m == memo.size.end()) m = memo.size.emplace(r, expansion(it->second, memo)).first;
            add(m->second);
        }
    }
    return n;
}

// The number of schema levels from s down to its deepest leaf, references followed; past the limit the
// count stops early and only says "too deep".
int contract::height(const typeSchema& s, int depth, heights& memo) const {
    // Past the limit, the result is maxNesting + 1 whatever lies below, which is enough for check
    // to fail the type.
    if (depth > maxNesting) return maxNesting + 1;
    int h = 0;
    auto child = [&](const typeSchema& x) { h = std::max(h, height(x, depth + 1, memo)); };
    if (s.items) child(*s.items);
    if (s.additionalProperties) child(*s.additionalProperties);
    for (const typeSchema& m : s.allOf) child(m);
    for (const auto& [name, p] : s.properties) child(p);
    if (startsWith(s.ref, typesPrefix)) {
        std::string r = s.ref.substr(typesPrefix.size());
        auto it = find(r);
        if (it != end()) {
            // A type still being measured holds -1, so a reference back into it counts as 0
            // instead of recursing.
            auto [m, fresh] = memo.of.try_emplace(r, -1);
            if (fresh) m->second = height(it->second, depth + 1, memo);
            h = std::max(h, std::max(m->second, 0));
        }
    }
    // A leaf has height 1, so a type with one string property has height 2.
    return h + 1;
}

void contract::checkStructure(typeSchema& s) const {
    // At most one allOf entry is allowed, and it must be a types reference that names a structure.
    if (s.allOf.size() > 1) throw error("allOf takes one $ref");
    if (s.allOf.size() == 1) {
        const std::string& ref = s.allOf[0].ref;
        const typeSchema* base = startsWith(ref, typesPrefix) ? resolve(ref) : nullptr;
        if (!base || !base->structure()) throw error("allOf takes one $ref to an object type of types");
    }
    for (auto& [name, p] : s.properties) {
        // The name must start with a letter and its fieldName must be a Go identifier, so "a-b"
        // and "_x" fail while "type" passes as "Type".
        if (!isLetter(decodeRune(name).first) || !isGoIdentifier(fieldName(name)))
            throw errorf("property {}: a property name is letters, digits and underscores starting with a letter",
                         quote(name));
        try {
            checkValue(p);
        } catch (const error& e) {
            // Wrapping adds the property name, so the message says where the bad value is.
            throw e.wrap("property " + name);
        }
    }
    // Only the type's own properties count, so a required name that only a base type declares
    // fails here.
    for (const std::string& name : s.required)
        if (!s.properties.count(name))
            throw errorf("required names {}, which is not a property of the type", quote(name));
}

void contract::checkValue(typeSchema& s) const {
    if (!s.allOf.empty() || !s.enumValues.empty() || !s.properties.empty())
        throw error("an object or an enum is a named entry of types, point at it with $ref");
    if (s.type == "json") {
        // A json value is never nullable, and it returns before the other checks, so its other
        // fields are not looked at.
        s.nullable = false;
        return;
    }
    if (!s.ref.empty()) {
        // A reference must name an existing type or be an SDK reference, and must carry no type of
        // its own.
        bool named = startsWith(s.ref, typesPrefix) && count(s.ref.substr(typesPrefix.size()));
        if (s.type.empty() && (named || isSDKReference(s.ref))) return;
        throw errorf("$ref {}: want {}<a type of types> or one of {}, without a type next to it", quote(s.ref),
                     typesPrefix, sdkReferenceList());
    }
    if (s.type == "array") {
        if (!s.items) throw error("an array needs items");
        checkValue(*s.items);
    } else if (s.type == "object") {
        // An inline object is only accepted as a map, with additionalProperties giving its value
        // type.
        if (!s.additionalProperties) throw error("an object is a named entry of types, point at it with $ref");
        checkValue(*s.additionalProperties);
    } else if (s.type == "string") {
        if (!s.format.empty() && s.format != "date-time")
            throw errorf("format {} is not supported, only {}", quote(s.format), "date-time");
    } else if (s.type != "number" && s.type != "boolean" && s.type != "integer") {
        throw errorf("type {} is not supported", quote(s.type));
    }
}

void contract::check() {
    heights memo;
    for (auto& entry : *this) {
        const std::string& name = entry.first;
        typeSchema& s = entry.second;
        auto fail = [&](const std::string& message) {
            // Every failure of a type is reported as invalid_module with the field path
            // "types.<name>".
            return failureError(6, "invalid_module", message, "types." + name);
        };
        if (!isExported(name)) throw fail(fmt::format("type {}: a type name is an exported Go identifier", quote(name)));
        try {
            checkCycle(name, &s, {name});
        } catch (const error& e) {
            throw fail(e.message());
        }
        // A type already measured while measuring an earlier one is not measured again.
        auto [m, fresh] = memo.of.try_emplace(name, -1);
        if (fresh) m->second = height(s, 1, memo);
        if (m->second > maxNesting) throw fail(fmt::format("type {}: nested more than {} levels deep", name, maxNesting));
        try {
            if (s.structure()) {
                checkStructure(s);
            } else if (s.type == "string" && !s.enumValues.empty()) {
                std::set<std::string> seen;
                for (const std::string& v : s.enumValues) {
                    // Each constant is the type name plus constantName of the value. For type
                    // Color, "dark-red" and "dark_red" both give ColorDarkRed, so the second is
                    // refused, and "" and "!" both give Color.
                    std::string constant = name + constantName(v);
                    if (!isGoIdentifier(constant) || !seen.insert(constant).second)
                        throw errorf("enum value {} does not make a unique constant name", quote(v));
                }
            } else {
                checkValue(s);
            }
        } catch (const error& e) {
            throw fail(e.wrap("type " + name).message());
        }
    }
    // Every type is acyclic and shallow now, so the sizes can be measured.
    for (const auto& [name, s] : *this)
        if (expansion(typeReference(name), memo) > maxExpansion)
            throw failureError(6, "invalid_module",
                               fmt::format("type {}: written out in full, with every type it refers to at each "
                                           "reference, it holds more than {} values; refer to fewer types more than once",
                                           name, maxExpansion),
                               "types." + name);
}

// ---- inline form, samples, progress and paths ----

namespace {

value leaf(const char* type) {
    value v = value::map();
    v.set("type", value::string(type));
    return v;
}

// Each SDK reference becomes a fixed object shape with no required list. Any other reference gets
// integer value, max and every and string nextAt, fullAt and at, the same fields the sampler fills
// for ostrel:regen-state.
value sdkInline(std::string_view ref) {
    value props = value::map();
    if (ref == "ostrel:amount") {
        props.set("asset", leaf("string"));
        props.set("amount", leaf("integer"));
    } else if (ref == "ostrel:window") {
        props.set("start", leaf("string"));
        props.set("end", leaf("string"));
    } else if (ref == "ostrel:regen") {
        props.set("every", leaf("integer"));
        props.set("max", leaf("integer"));
    } else {
        for (const char* p : {"value", "max", "every"}) props.set(p, leaf("integer"));
        for (const char* p : {"nextAt", "fullAt", "at"}) props.set(p, leaf("string"));
    }
    value v = leaf("object");
    v.set("properties", std::move(props));
    return v;
}

value stringList(const std::vector<std::string>& list) {
    value a = value::array();
    for (const auto& s : list) a.push(value::string(s));
    return a;
}

struct inliner {
    const contract& c;

    value form(const typeSchema& s, int depth) const {
        if (depth > maxNesting + 1) return value::map();  // only an unchecked contract gets here
        // SDK references are matched before resolving. A named reference is replaced by the form
        // of the type it names, so the result holds no $ref.
        if (isSDKReference(s.ref)) return sdkInline(s.ref);
        if (!s.ref.empty()) {
            const typeSchema* t = c.resolve(s.ref);
            return t ? form(*t, depth + 1) : value::map();
        }
        if (s.allOf.empty()) {
            if (s.type == "array") {
                value v = leaf("array");
                if (s.items) v.set("items", form(*s.items, depth + 1));
                return v;
            }
            if (s.type == "object" && s.additionalProperties) {
                value v = leaf("object");
                v.set("additionalProperties", form(*s.additionalProperties, depth + 1));
                return v;
            }
        }
        // A structure is flattened: allOf bases are merged into one properties map and one
        // required list through properties and required.
        if (s.structure()) {
            value v = leaf("object");
            value props = value::map();
            for (const auto& [name, p] : c.properties(s)) props.set(name, form(*p, depth + 1));
            v.set("properties", std::move(props));
            v.set("required", stringList(c.required(s)));
            return v;
        }
        // Leaves keep only type, enum, format and nullable; title and description are dropped.
        value v = value::map();
        v.set("type", value::string(s.type));
        if (!s.enumValues.empty()) v.set("enum", stringList(s.enumValues));
        if (!s.format.empty()) v.set("format", value::string(s.format));
        v.set("nullable", value::boolean(s.nullable));
        return v;
    }
};

constexpr const char* sampleTime = "2026-01-02T03:04:05+03:00";

struct sampler {
    const contract& c;

    // Builds one example value. SDK references get fixed objects, arrays get one element, maps get
    // one entry under "key", an enum gets its first value, date-time strings get sampleTime, other
    // strings "s", booleans true and integers 1.
    value of(const typeSchema& s, int depth) const {
        if (depth > maxNesting + 1) return value::map();
        if (s.ref == "ostrel:amount") {
            value v = value::map();
            v.set("asset", value::string("a"));
            v.set("amount", value::number(1));
            return v;
        }
        if (s.ref == "ostrel:window") {
            value v = value::map();
            v.set("start", value::string(sampleTime));
            v.set("end", value::string(sampleTime));
            return v;
        }
        if (s.ref == "ostrel:regen") {
            value v = value::map();
            v.set("every", value::number(1));
            v.set("max", value::number(1));
            return v;
        }
        if (s.ref == "ostrel:regen-state") {
            value v = value::map();
            for (const char* p : {"value", "max", "every"}) v.set(p, value::number(1));
            for (const char* p : {"nextAt", "fullAt", "at"}) v.set(p, value::string(sampleTime));
            return v;
        }
        if (!s.ref.empty()) {
            const typeSchema* t = c.resolve(s.ref);
            return t ? of(*t, depth + 1) : value::map();
        }
        if (s.structure()) {
            value v = value::map();
            for (const auto& [name, p] : c.properties(s)) v.set(name, of(*p, depth + 1));
            return v;
        }
        if (s.type == "object" && s.additionalProperties) {
            value v = value::map();
            v.set("key", of(*s.additionalProperties, depth + 1));
            return v;
        }
        if (s.type == "json") return value::map();
        if (s.type == "array") {
            value v = value::array();
            v.push(s.items ? of(*s.items, depth + 1) : value::map());
            return v;
        }
        // The enum is checked before format and type, so an enum string never gets "s".
        if (!s.enumValues.empty()) return value::string(s.enumValues.front());
        if (s.format == "date-time") return value::string(sampleTime);
        if (s.type == "string") return value::string("s");
        if (s.type == "boolean") return value::boolean(true);
        if (s.type == "integer") return value::number(1);
        // Any other type, "number" included, gives 1.5.
        return value::number(1.5);
    }
};

// Go's strconv.Atoi: an optional sign and decimal digits that fit 64 bits.
bool isDecimalInteger(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return false;
    for (char ch : s)
        if (ch < '0' || ch > '9') return false;
    while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
    std::string_view limit = negative ? "9223372036854775808" : "9223372036854775807";
    return s.size() < limit.size() || (s.size() == limit.size() && s <= limit);
}

}  // namespace

json::value contract::inlineForm(const typeSchema& s) const { return inliner{*this}.form(s, 0); }

json::value contract::sample(const typeSchema& s) const { return sampler{*this}.of(s, 0); }

bool contract::progress(const typeSchema& s) const {
    // A row type, or the element type of an array row, counts as progress when it is a structure
    // whose properties, inherited ones included, have integer "done" and "of".
    const typeSchema* row = follow(&s);
    if (row && row->type == "array") row = row->items ? follow(row->items.get()) : nullptr;
    if (!row || !row->structure()) return false;
    auto props = properties(*row);
    auto integer = [&](const char* name) {
        auto it = props.find(name);
        return it != props.end() && it->second->type == "integer";
    };
    return integer("done") && integer("of");
}

// Walks a dotted path such as "items.0.name" from row. An array step takes a decimal index, which
// is not checked against any length, and a structure step takes a property name. Any other schema,
// an unknown name or a missing item type makes the result false, and an empty segment is never an
// array index.
bool contract::path(const typeSchema& row, std::string_view p) const {
    const typeSchema* cur = &row;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = p.find('.', start);
        std::string_view segment = p.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        cur = follow(cur);
        if (!cur) return false;
        if (cur->type == "array") {
            if (!isDecimalInteger(segment)) return false;
            cur = cur->items.get();
        } else if (cur->structure()) {
            auto props = properties(*cur);
            auto it = props.find(std::string(segment));
            cur = it == props.end() ? nullptr : it->second;
        } else {
            return false;
        }
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return cur != nullptr;
}

}  // namespace ostrel::contract
