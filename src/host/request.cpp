/*
 * Decodes one JSON request line into a request and writes answers as single JSON lines, with
 * helpers to compact, split and decode JSON text. One scanner class walks the text by byte
 * position: it checks strings, numbers and words, copies a compact form of a value when asked, and
 * tracks nested containers on a character stack instead of recursing. decodeRequest reads the
 * top-level object one member at a time, maps each key to a request field through the fields
 * table, and lets member store or skip the value. Syntax errors stop decoding at once, while type
 * mismatches are remembered and reported only if the whole line parses. The scanner keeps only its
 * first error in problem, so callers copy sc.problem after a false return.
 */
#include "host/request.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstring>

#include "base/json.h"
#include "base/unicode.h"

namespace ostrel::host {

// Resets every field to its empty value; decodeRequest calls this first, so a member missing from
// the line leaves its field at these defaults.
void request::clear() {
    op.clear();
    name.clear();
    key.clear();
    field.clear();
    function.clear();
    amount = 0;
    hasBody = false;
    body.clear();
    sent = {};
    asset.clear();
    at.reset();
    every = 0;
    max = 0;
    member.clear();
    previous = false;
    period.clear();
    order.clear();
    player.clear();
    mutation = false;
    commit = false;
    shared = false;
}

// Resets the answer for reuse; from this state appendResponse writes body as null and omits trap,
// log, abi and version.
void response::clear() {
    number = 0;
    found = false;
    body.clear();
    error.clear();
    message.clear();
    trap.clear();
    log.clear();
    abi = 0;
    version.clear();
}

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// Writes n in decimal; 24 bytes hold the longest int64, "-9223372036854775808" at 20 characters,
// so to_chars cannot run out of room.
void appendInt(std::string& out, std::int64_t n) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, static_cast<std::size_t>(end - buf));
}

// Kinds told apart by a value's first byte; none marks a byte that starts no value, or the end of
// input.
enum class literal : std::uint8_t { none, string, number, boolean, null, array, object };

// Names a kind as the type error messages spell it; boolean reads "bool", and none falls to "null"
// along with null itself.
std::string_view kindName(literal k) {
    switch (k) {
        case literal::string: return "string";
        case literal::number: return "number";
        case literal::boolean: return "bool";
        case literal::array: return "array";
        case literal::object: return "object";
        default: return "null";
    }
}

// The string scanner stops at the bytes of escapeClass: the quote, the backslash and control bytes end
// or break a literal, and the rest need escaping in the copies answers carry.
constexpr const auto& byteClass = escapeClass;

// The scanner reads JSON the way Go's decoder checks it: strict syntax, raw bytes of any value in
// strings, nesting bounded by json::maxDepth. Nested values are walked with an explicit stack.
class scanner {
public:
    // The scanner only views text, so the text must outlive it and every view taken through
    // text().
    explicit scanner(std::string_view text) : s_(text) {}

    // The first error message; stays empty while reading succeeds.
    std::string problem;
    // Offset of the next unread byte; decodeRequest and splitArray also move it directly between
    // scanner calls.
    std::size_t pos = 0;

    bool atEnd() { return pos >= s_.size(); }

    // Skips exactly the four JSON whitespace bytes: space, tab, newline and carriage return.
    void space() {
        while (pos < s_.size()) {
            char c = s_[pos];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            pos++;
        }
    }

    // Records a message only if none is recorded yet, so the innermost failure wins over callers
    // that call fail on their way out. It always returns false, which lets callers write return
    // fail(...). At the end of input the context is ignored, which is why end checks pass an empty
    // one.
    bool fail(std::string_view context) {
        if (problem.empty()) {
            if (pos >= s_.size())
                problem = "unexpected end of JSON input";
            else
                problem = fmt::format("invalid character {} {}", json::showChar(s_.substr(pos)), context);
        }
        return false;
    }

