/*
 * Implements a JSON value type together with a parser, an encoder, text formatting helpers and a
 * field-by-field record reader. Numbers are kept as their literal text and converted only on
 * request. Parsed strings and object keys remember their raw source, so encoding can reproduce the
 * input byte for byte. `parse` drives the `parser` class, which uses an explicit stack and reports
 * errors with Go-style messages and offsets. `encode` walks a value recursively and can indent
 * output and sort keys. `objectReader` matches members to fields case-insensitively, records the
 * earliest problem, and rethrows it only from `finish`.
 */
#include "base/json.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <map>

#include "base/failure.h"
#include "base/unicode.h"

namespace ostrel::json {

// `flag_` holds the boolean's value here, while `map()` reuses the same field on an object.
value value::boolean(bool b) {
    value v;
    v.kind_ = kind::boolean;
    v.flag_ = b;
    return v;
}

// Integers keep their exact decimal text, so a 64-bit value never passes through a double and
// loses precision.
value value::number(std::int64_t n) { return numberText(std::to_string(n)); }
value value::number(std::uint64_t n) { return numberText(std::to_string(n)); }

// NaN and the infinities have no JSON form and are rejected, so a number value always holds valid
// JSON number text.
value value::number(double d) {
    if (!std::isfinite(d)) throw errorf("json: unsupported value: {}", d);
    return numberText(formatFloat(d));
}

// The text is stored unchecked and is written verbatim by `encodeValue`, so callers must pass a
// valid JSON number literal.
value value::numberText(std::string text) {
    value v;
    v.kind_ = kind::number;
    v.text_ = std::move(text);
    return v;
}

value value::string(std::string s) {
    value v;
    v.kind_ = kind::string;
    v.text_ = std::move(s);
    return v;
}

value value::array(std::vector<value> items) {
    value v;
    v.kind_ = kind::array;
    v.items_ = std::move(items);
    return v;
}

value value::object() {
    value v;
    v.kind_ = kind::object;
    return v;
}

// A map is an object whose `flag_` is set; `object()` leaves it clear.
value value::map() {
    value v = object();
    v.flag_ = true;
    return v;
}

// The conversion succeeds only if the whole text parses as an integer in range. "1.0", "1e3" and
// "9223372036854775808" all give nullopt.
std::optional<std::int64_t> value::asInt64() const {
    if (kind_ != kind::number) return std::nullopt;
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), n);
    if (ec != std::errc() || end != text_.data() + text_.size()) return std::nullopt;
    return n;
}

// Like `asInt64`, this needs the whole text to parse; a leading '-' makes `from_chars` fail, so
// negative numbers give nullopt.
std::optional<std::uint64_t> value::asUint64() const {
    if (kind_ != kind::number) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), n);
    if (ec != std::errc() || end != text_.data() + text_.size()) return std::nullopt;
    return n;
}

// A literal whose magnitude is out of double range makes `from_chars` report an error, and the
// result is nullopt rather than infinity.
std::optional<double> value::asDouble() const {
    if (kind_ != kind::number) return std::nullopt;
    double d = 0;
    auto [end, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), d);
    if (ec != std::errc() || end != text_.data() + text_.size()) return std::nullopt;
    return d;
}

// Members may repeat a key, as the parser keeps duplicates. Searching from the back returns the
// last one, e.g. {"a":1,"a":2} finds 2.
const value* value::find(std::string_view key) const {
    for (auto it = members_.rbegin(); it != members_.rend(); ++it)
        if (it->key == key) return &it->val;
    return nullptr;
}

value* value::find(std::string_view key) {
    // The non-const overload reuses the const search; casting away const is valid because `*this`
    // is not const here.
    return const_cast<value*>(static_cast<const value&>(*this).find(key));
}

// An existing key is overwritten in place (the last duplicate, as `find` sees it), keeping its
// position. A new key is appended with an empty key source.
value& value::set(std::string key, value v) {
    if (value* existing = find(key)) {
        *existing = std::move(v);
        return *existing;
    }
    members_.push_back(member{std::move(key), std::move(v), {}});
    return members_.back().val;
}

// Every member with this key is removed, duplicates included. The result tells whether anything
// was removed.
bool value::erase(std::string_view key) {
    auto before = members_.size();
    std::erase_if(members_, [&](const member& m) { return m.key == key; });
    return members_.size() != before;
}

