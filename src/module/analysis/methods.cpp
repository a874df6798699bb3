// The callable methods of the owner types: functions, event handlers and timer handlers, with their
// directives and signatures.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/failure.h"
#include "base/unicode.h"
#include "module/analysis/analysis.h"

namespace ostrel::module {

namespace {


// Splits on runs of Unicode whitespace, decoding rune by rune so multibyte letters stay whole;
// leading, trailing and repeated spaces yield no empty fields, so "query  server" gives two
// fields.
std::vector<std::string> fields(std::string_view s) {
    std::vector<std::string> out;
    std::string cur;
    bool in = false;
    std::size_t i = 0;
    while (i < s.size()) {
        auto [r, n] = decodeRune(s.substr(i));
        std::string_view bytes = s.substr(i, n);
        i += n;
        if (isSpace(r)) {
            if (in) out.push_back(std::move(cur));
            cur.clear();
            in = false;
        } else {
            cur += bytes;
            in = true;
        }
    }
    if (in) out.push_back(std::move(cur));
    return out;
}

bool isASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A name= value must start with an ASCII letter and hold only ASCII letters, digits and
// underscores after it; "2x" and "a-b" are refused.
bool validWire(std::string_view w) {
    if (w.empty() || !isASCIILetter(w[0])) return false;
    return std::all_of(w.begin() + 1, w.end(),
                       [](char c) { return isASCIILetter(c) || (c >= '0' && c <= '9') || c == '_'; });
}

// Exported means the first rune is upper case; an empty name decodes to zero bytes and counts as
// unexported.
bool exported(std::string_view name) {
    auto [r, n] = decodeRune(name);
    return n > 0 && isUpper(r);
}

constexpr std::string_view typesPrefix = "#/types/";

}  // namespace

// Lowers the leading run of upper-case runes, but keeps the last of them when a lower-case rune
// follows, since it starts the next word: HTTPServer has five leading capitals, the e drops the
// count to four, giving httpServer; Name gives name and ID gives id.
std::string wireName(std::string_view name) {
    std::vector<std::pair<char32_t, std::string_view>> runes;
    for (std::size_t i = 0; i < name.size();) {
        auto [r, n] = decodeRune(name.substr(i));
        if (n == 0) break;
        runes.push_back({r, name.substr(i, n)});
        i += n;
    }
    std::size_t upper = 0;
    while (upper < runes.size() && isUpper(runes[upper].first)) upper++;
    if (upper > 1 && upper < runes.size() && isLower(runes[upper].first)) upper--;
    std::string out;
    for (std::size_t i = 0; i < runes.size(); i++) {
        if (i < upper)
            appendRune(out, toLower(runes[i].first));
        else
            out += runes[i].second;
    }
    return out;
}

std::string lowerFirst(std::string_view text) {
    if (text.empty()) return "";
    auto [r, n] = decodeRune(text);
    // An undecodable first byte is returned unchanged rather than replaced.
    if (r == runeError && n <= 1) return std::string(text);
    std::string out;
    appendRune(out, toLower(r));
    out += text.substr(n);
    return out;
}

bool isError(const module& m, int type) {
    // An alias of error (type E = error) is the same type.
    return type >= 0 && unalias(m.types(), type) == m.facts.errorType;
}

// A second directive comment throws. For on, the single argument becomes the wire and may hold at
// most one dot; for query and mutation each option may appear once and name= sets the wire, so
// //ostrel:query server name=getCart gives server and wire getCart.
directive parseDirective(const commentGroup& doc) {
    directive d;
    for (const auto& c : doc) {
        if (!c.text.starts_with(directivePrefix) || c.text.size() <= 8) continue;
        if (d.text) throw errorf("a function takes one directive");
        auto parts = fields(std::string_view(c.text).substr(directivePrefix.size()));
        if (parts.empty() || (parts[0] != "query" && parts[0] != "mutation" && parts[0] != "on"))
            throw errorf("unknown directive {}, want //ostrel:query, //ostrel:mutation or //ostrel:on", c.text);
        d.text = c;
        d.kind = parts[0];
        if (d.kind == "on") {
            if (parts.size() != 2 || std::count(parts[1].begin(), parts[1].end(), '.') > 1)
                throw errorf("directive {}: want //ostrel:on <module>.<event>, or //ostrel:on <event> of this module",
                             c.text);
            d.wire = parts[1];
            continue;
        }
        for (std::size_t i = 1; i < parts.size(); i++) {
            const std::string& p = parts[i];
            if (p == "server" && !d.server) {
                d.server = true;
            } else if (p == "export" && !d.exported) {
                d.exported = true;
            } else if (p.starts_with("name=") && d.wire.empty() && validWire(std::string_view(p).substr(5))) {
                d.wire = p.substr(5);
            } else {
                throw errorf(
                    "directive option {}: want server, export or one name=<name> of letters, digits and underscores "
                    "starting with a letter",
                    quote(p));
            }
        }
    }
    return d;
}

// A bare event name is completed with this module, so on Bought in module shop becomes the wire
// shop.Bought. An own event needs a parameter of the named type in this package listed for it;
// another module's event must be required, and its payload reference, with the types prefix cut,
// must match the parameter's type name and package name.
void checkHandler(const module& m, const dependencies& deps, method& h, const ostrel::contract::source& src) {
    std::string mod, event;
    if (auto dot = h.wire.find('.'); dot == std::string::npos) {
        mod = src.module;
        event = h.wire;
        h.wire = mod + "." + event;
    } else {
        mod = h.wire.substr(0, dot);
        event = h.wire.substr(dot + 1);
    }
    const goType* p = nullptr;
    // Aliases are followed first, so an alias of the payload type is accepted; an unnamed type
    // leaves p null and fails below.
    if (h.parameter >= 0) {
        const goType& t = m.type(unalias(m.types(), h.parameter));
        if (t.of == goType::kind::named) p = &t;
    }
    if (mod == src.module) {
        auto it = src.events.find(event);
        if (it == src.events.end())
            throw errorf("the module declares no event {} under events of manifest.json", quote(event));
        if (h.result >= 0 || !p || p->pkgPath != m.packagePath() || p->name != it->second)
            throw errorf("a handler of {} takes {} and returns error", event, it->second);
        return;
    }
    auto dep = deps.find(mod);
    if (dep == deps.end()) throw errorf("subscribes to {}, but {} is not in requires of manifest.json", h.wire, quote(mod));
    auto ev = dep->second.events.find(event);
    if (ev == dep->second.events.end()) throw errorf("the module {} declares no event {}", mod, quote(event));
    std::string r = ev->second.payload.ref;
    if (r.starts_with(typesPrefix)) r = r.substr(typesPrefix.size());
    if (h.result >= 0 || !p || p->pkgName != mod || p->name != r)
        throw errorf("a handler of {} takes {}.{} and returns error", h.wire, mod, r);
}

// Walks the methods declared on the player or shared type, turning each with a directive, or named
// On<Field> after a timer field, into a method record; then it rejects stray directives and
// unhandled timers and returns the records ordered by wire.
std::vector<method> collectMethods(const module& m, int player, int shared, const dependencies& deps,
                                   const std::vector<field>& playerFields, const ostrel::contract::source& src,
                                   const std::vector<field>& sharedFields) {
    // Timer handlers still to be found, per owner type: "On<Field>" to the timer field.
    std::map<int, std::map<std::string, const field*>> pending;
    for (const auto& f : playerFields)
        if (f.kind == "timer") pending[player]["On" + f.name] = &f;
    if (shared >= 0)
        for (const auto& f : sharedFields)
            if (f.kind == "timer") pending[shared]["On" + f.name] = &f;

    const std::string& playerName = m.type(player).name;
    std::set<std::pair<std::string, int>> used;  // directive comments by file and offset
    std::map<std::string, std::string> wires;    // wire to the Go name of its method
    std::vector<method> out;

    for (const auto& file : m.facts.files) {
        for (const auto& decl : file.methods) {
            // The receiver check comes first because shared is -1 when there is no shared type,
            // and a declaration without a receiver must not match it.
            if (decl.recv < 0 || (decl.recv != player && decl.recv != shared)) continue;
            const std::string& recvName = m.type(decl.recv).name;
            std::string label = m.position(decl.pos) + ": " + recvName + "." + decl.name;
            directive d;
            try {
                d = parseDirective(decl.doc);
            } catch (const error& e) {
                throw e.wrap(label);
            }
            method h;
            h.name = decl.name;
            h.shared = decl.recv == shared;
            const field* timer = nullptr;
            // A directive wins over the timer name: a method called On<Field> that has a directive
            // is not taken as the timer's handler, so that timer is then reported as unhandled.
            if (d.text) {
                if (h.shared)
                    throw errorf(
                        "{}: functions and handlers of events are methods of the player type {}; it reaches the shared "
                        "type through {}.{}()",
                        label, playerName, lowerFirst(playerName), recvName);
                // Kept by file and offset so the sweep over all comments below can tell which
                // directives were consumed.
                used.insert({d.text->pos.file, d.text->pos.offset});
                h.kind = d.kind;
                h.wire = d.wire;
                h.server = d.server;
                h.exported = d.exported;
            } else if (auto& p = pending[decl.recv]; p.count(decl.name)) {
                timer = p[decl.name];
                // Erasing marks the timer handled; whatever stays pending is an error at the end.
                p.erase(decl.name);
                h.kind = "timer";
                h.wire = "timer:" + timer->wire;
            } else {
                // Unexported methods, and exported methods of the shared type, are skipped as
                // helpers.
                if (exported(decl.name) && decl.recv == player)
                    throw errorf(
                        "{}: an exported method of the player type needs //ostrel:query, //ostrel:mutation or "
                        "//ostrel:on on the line above, or the name On<Field> of a timer field; unexport it if it is a "
                        "helper",
                        label);
                continue;
            }

            const goType& sig = m.type(decl.signature);
            if (sig.params.size() > 1 || sig.variadic) throw errorf("{}: a function takes at most one parameter", label);
            // The last result must be error or an alias of it; a lone error leaves result at -1,
            // while (T, error) records T.
            if (sig.results.empty() || sig.results.size() > 2 || !isError(m, sig.results.back()))
                throw errorf("{}: a function returns error or (T, error)", label);
            if (sig.params.size() == 1) h.parameter = sig.params[0];
            if (sig.results.size() == 2) h.result = sig.results[0];
            // Without name=, the wire comes from the Go name, so GetCart gives getCart; on
            // handlers and timers already carry a wire.
            if (h.wire.empty()) h.wire = wireName(h.name);

            // A timer handler takes exactly the timer field's value type, compared after
            // unaliasing, and returns only error.
            if (timer && (h.result >= 0 || h.parameter < 0 ||
                          unalias(m.types(), h.parameter) != unalias(m.types(), timer->value)))
                throw errorf("{}: the handler of the timer {}.{} takes {} and returns error", label, recvName,
                             timer->name, m.type(timer->value).text);
            if (h.kind == "on") {
                try {
                    checkHandler(m, deps, h, src);
                } catch (const error& e) {
                    throw e.wrap(label);
                }
            }
            // Wires must be unique across both owner types, timer and event wires included; the
            // later one found is reported.
            if (auto it = wires.find(h.wire); it != wires.end())
                throw errorf("{}: function name {} is already used by {}.{}", label, quote(h.wire), playerName,
                             it->second);
            wires[h.wire] = h.name;
            out.push_back(std::move(h));
        }
    }

    // Scans every comment group of the parsed files, so a directive above a plain function or a
    // type is caught too.
    for (const auto& file : m.files)
        for (const auto& group : file.comments)
            for (const auto& c : group) {
                if (c.text.size() <= 8 || !c.text.starts_with(directivePrefix)) continue;
                if (used.count({c.pos.file, c.pos.offset})) continue;
                throw errorf("{}: {} must be on the line above a method of the player type {}", m.position(c.pos),
                             c.text, playerName);
            }

    // Only the first leftover timer per owner, in key order, is reported, the player type before
    // the shared one.
    for (int owner : {player, shared}) {
        if (owner < 0) continue;
        auto& p = pending[owner];
        if (p.empty()) continue;
        const auto& [key, f] = *p.begin();
        const std::string& typeName = m.type(owner).name;
        throw errorf("{}.{}: the timer needs its handler, a method {}({}) error of {} without a directive", typeName,
                     f->name, key, m.type(f->value).text, typeName);
    }

    // Sorting by wire makes the output order independent of file order.
    std::stable_sort(out.begin(), out.end(), [](const method& a, const method& b) { return a.wire < b.wire; });
    return out;
}

}  // namespace ostrel::module