    // The kind of the value that starts here, without reading it.
    literal peekKind() {
        // Only the first byte is checked: 't' is reported as boolean before word has verified
        // "true".
        if (pos >= s_.size()) return literal::none;
        switch (s_[pos]) {
            case '"': return literal::string;
            case '{': return literal::object;
            case '[': return literal::array;
            case 't':
            case 'f': return literal::boolean;
            case 'n': return literal::null;
            default:
                if (s_[pos] == '-' || (s_[pos] >= '0' && s_[pos] <= '9')) return literal::number;
                return literal::none;
        }
    }

    // A string literal, read past; plain tells whether its bytes are its value (no escape and no byte
    // beyond ASCII), html whether it holds <, > or &.
    bool skipString(bool& plain, bool& html) {
        const char* p = s_.data();
        std::size_t n = s_.size();
        pos++;  // the opening quote
        plain = true;
        html = false;
        for (;;) {
            while (pos < n && byteClass[static_cast<unsigned char>(p[pos])] == 0) pos++;
            // A literal with no closing quote runs off the end here.
            if (pos >= n) return fail("");
            unsigned char c = static_cast<unsigned char>(p[pos]);
            if (c == '"') break;
            // Raw control bytes may not appear inside a literal; they must be written as escapes.
            if (c < 0x20) return fail("in string literal");
            if (c == '\\') {
                plain = false;
                pos++;
                if (pos >= n) return fail("");
                char e = p[pos];
                if (e == 'u') {
                    // Checks the four hex digits at pos+1 to pos+4 without consuming them, moving
                    // pos onto the bad byte only to report it; on success pos += 5 skips the 'u'
                    // and the digits.
                    for (int i = 1; i <= 4; i++) {
                        if (pos + i >= n) {
                            pos += i;
                            return fail("");
                        }
                        if (!std::isxdigit(static_cast<unsigned char>(p[pos + i]))) {
                            pos += i;
                            return fail("in \\u hexadecimal character escape");
                        }
                    }
                    pos += 5;
                    continue;
                }
                // strchr also finds its argument's terminating NUL, so a zero byte after the
                // backslash needs the explicit e == 0 test.
                if (!std::strchr("\"\\/bfnrt", e) || e == 0) return fail("in string escape code");
                pos++;
                continue;
            }
            // A byte that stops the fast loop but is not a quote, backslash or control byte: at
            // 0x80 or above it needs UTF-8 checking, so the value is no longer plain.
            if (c >= 0x80)
                plain = false;
            else
                html = true;  // <, > or &
            pos++;
        }
        pos++;  // the closing quote
        return true;
    }

    // A string literal; its value goes to out when given. The compact copy (with HTML escapes) goes to
    // copy when given.
    bool string(std::string* out, std::string* copy) {
        // start keeps the opening quote, so lit spans the whole literal with both quotes.
        std::size_t start = pos;
        bool plain, html;
        if (!skipString(plain, html)) return false;
        std::string_view lit = s_.substr(start, pos - start);
        if (copy) {
            // Only a plain literal without <, > or & can be copied byte for byte; anything else
            // goes through appendEscaped.
            if (plain && !html)
                copy->append(lit);
            else
                appendEscaped(*copy, lit);
        }
        if (out) {
            // A plain value is the bytes between the quotes: for "abc", 5 bytes long, that is
            // offset 1, length 3.
            if (plain) {
                out->clear();
                out->append(lit.data() + 1, lit.size() - 2);
            } else {
                unescape(lit, *out);
            }
        }
        return true;
    }