// Numbers compare by text, so 1 and 1.0 differ. Strings compare decoded text only, ignoring their
// raw source. Objects compare member lists in order.
bool value::operator==(const value& o) const {
    if (kind_ != o.kind_) return false;
    switch (kind_) {
        case kind::null: return true;
        case kind::boolean: return flag_ == o.flag_;
        case kind::number:
        case kind::string: return text_ == o.text_;
        case kind::array: return items_ == o.items_;
        case kind::object: return members_ == o.members_;
    }
    return false;
}

std::string_view value::kindName() const {
    switch (kind_) {
        case kind::null: return "null";
        case kind::boolean: return "bool";
        case kind::number: return "number";
        case kind::string: return "string";
        case kind::array: return "array";
        case kind::object: return "object";
    }
    return "value";
}

// ---- decoding ----

std::size_t valueEnd(std::string_view text, std::size_t from) {
    // Finds where one JSON value starting at `from` ends, by tracking bracket depth and string
    // state without validating the contents. For "[1,[2]] x" from 0, depth goes 1, 2, 1, 0 and the
    // result is 7. A bare scalar ends at its first byte that is not alphanumeric, '+', '-' or '.'.
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = from; i < text.size(); i++) {
        char c = text[i];
        if (inString) {
            // A backslash skips the next byte, so an escaped quote does not end the string.
            if (c == '\\')
                i++;
            else if (c == '"') {
                inString = false;
                // A string at depth 0 is a complete top-level value, so its closing quote ends it.
                if (depth == 0) return i + 1;
            }
            continue;
        }
        switch (c) {
            case '"': inString = true; break;
            case '{':
            case '[': depth++; break;
            case '}':
            case ']':
                // A closer with nothing open ends a bare scalar (as in "1]"), or it stands at
                // `from` itself, giving an empty span.
                if (depth == 0) return i;
                if (--depth == 0) return i + 1;
                break;
            default:
                if (depth == 0 && !std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
                    return i;
        }
    }
    // Input that runs out inside a container or a string gives npos; a bare scalar running to the
    // end is accepted.
    return depth == 0 && !inString ? text.size() : std::string_view::npos;
}

// Renders the first character of `at` in single quotes for error messages. A byte that is not
// valid UTF-8 is shown as '\xNN', and other characters use `quote`'s escaping with its double
// quotes removed.
std::string showChar(std::string_view at) {
    if (at.empty()) return "''";
    auto [r, n] = decodeRune(at);
    if (r == runeError && n <= 1) return fmt::format("'\\x{:02x}'", static_cast<unsigned char>(at[0]));
    // Quotes are special-cased: a single quote must be escaped inside single quotes, and a double
    // quote must not be, unlike what `quote` would produce.
    if (r == '\'') return "'\\''";
    if (r == '"') return "'\"'";
    std::string rune;
    appendRune(rune, r);
    std::string q = quote(rune);
    return "'" + q.substr(1, q.size() - 2) + "'";
}

// A recursive-descent reader with an explicit stack, so nesting never recurses. It follows Go's scanner
// step by step, so the first problem it meets is the one Go reports.
class parser {
public:
    explicit parser(std::string_view text) : s_(text) {}

