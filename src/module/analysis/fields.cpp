// The owner types, their state fields and the contract schema of Go types.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/failure.h"
#include "base/unicode.h"
#include "contract/schema.h"
#include "module/analysis/analysis.h"

namespace ostrel::module {

namespace {

using kind = goType::kind;
using ostrel::contract::typeSchema;

// Caps the hops in unalias, so a cyclic or overlong alias chain ends; after 1000 hops the id
// reached is returned as it is.
constexpr int maxAliasChain = 1000;

// Ids index the type table: -1 (no type) and ids past its end are invalid, and every lookup below
// checks this first.
bool valid(const typeTable& types, int id) { return id >= 0 && id < static_cast<int>(types.size()); }

// The value of a key in a struct tag, as Go's reflect.StructTag.Lookup finds it.
std::optional<std::string> unquoteTagValue(std::string_view q);

// Walks the space-separated key:"value" pairs of a struct tag and returns the unquoted value of
// the first pair whose key matches; for `json:"x" ostrel:"coins,fast"` and key ostrel the result
// is coins,fast. A malformed pair ends the walk with nullopt, and later pairs are never read.
std::optional<std::string> lookupTag(std::string_view tag, std::string_view key) {
    while (!tag.empty()) {
        std::size_t i = 0;
        while (i < tag.size() && tag[i] == ' ') i++;
        tag.remove_prefix(i);
        if (tag.empty()) break;
        i = 0;
        // A key runs over printable non-space bytes and stops at a colon, a quote or DEL.
        while (i < tag.size() && static_cast<unsigned char>(tag[i]) > ' ' && tag[i] != ':' && tag[i] != '"' &&
               tag[i] != 0x7f)
            i++;
        // The key must be non-empty and be followed at once by :" ; anything else, such as a space
        // before the colon, stops the walk.
        if (i == 0 || i + 1 >= tag.size() || tag[i] != ':' || tag[i + 1] != '"') break;
        std::string_view name = tag.substr(0, i);
        // The tag now begins at the opening quote, so the scan for the closing quote starts at 1;
        // a backslash skips the byte after it, so \" does not close the value.
        tag.remove_prefix(i + 1);
        i = 1;
        while (i < tag.size() && tag[i] != '"') {
            if (tag[i] == '\\') i++;
            i++;
        }
        // A value with no closing quote ends the walk without a match.
        if (i >= tag.size()) break;
        std::string_view quoted = tag.substr(0, i + 1);
        tag.remove_prefix(i + 1);
        // The first matching key decides: if its value fails to unquote, nullopt is returned and
        // no later pair with the same key is tried.
        if (name == key) return unquoteTagValue(quoted);
    }
    return std::nullopt;
}

// Returns -1 for any byte that is not a hex digit; the callers treat that as a syntax error.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// strconv.Unquote of a double-quoted Go string; nullopt where Go reports a syntax error.
std::optional<std::string> unquoteTagValue(std::string_view q) {
    // The value must still carry both of its double quotes; they are stripped before decoding.
    if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
    q = q.substr(1, q.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < q.size(); i++) {
        char c = q[i];
        // A bare quote or a raw newline inside the value is a syntax error.
        if (c == '"' || c == '\n') return std::nullopt;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i >= q.size()) return std::nullopt;
        char e = q[i];
        switch (e) {
            case 'a': out += '\a'; continue;
            case 'b': out += '\b'; continue;
            case 'f': out += '\f'; continue;
            case 'n': out += '\n'; continue;
            case 'r': out += '\r'; continue;
            case 't': out += '\t'; continue;
            case 'v': out += '\v'; continue;
            case '\\': out += '\\'; continue;
            case '"': out += '"'; continue;
            default: break;
        }
        int digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
        if (digits) {
            // i sits on the escape letter, and the digits sit at i+1 through i+digits, so all of
            // them must fall before the end.
            if (i + digits >= q.size()) return std::nullopt;
            std::uint32_t v = 0;
            for (int d = 1; d <= digits; d++) {
                int h = hexDigit(q[i + d]);
                if (h < 0) return std::nullopt;
                v = v * 16 + static_cast<std::uint32_t>(h);
            }
            i += digits;
            if (e == 'x') {
                // \x adds one raw byte, which need not be valid UTF-8: \xff adds byte 255.
                out += static_cast<char>(v);
            } else {
                // Code points above 0x10FFFF and the surrogate range cannot become a rune and are
                // refused.
                if (v > 0x10FFFF || (v >= 0xD800 && v < 0xE000)) return std::nullopt;
                appendRune(out, static_cast<char32_t>(v));
            }
            continue;
        }
        // An octal escape is exactly three digits counted from the escape byte itself: \101 gives
        // 65, while \777 gives 511, which is over 255 and refused.
        if (e >= '0' && e <= '7') {
            if (i + 2 >= q.size()) return std::nullopt;
            int v = 0;
            for (int d = 0; d < 3; d++) {
                char o = q[i + d];
                if (o < '0' || o > '7') return std::nullopt;
                v = v * 8 + (o - '0');
            }
            if (v > 255) return std::nullopt;
            out += static_cast<char>(v);
            // Only 2 is added because the loop's own increment steps past the third digit.
            i += 2;
            continue;
        }
        // Any other escape letter, such as \q, is a syntax error.
        return std::nullopt;
    }
    return out;
}

// The options of a field's ostrel tag; all defaults when the field has no such tag.
struct fieldTag {
    bool total = false;
    bool fast = false;
    std::string period;
    std::string name;
};

// Splits the ostrel tag value at commas: total, fast and period=X set their options, and any other
// part is taken as the stored name; `ostrel:"seen_levels,fast"` gives name seen_levels with fast
// set. A missing or malformed struct tag gives the defaults.
fieldTag readTag(const std::string& raw, const std::string& label) {
    fieldTag t;
    auto value = lookupTag(raw, "ostrel");
    if (!value) return t;
    std::size_t start = 0;
    while (true) {
        std::size_t comma = value->find(',', start);
        std::string part = value->substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (part == "total") {
            t.total = true;
        } else if (part == "fast") {
            t.fast = true;
        } else if (part.starts_with("period=")) {
            std::string p = part.substr(7);
            // A second period, or a period other than day, week or month, fails.
            if (!t.period.empty() || (p != "day" && p != "week" && p != "month"))
                throw errorf("{}: a field takes one period, day or week or month", label);
            t.period = p;
        } else {
            // An empty part (from "coins,,fast" or a trailing comma), a name with a dot, or a
            // second name fails.
            if (part.empty() || part.find('.') != std::string::npos || !t.name.empty())
                throw errorf("{}: the ostrel tag must be a non-empty field name without dots", label);
            t.name = part;
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return t;
}

}  // namespace

// Follows actual where it is set, otherwise aliased, until a non-alias type is reached; an invalid
// id is returned unchanged.
int unalias(const typeTable& types, int id) {
    for (int hops = 0; valid(types, id) && types[id].of == kind::alias && hops < maxAliasChain; hops++)
        id = types[id].actual >= 0 ? types[id].actual : types[id].aliased;
    return id;
}

// An instantiated generic is judged by its origin, so ostrel.Value[int] reports Value; pointers,
// slices and unnamed types report empty.
std::string sdkTypeName(const typeTable& types, int id) {
    id = unalias(types, id);
    if (!valid(types, id) || types[id].of != kind::named) return "";
    const goType& t = valid(types, types[id].origin) ? types[types[id].origin] : types[id];
    if (t.pkgPath != sdkPackagePath()) return "";
    return t.name;
}

// Gives "Error" for a package-level function and "Counter.Spend" for a method, taking the
// receiver's name through sdkTypeName; a receiver that is not a named SDK type gives empty.
std::string sdkObjectName(const typeTable& types, const goObject& o) {
    if (o.kind != "func" || o.pkgPath != sdkPackagePath()) return "";
    if (o.recv < 0) return o.name;
    std::string recv = sdkTypeName(types, o.recv);
    return recv.empty() ? "" : recv + "." + o.name;
}

// The table maps an SDK type name to its kind and to whether its first type argument is kept:
// ostrel.Value[int] gives {"value", id of int}, ostrel.Counter gives {"counter", -1}, and any
// other type gives an empty kind.
primitiveKind primitiveOf(const typeTable& types, int id) {
    static const std::map<std::string, std::pair<std::string, bool>> kinds = {
        {"Counter", {"counter", false}}, {"Value", {"value", true}},   {"Set", {"set", true}},
        {"Regen", {"regen", false}},     {"Records", {"records", true}}, {"Timer", {"timer", true}},
        {"SortedSet", {"sortedSet", false}},
    };
    std::string name = sdkTypeName(types, id);
    auto it = kinds.find(name);
    if (it == kinds.end()) return {};
    primitiveKind p{it->second.first, -1};
    if (it->second.second) {
        const goType& t = types[unalias(types, id)];
        if (!t.typeArgs.empty()) p.value = t.typeArgs.front();
    }
    return p;
}

// Scans the package scope for non-alias named struct types with an embedded field whose type is
// the SDK's Player or Project. An embedded *ostrel.Player is a pointer, not a named type, so it
// does not count. The player type is required and the shared type is optional, and neither may
// appear twice.
owners findOwners(const module& m) {
    const typeTable& types = m.types();
    std::map<std::string, std::vector<std::string>> embedders;  // SDK type name to the types embedding it
    std::map<std::string, int> ids;
    for (const auto& entry : m.facts.scope) {
        const goObject& o = entry.object;
        if (o.kind != "type" || o.alias || !valid(types, o.type)) continue;
        const goType& t = types[o.type];
        if (t.of != kind::named || !valid(types, t.underlying) || types[t.underlying].of != kind::structure) continue;
        for (const auto& f : types[t.underlying].fields) {
            if (!f.embedded) continue;
            std::string sdk = sdkTypeName(types, f.type);
            if (sdk != "Player" && sdk != "Project") continue;
            auto& list = embedders[sdk];
            // A type that embeds the same SDK type twice is listed only once, so the error below
            // names only distinct types.
            if (list.empty() || list.back() != entry.name) list.push_back(entry.name);
            ids[entry.name] = o.type;
        }
    }
    for (const char* sdk : {"Player", "Project"}) {
        const auto& list = embedders[sdk];
        // Two or more embedders of one SDK type fail, naming all of them in scope order, for
        // example "types Hero, Player embed ostrel.Player".
        if (list.size() > 1) {
            std::string names;
            for (const auto& n : list) names += (names.empty() ? "" : ", ") + n;
            throw errorf("types {} embed ostrel.{}: a module has one type of each", names, sdk);
        }
    }
    if (embedders["Player"].empty())
        throw errorf(
            "no type embeds ostrel.Player; a module whose data all players share has a player type without fields "
            "next to the type that embeds ostrel.Project");
    const std::string& player = embedders["Player"].front();
    // Each list now holds at most one name, so matching fronts means one type embeds both.
    if (!embedders["Project"].empty() && embedders["Project"].front() == player)
        throw errorf("{} embeds ostrel.Player and ostrel.Project: the data of the player and the shared data are two types",
                     player);
    owners o;
    o.player = ids[player];
    if (!embedders["Project"].empty()) o.shared = ids[embedders["Project"].front()];
    return o;
}

// Turns a Go type into a contract schema by recursion. Slices become arrays of their element,
// pointers become their element made nullable, and maps with string keys become objects whose
// additionalProperties describe the value. Basic types become string, boolean, integer or number.
// Named types resolve to an SDK reference, time.Time, a raw JSON value, or a type of the module
// package that the contract declares; []json.RawMessage becomes
// {"type":"array","items":{"type":"json"}}.
typeSchema describe(const ostrel::contract::contract& c, const typeTable& types, int id,
                    const std::string& modulePackage) {
    id = unalias(types, id);
    // No goType exists for an invalid id, so the message names it with the fixed text "invalid
    // type".
    if (!valid(types, id)) throw errorf("type invalid type is not a basic type or a type of types in manifest.json; declare it there");
    const goType& t = types[id];
    auto refuse = [&] {
        return errorf("type {} is not a basic type or a type of types in manifest.json; declare it there", t.text);
    };
    typeSchema s;
    switch (t.of) {
        case kind::named: {
            std::string sdk = sdkTypeName(types, id);
            if (!sdk.empty())
                for (const auto& r : ostrel::contract::sdkReferences)
                    if (r.type == sdk) {
                        s.ref = std::string(r.ref);
                        return s;
                    }
            if (t.pkgPath == "time" && t.name == "Time") {
                s.type = "string";
                s.format = "date-time";
                return s;
            }
            // A raw JSON value: json.RawMessage, which from Go 1.27 on aliases jsontext.Value.
            if ((t.pkgPath == "encoding/json" && t.name == "RawMessage") ||
                (t.pkgPath == "encoding/json/jsontext" && t.name == "Value")) {
                s.type = "json";
                return s;
            }
            // Only an uninstantiated type of the module package whose name the contract holds
            // becomes a reference; an instantiated generic falls through to the refusal.
            if (t.pkgPath == modulePackage && t.typeArgs.empty() && c.count(t.name))
                return ostrel::contract::typeReference(t.name);
            throw refuse();
        }
        case kind::slice:
            s.type = "array";
            s.items = describe(c, types, t.elem, modulePackage);
            return s;
        case kind::pointer:
            s = describe(c, types, t.elem, modulePackage);
            s.nullable = true;
            return s;
        case kind::map: {
            int key = unalias(types, t.key);
            // A named key type is accepted when its underlying type is a basic string;
            // map[int]string fails with its own message.
            if (valid(types, key) && types[key].of == kind::named) key = unalias(types, types[key].underlying);
            if (!valid(types, key) || types[key].of != kind::basic || types[key].basicClass != "string")
                throw errorf("map keys must be strings in {}", t.text);
            s.type = "object";
            s.additionalProperties = describe(c, types, t.elem, modulePackage);
            return s;
        }
        case kind::basic:
            if (t.basicClass == "string") s.type = "string";
            else if (t.basicClass == "bool") s.type = "boolean";
            else if (t.basicClass == "integer" && t.name != "uintptr") s.type = "integer";
            else if (t.basicClass == "float") s.type = "number";
            else throw refuse();
            return s;
        default:
            throw refuse();
    }
}

// Walks the fields of a struct type in declaration order. For each field it derives the stored
// name, classifies its SDK primitive and checks the tag against that kind. Counters, regens,
// values, sets and sorted sets go into both primitives and lockFields under the stored name; a
// records field recurses into its record type. Player.Inventory Records[Item] whose Item holds
// Count Counter produces "inventory.count", keyed.
std::vector<field> collectFields(const ostrel::contract::contract& c, const module& m, int type,
                                 const std::string& prefix, const std::string& owner,
                                 std::map<std::string, ostrel::contract::primitive>& primitives,
                                 std::map<std::string, ostrel::contract::lockedField>& lockFields) {
    const typeTable& types = m.types();
    const goType& named = m.type(type);
    const std::string& typeName = named.name;
    bool inRecord = !prefix.empty();
    // A named type is read through its underlying type, and any other type is used as it is;
    // either way it must be a struct.
    const goType& under = m.type(named.of == kind::named ? named.underlying : type);
    if (under.of != kind::structure) throw errorf("{}: a state type must be a struct", typeName);

    std::vector<field> out;
    for (const auto& f : under.fields) {
        std::string label = typeName + "." + f.name;
        if (f.embedded) {
            std::string sdk = sdkTypeName(types, f.type);
            // The only embedded field allowed is the owner's own marker, Player in the player type
            // or Project in the shared type, and never inside a record; every other embed fails.
            bool ownerMark = !inRecord && ((sdk == "Player" && owner.empty()) || (sdk == "Project" && owner == "project"));
            if (ownerMark) continue;
            throw errorf("{}: embedded field {} is not supported in a state type", typeName, m.type(f.type).text);
        }
        if (f.name == "_")
            throw errorf("{}: a blank field holds no state, and the glue, which sets every state field by its name, "
                         "cannot set it; name the field",
                         label);
        fieldTag tag = readTag(f.tag, label);
        field fd;
        fd.name = f.name;
        // The default stored name is lowerFirst of the Go name (Coins gives coins); a tag name
        // replaces it, and inside a record it gets the records field's name as prefix.
        fd.wire = tag.name.empty() ? lowerFirst(f.name) : tag.name;
        if (inRecord) fd.wire = prefix + "." + fd.wire;
        auto p = primitiveOf(types, f.type);
        fd.kind = p.kind;
        fd.value = p.value;

        // primitives is shared across the player type, the shared type and their records, so
        // World.Coins and Player.Coins both stored as coins collide; timers and records are never
        // entered, so they are not checked.
        if (fd.kind != "timer" && fd.kind != "records" && primitives.count(fd.wire))
            throw errorf("{}: field {} is declared twice", label, quote(fd.wire));
        // The order of these checks picks the message: a fast counter with a period hits the
        // fast-period rule before the period rule, and a sorted set with a period gets its own
        // hint.
        if (tag.total && fd.kind != "sortedSet") throw errorf("{}: only a ostrel.SortedSet keeps a total", label);
        if (tag.fast && fd.kind != "counter" && fd.kind != "set")
            throw errorf("{}: only a ostrel.Counter or a ostrel.Set is fast", label);
        if (tag.fast && !tag.period.empty()) throw errorf("{}: a fast counter has no period", label);
        if (!tag.period.empty() && fd.kind == "sortedSet")
            throw errorf("{}: a ostrel.SortedSet takes its period on each call, .Period(ostrel.Week)", label);
        if (!tag.period.empty() && fd.kind != "counter") throw errorf("{}: only a ostrel.Counter takes a period", label);

        ostrel::contract::primitive prim;
        ostrel::contract::lockedField locked;
        // owner is empty for the player type and "project" for the shared type, and both entries
        // carry it.
        prim.owner = locked.owner = owner;
        if (fd.kind == "sortedSet") {
            if (owner.empty())
                throw errorf("{}: a sorted set is shared by all players, declare it in the type that embeds ostrel.Project",
                             label);
            if (inRecord) throw errorf("{}: a sorted set is a field of the shared type, not of a record", label);
            prim.type = locked.type = "sortedSet";
            prim.total = locked.total = tag.total;
            primitives[fd.wire] = prim;
            lockFields[fd.wire] = locked;
        } else if (fd.kind == "counter" || fd.kind == "regen" || fd.kind == "value" || fd.kind == "set") {
            prim.type = locked.type = fd.kind;
            // A primitive inside a record is keyed, one value per record.
            prim.keyed = locked.keyed = inRecord;
            prim.period = locked.period = tag.period;
            prim.fast = locked.fast = tag.fast;
            if (fd.kind == "value" || fd.kind == "set") {
                typeSchema s;
                try {
                    // The value type is described against the state type's own package; a failure
                    // is wrapped with the field label, as in "Player.Best: map keys must be
                    // strings in map[int]string".
                    s = describe(c, types, fd.value, named.pkgPath);
                } catch (const error& e) {
                    throw e.wrap(label);
                }
                json::value form = c.inlineForm(s);
                if (fd.kind == "value") {
                    locked.schema = form;
                } else if (const json::value* t = form.find("type"); t && t->isString()) {
                    prim.member = locked.member = t->text();
                }
            }
            primitives[fd.wire] = prim;
            lockFields[fd.wire] = locked;
        } else if (fd.kind == "timer") {
            if (inRecord)
                throw errorf("{}: a timer is a field of the player type or the shared type; several timers of one kind take a Key",
                             label);
        } else if (fd.kind == "records") {
            if (inRecord) throw errorf("{}: records do not nest", label);
            // The record type must be a named type of the state type's package; the recursive call
            // then requires it to be a struct and reports under the record type's name.
            int r = unalias(types, fd.value);
            if (m.type(r).of != kind::named || m.type(r).pkgPath != named.pkgPath)
                throw errorf("{}: the record type must be a struct of this package", label);
            fd.record = r;
            // The records field's stored name becomes the prefix, and a non-empty prefix makes the
            // nested call refuse further records, timers, sorted sets and embeds.
            fd.fields = collectFields(c, m, r, fd.wire, owner, primitives, lockFields);
        } else {
            throw errorf(
                "{}: type {} is not a ostrel.Counter, ostrel.Value, ostrel.Set, ostrel.Regen, ostrel.Records, "
                "ostrel.Timer or ostrel.SortedSet",
                label, m.type(f.type).text);
        }
        out.push_back(std::move(fd));
    }
    return out;
}

}  // namespace ostrel::module