    bool number() {
        // Grammar: optional minus, then a single 0 or a run of digits, then an optional fraction
        // and exponent, each needing at least one digit.
        if (s_[pos] == '-') {
            pos++;
            if (pos >= s_.size()) return fail("");
            if (s_[pos] < '0' || s_[pos] > '9') return fail("in numeric literal");
        }
        // A leading zero ends the integer part: for 012 only 0 is read, and the 12 left behind
        // fails at the caller's next check.
        if (s_[pos] == '0') {
            pos++;
        } else {
            while (pos < s_.size() && s_[pos] >= '0' && s_[pos] <= '9') pos++;
        }
        if (pos < s_.size() && s_[pos] == '.') {
            pos++;
            if (pos >= s_.size()) return fail("");
            if (s_[pos] < '0' || s_[pos] > '9') return fail("after decimal point in numeric literal");
            while (pos < s_.size() && s_[pos] >= '0' && s_[pos] <= '9') pos++;
        }
        if (pos < s_.size() && (s_[pos] == 'e' || s_[pos] == 'E')) {
            pos++;
            // The exponent sign is optional but a digit must follow: 1e+ fails at the end, 1e+x in
            // the exponent.
            if (pos < s_.size() && (s_[pos] == '+' || s_[pos] == '-')) pos++;
            if (pos >= s_.size()) return fail("");
            if (s_[pos] < '0' || s_[pos] > '9') return fail("in exponent of numeric literal");
            while (pos < s_.size() && s_[pos] >= '0' && s_[pos] <= '9') pos++;
        }
        return true;
    }

    // Matches w byte by byte; on a difference the message names the byte of w that was expected
    // there.
    bool word(std::string_view w) {
        for (std::size_t i = 0; i < w.size(); i++) {
            if (pos >= s_.size()) return fail("");
            if (s_[pos] != w[i]) return fail(fmt::format("in literal {} (expecting {})", w, json::showChar(w.substr(i, 1))));
            pos++;
        }
        return true;
    }

    // One scalar (string, number, true, false, null).
    bool scalar(std::string* copy) {
        // start lets non-string scalars be copied as their raw text; strings are copied by string
        // itself, with escaping.
        std::size_t start = pos;
        switch (peekKind()) {
            case literal::string: return string(nullptr, copy);
            case literal::number:
                if (!number()) return false;
                break;
            case literal::boolean:
                if (!word(s_[pos] == 't' ? "true" : "false")) return false;
                break;
            case literal::null:
                if (!word("null")) return false;
                break;
            // Anything peekKind cannot classify, including the end of input, fails here.
            default: return fail("looking for beginning of value");
        }
        if (copy) copy->append(s_.substr(start, pos - start));
        return true;
    }

    // Any value, nested ones included; its compact form goes to copy when given. `outer` counts the
    // containers the value is inside of, against the nesting limit.
    bool value(std::string* copy, std::size_t outer = 0) {
        // One '{' or '[' per open container, innermost last; running as a loop means deep nesting
        // never deepens the call stack.
        std::string& stack = stack_;
        stack.clear();
        for (;;) {
            // At the start of a value.
            space();
            if (pos >= s_.size()) return fail("");
            char c = s_[pos];
            if (c == '{' || c == '[') {
                // The limit counts containers open here plus the outer ones the caller passes: a
                // member of the request object passes outer 1, so with a limit of N it may open at
                // most N-1 more.
                if (outer + stack.size() >= static_cast<std::size_t>(json::maxDepth)) {
                    // Set directly because fail would describe the current byte rather than the
                    // depth.
                    problem = "exceeded max depth";
                    return false;
                }
                stack.push_back(c);
                pos++;
                if (copy) *copy += c;
                space();
                char close = c == '{' ? '}' : ']';
                // An empty container is a complete value, so control falls through to the closing
                // loop; otherwise the outer loop restarts to read the first element, after the
                // first key for an object.
                if (pos < s_.size() && s_[pos] == close) {
                    pos++;
                    if (copy) *copy += close;
                    stack.pop_back();
                } else if (c == '{') {
                    if (!objectKey(copy)) return false;
                    continue;
                } else {
                    continue;
                }
            } else if (!scalar(copy)) {
                return false;
            }
            // After a value: close containers until one takes another element.
            for (;;) {
                // An empty stack means the outermost value is done and pos is just past it.
                if (stack.empty()) return true;
                space();
                if (pos >= s_.size()) return fail("");
                char top = stack.back();
                char d = s_[pos];
                // A comma means the innermost container takes another element: for an object its
                // key and colon are read now, and the outer loop then reads the value.
                if (d == ',') {
                    pos++;
                    if (copy) *copy += ',';
                    if (top == '{') {
                        space();
                        if (!objectKey(copy)) return false;
                    }
                    break;
                }
                // Only the closer matching the innermost opener pops it, so [1} fails after the
                // array element.
                if ((top == '{' && d == '}') || (top == '[' && d == ']')) {
                    pos++;
                    if (copy) *copy += d;
                    stack.pop_back();
                    continue;
                }
                return fail(top == '{' ? "after object key:value pair" : "after array element");
            }
        }
    }