    // Each open container is a frame holding the value being built and, for objects, the key and
    // raw key source waiting for their value. A finished value is stored in `done` and attached to
    // the frame below it. The outer loop begins a value, and the inner loop closes values and
    // containers until input is needed again.
    value document() {
        struct frame {
            value v;
            std::string key, keySource;
        };
        std::vector<frame> stack;
        value done;
        space();
        for (;;) {
            // A value starts here.
            if (i_ >= s_.size()) endOfInput();
            char c = s_[i_];
            if (c == '{' || c == '[') {
                // The depth is checked before the container is pushed, so at most `maxDepth`
                // containers can be open.
                if (stack.size() >= static_cast<std::size_t>(maxDepth)) invalid("exceeded max depth");
                i_++;
                stack.push_back(frame{c == '{' ? value::object() : value::array(), {}, {}});
                space();
                if (i_ >= s_.size()) endOfInput();
                // An empty container closes at once and is then handled like any finished scalar.
                if (s_[i_] == (c == '{' ? '}' : ']')) {
                    i_++;
                    done = std::move(stack.back().v);
                    stack.pop_back();
                } else if (c == '{') {
                    // An object's first member needs its key read before the loop starts the
                    // value.
                    key(stack.back().key, stack.back().keySource);
                    continue;
                } else {
                    continue;
                }
            } else {
                done = scalar();
            }
            // A value ended: place it, then find what follows it.
            for (;;) {
                // An empty stack means the top-level value is complete, and only whitespace may
                // follow it.
                if (stack.empty()) {
                    space();
                    if (i_ < s_.size()) invalidChar("after top-level value");
                    return done;
                }
                frame& top = stack.back();
                if (top.v.isArray())
                    top.v.items_.push_back(std::move(done));
                else
                    top.v.members_.push_back(member{std::move(top.key), std::move(done), std::move(top.keySource)});
                space();
                if (i_ >= s_.size()) endOfInput();
                char next = s_[i_];
                char close = top.v.isArray() ? ']' : '}';
                if (next == ',') {
                    i_++;
                    space();
                    // After a comma, an object needs its next key before the next value starts. An
                    // array goes straight to the value, so a trailing comma fails as a missing
                    // value.
                    if (!top.v.isArray()) key(top.key, top.keySource);
                    break;
                }
                if (next != close) invalidChar(top.v.isArray() ? "after array element" : "after object key:value pair");
                i_++;
                // The closed container becomes the finished value, and the loop places it in its
                // own parent.
                done = std::move(top.v);
                stack.pop_back();
            }
        }
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;

    // Every parse error is thrown from here; no partial value is returned.
    [[noreturn]] void fail(std::size_t offset, std::string_view message) {
        throw errorf("invalid JSON at offset {}: {}", offset, message);
    }
    // Running out of input always reports the input length as the offset.
    [[noreturn]] void endOfInput() { fail(s_.size(), "unexpected end of JSON input"); }
    // The offset is one past the current position, matching the byte count that has been consumed
    // at that point.
    [[noreturn]] void invalid(std::string_view message) { fail(i_ + 1, message); }
    [[noreturn]] void invalidChar(std::string_view context) {
        // The reported offset is just past the offending character. A multi-byte rune counts
        // whole, and an invalid byte counts as 1.
        std::size_t n = std::max<std::size_t>(decodeRune(s_.substr(i_)).second, 1);
        fail(i_ + n, fmt::format("invalid character {} {}", showChar(s_.substr(i_)), context));
    }

    // Only the four JSON whitespace bytes are skipped.
    void space() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) i_++;
    }

    // An object key, the colon after it and the space before the value.
    void key(std::string& out, std::string& source) {
        // On success, `out` holds the decoded key and `source` holds its exact text with quotes.
        // The cursor ends up at the first non-space byte of the value.
        if (i_ >= s_.size()) endOfInput();
        if (s_[i_] != '"') invalidChar("looking for beginning of object key string");
        std::size_t start = i_;
        out = stringLiteral();
        source.assign(s_.substr(start, i_ - start));
        space();
        if (i_ >= s_.size()) endOfInput();
        if (s_[i_] != ':') invalidChar("after object key");
        i_++;
        space();
    }

    // Callers ensure that `i_` is in range. `invalidChar` never returns, so control never runs off
    // the end.
    value scalar() {
        char c = s_[i_];
        if (c == '"') {
            std::size_t start = i_;
            value v = value::string(stringLiteral());
            v.source_.assign(s_.substr(start, i_ - start));
            return v;
        }
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        // The comma expression checks the whole literal first and then yields the value. A
        // mismatch such as "tru" followed by "x" fails at the differing byte.
        if (c == 't') return word("true"), value::boolean(true);
        if (c == 'f') return word("false"), value::boolean(false);
        if (c == 'n') return word("null"), value();
        invalidChar("looking for beginning of value");
    }

    void word(std::string_view w) {
        for (std::size_t k = 0; k < w.size(); k++, i_++) {
            if (i_ >= s_.size()) endOfInput();
            if (s_[i_] != w[k]) invalidChar(fmt::format("in literal {} (expecting '{}')", w, w[k]));
        }
    }

    // Follows the JSON number grammar and keeps the literal text unchanged. A leading zero stops
    // the integer part, so in "01" only "0" is read and the '1' then fails in the caller as an
    // unexpected character.
    value number() {
        std::size_t start = i_;
        auto digit = [&] { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; };
        auto need = [&](std::string_view context) {
            if (i_ >= s_.size()) endOfInput();
            if (!digit()) invalidChar(context);
        };
        // After a minus sign a digit must follow, so the check at the next step always sees a byte
        // in range.
        if (s_[i_] == '-') {
            i_++;
            need("in numeric literal");
        }
        if (s_[i_] == '0')
            i_++;
        else
            while (digit()) i_++;
        if (i_ < s_.size() && s_[i_] == '.') {
            i_++;
            need("after decimal point in numeric literal");
            while (digit()) i_++;
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            i_++;
            // A sign after 'e' is optional, but at least one digit must follow it.
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) i_++;
            need("in exponent of numeric literal");
            while (digit()) i_++;
        }
        return value::numberText(std::string(s_.substr(start, i_ - start)));
    }

    // Reads four hex digits at `at` and returns their value. It returns -1 if input ends early or
    // a byte is not a hex digit.
    int hex4(std::size_t at) {
        int n = 0;
        for (std::size_t k = at; k < at + 4; k++) {
            if (k >= s_.size()) return -1;
            char c = s_[k];
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0) return -1;
            n = n * 16 + d;
        }
        return n;
    }

    // A string literal from its opening quote; returns its value the way Go decodes it: invalid UTF-8 and
    // a surrogate escape that is not half of a pair become U+FFFD.
    std::string stringLiteral() {
        // Control bytes below 0x20 must be escaped. Each escape becomes its UTF-8 bytes, and valid
        // multi-byte UTF-8 is copied unchanged. The cursor ends past the closing quote.
        std::string out;
        i_++;
        for (;;) {
            if (i_ >= s_.size()) endOfInput();
            unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                i_++;
                return out;
            }
            if (c < 0x20) invalidChar("in string");
            if (c == '\\') {
                if (i_ + 1 >= s_.size()) endOfInput();
                char e = s_[i_ + 1];
                const char* simple = nullptr;
                switch (e) {
                    case '"': simple = "\""; break;
                    case '\\': simple = "\\"; break;
                    case '/': simple = "/"; break;
                    case 'b': simple = "\b"; break;
                    case 'f': simple = "\f"; break;
                    case 'n': simple = "\n"; break;
                    case 'r': simple = "\r"; break;
                    case 't': simple = "\t"; break;
                    default: break;
                }
                if (simple) {
                    out += simple;
                    i_ += 2;
                    continue;
                }
                // Any escape letter other than the simple ones and 'u' is rejected. The error
                // shows the two-byte sequence.
                if (e != 'u') badEscape(2);
                int r = hex4(i_ + 2);
                if (r < 0) {
                    if (i_ + 6 > s_.size()) endOfInput();
                    badEscape(6);
                }
                i_ += 6;
                char32_t rune = static_cast<char32_t>(r);
                if (rune >= 0xD800 && rune < 0xE000) {
                    rune = runeError;
                    if (r < 0xDC00 && i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
                        int low = hex4(i_ + 2);
                        if (low >= 0xDC00 && low < 0xE000) {
                            rune = 0x10000 + ((static_cast<char32_t>(r) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
                            i_ += 6;
                        }
                    }
                }
                appendRune(out, rune);
                continue;
            }
            if (c < 0x80) {
                out += static_cast<char>(c);
                i_++;
                continue;
            }
            auto [rune, n] = decodeRune(s_.substr(i_));
            // Each invalid byte becomes its own U+FFFD, and decoding resumes at the next byte.
            if (rune == runeError && n <= 1) {
                appendRune(out, runeError);
                i_++;
            } else {
                out.append(s_.substr(i_, n));
                i_ += n;
            }
        }
    }

    // Reports the escape together with up to `length` bytes, clipped at the end of input.
    [[noreturn]] void badEscape(std::size_t length) {
        std::size_t n = std::min(length, s_.size() - i_);
        fail(i_ + n, fmt::format("invalid escape sequence `{}` in string", s_.substr(i_, n)));
    }
};

// Parses exactly one JSON value with optional surrounding whitespace, and throws on any other
// input.
value parse(std::string_view text) { return parser(text).document(); }

// ---- encoding ----

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// Starts a new line and indents it with `depth` copies of the indent string.
void writeIndent(std::string& out, const std::string& indent, int depth) {
    out += '\n';
    for (int i = 0; i < depth; i++) out += indent;
}

// A literal as it was read. Like Go's compaction of a raw value, only the HTML characters and the line and
// paragraph separators are escaped when escapeHTML asks for it; everything else is copied byte for byte.
void appendSource(std::string& out, std::string_view source, bool escapeHTML) {
    // Without HTML escaping, the raw source is copied as is, so the original escapes and spelling
    // of the input survive.
    if (!escapeHTML) {
        out += source;
        return;
    }
    for (std::size_t i = 0; i < source.size(); i++) {
        char c = source[i];
        if (c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += hexDigits[static_cast<unsigned char>(c) >> 4];
            out += hexDigits[c & 0xF];
        } else if (c == '\xE2' && i + 2 < source.size() && source[i + 1] == '\x80' &&
                   (source[i + 2] == '\xA8' || source[i + 2] == '\xA9')) {
            out += source[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += c;
        }
    }
}

// Compact output has no spaces. With an indent, each element goes on its own line at depth + 1 and
// the closer goes at `depth`, while empty containers stay "[]" or "{}".
void encodeValue(std::string& out, const value& v, const encodeOptions& o, int depth) {
    switch (v.type()) {
        case kind::null: out += "null"; return;
        case kind::boolean: out += v.asBool() ? "true" : "false"; return;
        case kind::number: out += v.text(); return;
        case kind::string:
            // A parsed string is re-emitted from its raw source, while a string built in code is
            // quoted from its text.
            if (!v.source().empty())
                appendSource(out, v.source(), o.escapeHTML);
            else
                quoteTo(out, v.text(), o.escapeHTML);
            return;
        case kind::array: {
            if (v.items().empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const value& item : v.items()) {
                if (!first) out += ',';
                first = false;
                if (!o.indent.empty()) writeIndent(out, o.indent, depth + 1);
                encodeValue(out, item, o, depth + 1);
            }
            if (!o.indent.empty()) writeIndent(out, o.indent, depth);
            out += ']';
            return;
        }
        case kind::object: {
            if (v.members().empty()) {
                out += "{}";
                return;
            }
            std::vector<const member*> order;
            order.reserve(v.members().size());
            for (const member& m : v.members()) order.push_back(&m);
            // `stable_sort` keeps duplicate keys in their original relative order. Sorting works
            // on pointers, so the value itself is not modified.
            if (v.sorted())
                std::stable_sort(order.begin(), order.end(),
                                 [](const member* a, const member* b) { return a->key < b->key; });
            out += '{';
            bool first = true;
            for (const member* m : order) {
                if (!first) out += ',';
                first = false;
                if (!o.indent.empty()) writeIndent(out, o.indent, depth + 1);
                // Keys read by the parser reuse their raw source; keys set in code are quoted.
                if (!m->keySource.empty())
                    appendSource(out, m->keySource, o.escapeHTML);
                else
                    quoteTo(out, m->key, o.escapeHTML);
                out += o.indent.empty() ? ":" : ": ";
                encodeValue(out, m->val, o, depth + 1);
            }
            if (!o.indent.empty()) writeIndent(out, o.indent, depth);
            out += '}';
            return;
        }
    }
}

}  // namespace