    // A member's key and its colon, inside an object.
    bool objectKey(std::string* copy) {
        // Expects pos on the key's opening quote with whitespace already skipped by the caller;
        // leaves pos just past the colon.
        if (pos >= s_.size()) return fail("");
        if (s_[pos] != '"') return fail("looking for beginning of object key string");
        if (!string(nullptr, copy)) return false;
        space();
        if (pos >= s_.size()) return fail("");
        if (s_[pos] != ':') return fail("after object key");
        pos++;
        if (copy) *copy += ':';
        return true;
    }

    // The whole input, for callers that slice raw text between two positions.
    std::string_view text() const { return s_; }

    // The string literal's value: escapes resolved, invalid UTF-8 and lone surrogates as U+FFFD.
    static void unescape(std::string_view lit, std::string& out) {
        // Expects lit already accepted by skipString, so escapes are well formed and hex4 always
        // finds four hex digits; i and end step over the two quotes.
        out.clear();
        std::size_t i = 1, end = lit.size() - 1;
        while (i < end) {
            unsigned char c = static_cast<unsigned char>(lit[i]);
            if (c == '\\') {
                char e = lit[i + 1];
                i += 2;
                switch (e) {
                    case 'b': out += '\b'; break;
                    case 'f': out += '\f'; break;
                    case 'n': out += '\n'; break;
                    case 'r': out += '\r'; break;
                    case 't': out += '\t'; break;
                    case 'u': {
                        char32_t r = hex4(lit.substr(i));
                        i += 4;
                        if (r >= 0xD800 && r < 0xE000) {
                            char32_t low = 0;
                            // i + 6 <= end keeps the six bytes of the second escape before the
                            // closing quote.
                            if (r < 0xDC00 && i + 6 <= end && lit[i] == '\\' && lit[i + 1] == 'u' &&
                                (low = hex4(lit.substr(i + 2))) >= 0xDC00 && low < 0xE000) {
                                r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
                                i += 6;
                            } else {
                                r = runeError;
                            }
                        }
                        appendRune(out, r);
                        break;
                    }
                    default: out += e;
                }
                continue;
            }
            if (c < 0x80) {
                out += static_cast<char>(c);
                i++;
                continue;
            }
            // A failed decode of at most one byte is replaced by runeError and passed one byte at
            // a time; a decoded sequence is copied unchanged.
            auto [r, n] = decodeRune(lit.substr(i, end - i));
            if (r == runeError && n <= 1) {
                appendRune(out, runeError);
                i++;
                continue;
            }
            out.append(lit.substr(i, n));
            i += n;
        }
    }

private:
    // The text being read; pos indexes into it.
    std::string_view s_;
    std::string stack_;  // the open containers; short enough to need no allocation for most values

    // Reads four hex digits of either case with no checks, relying on skipString having validated
    // them: "00e9" gives 0xE9.
    static char32_t hex4(std::string_view h) {
        char32_t r = 0;
        for (int k = 0; k < 4; k++) {
            char c = h[k];
            r <<= 4;
            if (c >= '0' && c <= '9')
                r |= static_cast<char32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                r |= static_cast<char32_t>(c - 'a' + 10);
            else
                r |= static_cast<char32_t>(c - 'A' + 10);
        }
        return r;
    }

    // A string literal copied as answers carry raw values: <, >, & and U+2028, U+2029 escaped.
    static void appendEscaped(std::string& out, std::string_view lit) {
        // start marks the first byte not yet appended, so unchanged runs go out in one append.
        std::size_t start = 0;
        for (std::size_t i = 0; i < lit.size(); i++) {
            unsigned char c = static_cast<unsigned char>(lit[i]);
            if (c == '<' || c == '>' || c == '&') {
                out.append(lit.substr(start, i - start));
                out += "\\u00";
                out += hexDigits[c >> 4];
                out += hexDigits[c & 0xF];
                start = i + 1;
            } else if (c == 0xE2 && i + 2 < lit.size() && static_cast<unsigned char>(lit[i + 1]) == 0x80 &&
                       (static_cast<unsigned char>(lit[i + 2]) & ~1u) == 0xA8) {
                out.append(lit.substr(start, i - start));
                out += "\\u202";
                out += hexDigits[static_cast<unsigned char>(lit[i + 2]) & 0xF];
                start = i + 3;
                i += 2;
            }
        }
        // The rest after the last escape, closing quote included.
        out.append(lit.substr(start));
    }
};

// Starts at none (0), so table entry i holds slot i + 1.
enum class slot : std::uint8_t {
    none, op, name, key, field, function, amount, body, asset, at, every, max, member, previous, period, order,
    player, mutation, commit, shared
};

struct fieldName {
    std::string_view name;
    slot which;
};

constexpr fieldName fields[] = {
    {"op", slot::op},         {"name", slot::name},       {"key", slot::key},           {"field", slot::field},
    {"function", slot::function}, {"amount", slot::amount}, {"body", slot::body},       {"asset", slot::asset},
    {"at", slot::at},         {"every", slot::every},     {"max", slot::max},           {"member", slot::member},
    {"previous", slot::previous}, {"period", slot::period}, {"order", slot::order},     {"player", slot::player},
    {"mutation", slot::mutation}, {"commit", slot::commit}, {"shared", slot::shared},
};

// N counts the literal's terminating NUL, hence N - 1.
template <std::size_t N>
bool is(std::string_view key, const char (&name)[N]) {
    return key.size() == N - 1 && std::memcmp(key.data(), name, N - 1) == 0;
}

// The field a key names exactly, found by its first byte.
const fieldName* exactField(std::string_view key) {
    // Maps a slot to its table entry, relying on the slot-order check below.
    auto at = [](slot s) { return &fields[static_cast<std::size_t>(s) - 1]; };
    if (key.empty()) return nullptr;
    // Dispatch on the first byte keeps an exact lookup to at most three comparisons; other
    // spellings miss here and fall to findField's loop.
    switch (key[0]) {
        case 'o':
            if (is(key, "op")) return at(slot::op);
            if (is(key, "order")) return at(slot::order);
            break;
        case 'n':
            if (is(key, "name")) return at(slot::name);
            break;
        case 'k':
            if (is(key, "key")) return at(slot::key);
            break;
        case 'f':
            if (is(key, "field")) return at(slot::field);
            if (is(key, "function")) return at(slot::function);
            break;
        case 'a':
            if (is(key, "amount")) return at(slot::amount);
            if (is(key, "asset")) return at(slot::asset);
            if (is(key, "at")) return at(slot::at);
            break;
        case 'b':
            if (is(key, "body")) return at(slot::body);
            break;
        case 'e':
            if (is(key, "every")) return at(slot::every);
            break;
        case 'm':
            if (is(key, "max")) return at(slot::max);
            if (is(key, "member")) return at(slot::member);
            if (is(key, "mutation")) return at(slot::mutation);
            break;
        case 'p':
            if (is(key, "player")) return at(slot::player);
            if (is(key, "period")) return at(slot::period);
            if (is(key, "previous")) return at(slot::previous);
            break;
        case 'c':
            if (is(key, "commit")) return at(slot::commit);
            break;
        case 's':
            if (is(key, "shared")) return at(slot::shared);
            break;
        default: break;
    }
    return nullptr;
}