// Appends to `out` without clearing it, starting at depth 0.
void encodeTo(std::string& out, const value& v, const encodeOptions& options) { encodeValue(out, v, options, 0); }

std::string encode(const value& v, const encodeOptions& options) {
    std::string out;
    encodeTo(out, v, options);
    return out;
}

// Output for files uses a two-space indent and ends with a newline.
std::string encodeFile(const value& v) {
    std::string out = encode(v, encodeOptions{true, "  "});
    out += '\n';
    return out;
}

void quoteTo(std::string& out, std::string_view s, bool escapeHTML) {
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                default:
                    if (c < 0x20 || (escapeHTML && (c == '<' || c == '>' || c == '&'))) {
                        out += "\\u00";
                        out += hexDigits[c >> 4];
                        out += hexDigits[c & 0xF];
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            i++;
            continue;
        }
        auto [rune, size] = decodeRune(s.substr(i));
        if (rune == runeError && size <= 1) {
            out += "\\ufffd";
            i += 1;
            continue;
        }
        if (rune == 0x2028 || rune == 0x2029) {
            out += rune == 0x2028 ? "\\u2028" : "\\u2029";
        } else {
            out.append(s.substr(i, size));
        }
        i += size;
    }
    out += '"';
}

std::string quoteString(std::string_view s, bool escapeHTML) {
    std::string out;
    quoteTo(out, s, escapeHTML);
    return out;
}