// exactField finds a field by its slot: the table lists them in slot order.
static_assert([] {
    for (std::size_t i = 0; i < std::size(fields); i++)
        if (static_cast<std::size_t>(fields[i].which) != i + 1) return false;
    return true;
}());

// An exact name is tried first; failing that, the first entry json::equalFold accepts is taken.
// Keys matching no entry give nullptr and their values are skipped.
const fieldName* findField(std::string_view key) {
    if (const fieldName* f = exactField(key)) return f;
    for (const fieldName& f : fields)
        if (json::equalFold(f.name, key)) return &f;
    return nullptr;
}

// These three lookups split the slots by field type; body and at match none of them and are
// handled by name in member.
std::string* stringSlot(request& r, slot s) {
    switch (s) {
        case slot::op: return &r.op;
        case slot::name: return &r.name;
        case slot::key: return &r.key;
        case slot::field: return &r.field;
        case slot::function: return &r.function;
        case slot::asset: return &r.asset;
        case slot::member: return &r.member;
        case slot::period: return &r.period;
        case slot::order: return &r.order;
        case slot::player: return &r.player;
        default: return nullptr;
    }
}

std::int64_t* intSlot(request& r, slot s) {
    switch (s) {
        case slot::amount: return &r.amount;
        case slot::every: return &r.every;
        case slot::max: return &r.max;
        default: return nullptr;
    }
}

bool* boolSlot(request& r, slot s) {
    switch (s) {
        case slot::previous: return &r.previous;
        case slot::mutation: return &r.mutation;
        case slot::commit: return &r.commit;
        case slot::shared: return &r.shared;
        default: return nullptr;
    }
}

// Reads one member's value into its field. Type mismatches are kept in `mismatch` (the first one wins)
// and reading goes on, since a syntax error later in the line takes precedence, as in Go.
bool member(scanner& sc, request& r, const fieldName* f, std::string& mismatch, std::string& scratch) {
    sc.space();
    // Members with no field are still read in full, so their syntax and depth are checked.
    if (!f) return sc.value(nullptr, 1);
    literal k = sc.peekKind();
    // On a kind mismatch the field keeps its value, only the first mismatch is kept, and the value
    // is read past at depth 1 so later syntax errors are still found.
    auto wrongKind = [&](std::string_view want) {
        if (mismatch.empty())
            mismatch = fmt::format("json: cannot unmarshal {} into Go struct field request.{} of type {}",
                                   kindName(k), f->name, want);
        return sc.value(nullptr, 1);
    };
    // body takes any value, null included, and stores its compact copy; hasBody tells a present
    // body from a missing one, and sent is the value's raw span of line. A repeated body key
    // replaces the earlier one.
    if (f->which == slot::body) {
        std::size_t start = sc.pos;
        r.body.clear();
        if (!sc.value(&r.body, 1)) return false;
        r.hasBody = true;
        r.sent = sc.text().substr(start, sc.pos - start);
        return true;
    }
    // null leaves a field at its current value, so with a repeated key an earlier non-null value
    // survives; only at is reset.
    if (k == literal::null) {
        if (f->which == slot::at) r.at.reset();
        return sc.value(nullptr);
    }
    if (std::string* s = stringSlot(r, f->which)) {
        if (k != literal::string) return wrongKind("string");
        return sc.string(s, nullptr);
    }
    if (std::int64_t* n = intSlot(r, f->which)) {
        if (k != literal::number) return wrongKind("int64");
        std::size_t start = sc.pos;
        if (!sc.number()) return false;
        std::string_view text = sc.text().substr(start, sc.pos - start);
        // The literal is valid JSON but may not fit an int64: 1.5, 1e3 and 9223372036854775808 all
        // fail here, leaving the field unchanged and recording a mismatch while decoding goes on.
        if (!decodeInt64(text, *n) && mismatch.empty())
            mismatch = fmt::format("json: cannot unmarshal number {} into Go struct field request.{} of type int64",
                                   text, f->name);
        return true;
    }
    if (bool* b = boolSlot(r, f->which)) {
        if (k != literal::boolean) return wrongKind("bool");
        *b = sc.text()[sc.pos] == 't';
        // The byte at pos was 't' or 'f' as peekKind saw; value then checks the whole word.
        return sc.value(nullptr);
    }
    // at: an RFC 3339 time in a JSON string.
    if (k != literal::string) {
        // Any value for at other than a string or null is a mismatch.
        if (mismatch.empty()) mismatch = "Time.UnmarshalJSON: input is not a JSON string";
        return sc.value(nullptr, 1);
    }
    if (!sc.string(&scratch, nullptr)) return false;
    instant t;
    std::string problem;
    // A time that fails to parse leaves r.at as it was and records parseTime's message, if no
    // mismatch is recorded yet.
    if (parseTime(scratch, t, problem)) {
        r.at = t;
    } else if (mismatch.empty()) {
        mismatch = problem;
    }
    return true;
}

}  // namespace

bool decodeRequest(std::string_view line, request& r, std::string& problem) {
    // r is reset first, so no field from an earlier decode survives.
    r.clear();
    scanner sc(line);
    // The first type error; reported only if the whole line is valid JSON.
    std::string mismatch;
    // Holds an unescaped key; plain keys are viewed directly in line.
    std::string keyText;
    std::string scratch;
    sc.space();
    if (sc.atEnd()) {
        problem = "unexpected end of JSON input";
        return false;
    }
    literal top = sc.peekKind();
    // A top-level non-object is still read in full for syntax; null is accepted and leaves r
    // empty, any other kind is a type error.
    if (top != literal::object) {
        if (!sc.value(nullptr)) {
            problem = sc.problem;
            return false;
        }
        if (top != literal::null)
            mismatch = fmt::format("json: cannot unmarshal {} into Go value of type host.request", kindName(top));
    } else {
        sc.pos++;
        sc.space();
        bool ok = true;
        if (!sc.atEnd() && sc.text()[sc.pos] == '}') {
            sc.pos++;
        } else {
            for (;;) {
                if (sc.atEnd() || sc.text()[sc.pos] != '"') {
                    ok = sc.fail("looking for beginning of object key string");
                    break;
                }
                std::size_t keyStart = sc.pos;
                bool plain, html;
                if (!sc.skipString(plain, html)) {
                    ok = false;
                    break;
                }
                // The key without its quotes, which for a plain key is also its value.
                std::string_view key = sc.text().substr(keyStart + 1, sc.pos - keyStart - 2);
                if (!plain) {
                    scanner::unescape(sc.text().substr(keyStart, sc.pos - keyStart), keyText);
                    key = keyText;
                }
                sc.space();
                if (sc.atEnd() || sc.text()[sc.pos] != ':') {
                    ok = sc.fail("after object key");
                    break;
                }
                sc.pos++;
                // member returns false only on a syntax or depth error; type problems go to
                // mismatch.
                if (!member(sc, r, findField(key), mismatch, scratch)) {
                    ok = false;
                    break;
                }
                sc.space();
                if (sc.atEnd()) {
                    ok = sc.fail("");
                    break;
                }
                char c = sc.text()[sc.pos];
                // After a comma a key must follow, so a trailing comma as in {"op":"x",} fails at
                // the key check above.
                if (c == ',') {
                    sc.pos++;
                    sc.space();
                    continue;
                }
                if (c == '}') {
                    sc.pos++;
                    break;
                }
                ok = sc.fail("after object key:value pair");
                break;
            }
        }
        if (!ok) {
            problem = sc.problem;
            return false;
        }
    }
    sc.space();
    if (!sc.atEnd()) {
        sc.fail("after top-level value");
        problem = sc.problem;
        return false;
    }
    // Syntax errors above return first: {"amount":"x"} reports the mismatch, while the same object
    // followed by z reports the trailing byte.
    if (!mismatch.empty()) {
        problem = std::move(mismatch);
        return false;
    }
    return true;
}