// Fixed notation is used for magnitudes from 1e-6 up to below 1e21, and zero; scientific notation
// is used otherwise. Both use the shortest digits that round-trip, since no precision is given to
// `to_chars`. For example, 1e-7 is written "1e-07" and then trimmed to "1e-7".
std::string formatFloat(double d) {
    double a = std::fabs(d);
    bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d,
                                   exponent ? std::chars_format::scientific : std::chars_format::fixed);
    std::string s(buf, end);
    if (exponent) {
        // e-07 becomes e-7, as Go writes it.
        std::size_t n = s.size();
        // Only a leading zero in a negative two-digit exponent is dropped; positive exponents such
        // as "1e+21" are left as written.
        if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    }
    return s;
}

// Renders a value as Go's %v would. Null prints as <nil>, arrays as space-separated elements in
// brackets, and objects as map[k:v ...].
std::string plainText(const value& v) {
    switch (v.type()) {
        case kind::null: return "<nil>";
        case kind::boolean: return v.asBool() ? "true" : "false";
        case kind::string: return v.text();
        case kind::number: {
            auto d = v.asDouble();
            // A literal that does not fit in a double is printed as its raw text.
            if (!d) return v.text();
            // %v of a float64: shortest digits, exponent form below 1e-4 and from 1e6 on, two exponent digits.
            char buf[64];
            auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *d, std::chars_format::scientific);
            std::string sci(buf, end);
            auto e = sci.find('e');
            // The exponent decides the form. Example: 1234567 becomes "1.234567e+06" (exp 6,
            // scientific), and 0.5 gives exp -1 and so is printed fixed as "0.5".
            int exp = std::stoi(sci.substr(e + 1));
            if (exp < -4 || exp >= 6) {
                std::string mant = sci.substr(0, e);
                std::string digits = std::to_string(exp < 0 ? -exp : exp);
                if (digits.size() < 2) digits.insert(0, "0");
                return mant + "e" + (exp < 0 ? "-" : "+") + digits;
            }
            auto [fend, fec] = std::to_chars(buf, buf + sizeof buf, *d, std::chars_format::fixed);
            return std::string(buf, fend);
        }
        case kind::array: {
            std::string out = "[";
            for (std::size_t i = 0; i < v.items().size(); i++) {
                if (i > 0) out += ' ';
                out += plainText(v.items()[i]);
            }
            return out + "]";
        }
        case kind::object: {
            // As a Go map: one entry per key, the last duplicate winning, in ascending key order.
            std::map<std::string, const value*> entries;
            // Keys are compared exactly here, with no case folding.
            for (const member& m : v.members()) entries[m.key] = &m.val;
            std::string out = "map[";
            bool first = true;
            for (const auto& [k, val] : entries) {
                if (!first) out += ' ';
                first = false;
                out += k + ":" + plainText(*val);
            }
            return out + "]";
        }
    }
    return {};
}

// ---- reading records ----

objectReader::objectReader(const value& v, std::string type, bool strict)
    : object_(&v), type_(std::move(type)), strict_(strict) {
    // A null source is accepted and acts as an object with no members, so no field is read.
    if (!v.isObject() && !v.isNull())
        throw errorf("json: cannot unmarshal {} into Go value of type {}", v.kindName(), type_);
    // `used_` runs parallel to the members and marks those matched by any field, for the strict
    // check in `finish`.
    used_.assign(v.members().size(), false);
}

// Visits every member whose key equals the field exactly or by simple case folding, in order, and
// marks each one used. Readers that assign on each visit therefore end up with the last match.
template <typename Apply>
void objectReader::each(std::string_view field, Apply apply) {
    const auto& ms = object_->members();
    for (std::size_t i = 0; i < ms.size(); i++) {
        if (ms[i].key != field && !equalFold(ms[i].key, field)) continue;
        used_[i] = true;
        apply(i, ms[i].val);
    }
}

// Among matching members, the last non-null one wins; if every match is null, the last null is
// returned. Example: {"a":1,"A":null} gives 1.
const value* objectReader::take(std::string_view field) {
    const value* last = nullptr;
    const value* lastSet = nullptr;
    each(field, [&](std::size_t, const value& v) {
        last = &v;
        if (!v.isNull()) lastSet = &v;
    });
    return lastSet ? lastSet : last;
}

// Returns the member count if the pointer is not one of this object's values, which places such a
// problem after every member.
std::size_t objectReader::indexOf(const value* at) const {
    const auto& ms = object_->members();
    for (std::size_t i = 0; i < ms.size(); i++)
        if (&ms[i].val == at) return i;
    return ms.size();
}