// Writes s as a JSON string: if no byte needs escaping, the raw bytes are wrapped in quotes,
// otherwise the whole string goes to json::quoteTo.
void appendQuoted(std::string& out, std::string_view s) {
    for (char c : s) {
        if (byteClass[static_cast<unsigned char>(c)] != 0) {
            json::quoteTo(out, s);
            return;
        }
    }
    out += '"';
    out.append(s);
    out += '"';
}

void appendResponse(std::string& out, const response& a) {
    out += "{\"number\":";
    appendInt(out, a.number);
    out += a.found ? ",\"found\":true,\"body\":" : ",\"found\":false,\"body\":";
    // body is inserted verbatim, so it must already be JSON text; empty means no body and is
    // written as null.
    if (a.body.empty())
        out += "null";
    else
        out += a.body;
    // error and message are always written; when both are empty, the quoting checks are skipped.
    if (a.error.empty() && a.message.empty()) {
        out += ",\"error\":\"\",\"message\":\"\"";
    } else {
        out += ",\"error\":";
        appendQuoted(out, a.error);
        out += ",\"message\":";
        appendQuoted(out, a.message);
    }
    // trap, log, abi and version appear only when set: an answer with number 7 and all else at
    // defaults is {"number":7,"found":false,"body":null,"error":"","message":""} and a newline.
    if (!a.trap.empty()) {
        out += ",\"trap\":";
        appendQuoted(out, a.trap);
    }
    if (!a.log.empty()) {
        out += ",\"log\":";
        appendQuoted(out, a.log);
    }
    if (a.abi != 0) {
        out += ",\"abi\":";
        appendInt(out, a.abi);
    }
    if (!a.version.empty()) {
        out += ",\"version\":";
        appendQuoted(out, a.version);
    }
    out += "}\n";
}

// Appends one value's compact form to out without clearing it: whitespace dropped, strings copied
// as string() copies them. Any non-whitespace after the value is an error.
bool compactJSON(std::string_view text, std::string& out, std::string& problem) {
    scanner sc(text);
    sc.space();
    if (!sc.value(&out)) {
        problem = sc.problem;
        return false;
    }
    sc.space();
    if (!sc.atEnd()) {
        sc.fail("after top-level value");
        problem = sc.problem;
        return false;
    }
    return true;
}

// Splits a compact JSON array into views of its elements: [1,{"a":2}] gives 1 and {"a":2}.
bool splitArray(std::string_view compact, std::vector<std::string_view>& items) {
    items.clear();
    if (compact.empty() || compact.front() != '[') return false;
    // Handled here because value would fail on the ']'.
    if (compact == "[]") return true;
    scanner sc(compact);
    sc.pos = 1;
    for (;;) {
        std::size_t start = sc.pos;
        // outer 1 counts the array itself against the nesting limit.
        if (!sc.value(nullptr, 1)) return false;
        items.push_back(compact.substr(start, sc.pos - start));
        if (sc.atEnd()) return false;
        // The separator is read right after the element with no whitespace skipped, so the input
        // must be compact, such as compactJSON's output.
        char c = compact[sc.pos++];
        if (c == ']') return true;
        if (c != ',') return false;
    }
}

// True only when the text is exactly one string literal; any trailing byte, even whitespace, gives
// false.
bool decodeString(std::string_view literal, std::string& out) {
    // string() assumes pos is on an opening quote, so the first byte is checked here.
    if (literal.size() < 2 || literal.front() != '"') return false;
    scanner sc(literal);
    if (!sc.string(&out, nullptr)) return false;
    return sc.atEnd();
}

bool decodeInt64(std::string_view literal, std::int64_t& out) {
    // Only an optional minus followed by digits is accepted; empty text fails here.
    if (literal.empty() || (literal[0] != '-' && (literal[0] < '0' || literal[0] > '9'))) return false;
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), n);
    // Out-of-range values set ec, and unread text such as ".5" leaves end short; out is written
    // only on success.
    if (ec != std::errc() || end != literal.data() + literal.size()) return false;
    out = n;
    return true;
}

}  // namespace ostrel::host