// Only the problem at the smallest member index is kept. Later problems at earlier members replace
// it, so the error reported does not depend on field reading order.
void objectReader::fail(const value* at, std::exception_ptr problem) {
    std::size_t i = indexOf(at);
    if (!problem_ || i < problemAt_) {
        problemAt_ = i;
        problem_ = std::move(problem);
    }
}

// Absent and null fields are skipped. A failure in `decode` is recorded rather than thrown, so
// reading continues and `finish` reports it.
void objectReader::with(std::string_view field, const std::function<void(const value&)>& decode) {
    const value* v = take(field);
    if (!v || v->isNull()) return;
    try {
        decode(*v);
    } catch (const error&) {
        fail(v, std::current_exception());
    }
}

// Always throws.
void typeMismatch(const value& got, std::string_view type, std::string_view field, std::string_view want) {
    throw errorf("json: cannot unmarshal {} into Go struct field {}.{} of type {}", got.kindName(), type, field, want);
}

namespace {
// Captures the mismatch error as an exception pointer, so it can be recorded without unwinding.
std::exception_ptr mismatch(const value& got, std::string_view type, std::string_view field, std::string_view want) {
    try {
        typeMismatch(got, type, field, want);
    } catch (const error&) {
        return std::current_exception();
    }
    return {};
}
}  // namespace

// Null leaves `out` unchanged. A non-string records a mismatch and keeps the previous value, while
// every string match overwrites `out`, so the last one wins.
void objectReader::read(std::string_view field, std::string& out) {
    each(field, [&](std::size_t, const value& v) {
        if (v.isNull()) return;
        if (!v.isString()) return fail(&v, mismatch(v, type_, field, "string"));
        out = v.text();
    });
}

void objectReader::read(std::string_view field, bool& out) {
    each(field, [&](std::size_t, const value& v) {
        if (v.isNull()) return;
        if (!v.isBool()) return fail(&v, mismatch(v, type_, field, "bool"));
        out = v.asBool();
    });
}

// Non-integer or out-of-range number text, such as 1.5 or 1e3, fails with its literal shown in the
// message.
void objectReader::read(std::string_view field, std::int64_t& out) {
    each(field, [&](std::size_t, const value& v) {
        if (v.isNull()) return;
        if (!v.isNumber()) return fail(&v, mismatch(v, type_, field, "int64"));
        auto n = v.asInt64();
        if (!n)
            return fail(&v, std::make_exception_ptr(errorf(
                                "json: cannot unmarshal number {} into Go struct field {}.{} of type int64", v.text(), type_, field)));
        out = *n;
    });
}

// Number text outside double range fails here rather than becoming infinity.
void objectReader::read(std::string_view field, double& out) {
    each(field, [&](std::size_t, const value& v) {
        if (v.isNull()) return;
        if (!v.isNumber()) return fail(&v, mismatch(v, type_, field, "float64"));
        auto d = v.asDouble();
        if (!d)
            return fail(&v, std::make_exception_ptr(errorf(
                                "json: cannot unmarshal number {} into Go struct field {}.{} of type float64", v.text(), type_, field)));
        out = *d;
    });
}

void objectReader::read(std::string_view field, value& out) {
    // Every match is copied, null included, so the last matching member is the result.
    each(field, [&](std::size_t, const value& v) { out = v; });
}

// Must be called after all fields are read, since `used_` and the recorded problem are complete
// only then. In strict mode, an unmatched member is reported only if it comes before the member of
// an already recorded problem.
void objectReader::finish() {
    if (strict_) {
        const auto& ms = object_->members();
        for (std::size_t i = 0; i < ms.size() && i < problemAt_; i++)
            if (!used_[i]) {
                problemAt_ = i;
                problem_ = std::make_exception_ptr(errorf("json: unknown field {}", quote(ms[i].key)));
                break;
            }
    }
    if (problem_) std::rethrow_exception(problem_);
}

// Compares the strings rune by rune under simple case folding, so matching strings may differ in
// byte length. Both strings must be used up completely for them to match.
bool equalFold(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        auto [ra, na] = decodeRune(a.substr(i));
        auto [rb, nb] = decodeRune(b.substr(j));
        if (ra != rb && simpleFold(ra) != simpleFold(rb)) return false;
        i += na;
        j += nb;
    }
    return i == a.size() && j == b.size();
}

}  // namespace ostrel::json
