#include "base/json.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/failure.h"
#include "base/unicode.h"

namespace ostrel::json {

value value::boolean(bool b) {
    value v;
    v.kind_ = kind::boolean;
    v.flag_ = b;
    return v;
}

value value::number(std::int64_t n) { return numberText(std::to_string(n)); }
value value::number(std::uint64_t n) { return numberText(std::to_string(n)); }

value value::number(double d) {
    if (!std::isfinite(d)) throw errorf("json: unsupported value: {}", d);
    return numberText(formatFloat(d));
}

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

value value::map() {
    value v = object();
    v.flag_ = true;
    return v;
}

std::optional<std::int64_t> value::asInt64() const {
    if (kind_ != kind::number) return std::nullopt;
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), n);
    if (ec != std::errc() || end != text_.data() + text_.size()) return std::nullopt;
    return n;
}

std::optional<std::uint64_t> value::asUint64() const {
    if (kind_ != kind::number) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), n);
    if (ec != std::errc() || end != text_.data() + text_.size()) return std::nullopt;
    return n;
}

std::optional<double> value::asDouble() const {
    if (kind_ != kind::number) return std::nullopt;
    double d = 0;
    auto [end, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), d);
    if (ec != std::errc() || end != text_.data() + text_.size()) return std::nullopt;
    return d;
}

const value* value::find(std::string_view key) const {
    for (auto it = members_.rbegin(); it != members_.rend(); ++it)
        if (it->key == key) return &it->val;
    return nullptr;
}

value* value::find(std::string_view key) {
    return const_cast<value*>(static_cast<const value&>(*this).find(key));
}

value& value::set(std::string key, value v) {
    if (value* existing = find(key)) {
        *existing = std::move(v);
        return *existing;
    }
    members_.push_back(member{std::move(key), std::move(v)});
    return members_.back().val;
}

bool value::erase(std::string_view key) {
    auto before = members_.size();
    std::erase_if(members_, [&](const member& m) { return m.key == key; });
    return members_.size() != before;
}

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

namespace {

// Builds values from the parser's events with an explicit stack, so nesting never recurses.
class builder : public nlohmann::json_sax<nlohmann::json> {
public:
    value result;

    bool null() override { return add(value()); }
    bool boolean(bool b) override { return add(value::boolean(b)); }
    bool number_integer(number_integer_t n) override { return add(value::number(static_cast<std::int64_t>(n))); }
    bool number_unsigned(number_unsigned_t n) override { return add(value::number(static_cast<std::uint64_t>(n))); }
    bool number_float(number_float_t, const string_t& s) override { return add(value::numberText(s)); }
    bool string(string_t& s) override { return add(value::string(std::move(s))); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(value::object()); }
    bool key(string_t& k) override {
        key_ = std::move(k);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(value::array()); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
        std::string what = ex.what();
        // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing …"
        auto colon = what.find(": ");
        std::string detail = colon == std::string::npos ? what : what.substr(colon + 2);
        message = fmt::format("invalid JSON at offset {}: {}", position > 0 ? position - 1 : 0, detail);
        return false;
    }

    std::string message;

private:
    std::vector<value> stack_;
    std::vector<std::string> keys_;
    std::string key_;

    bool add(value v) {
        if (stack_.empty()) {
            result = std::move(v);
            return true;
        }
        value& top = stack_.back();
        if (top.isArray())
            top.push(std::move(v));
        else
            top.members().push_back(member{std::move(key_), std::move(v)});
        return true;
    }
    bool open(value v) {
        if (stack_.size() >= static_cast<std::size_t>(maxDepth)) {
            message = fmt::format("invalid JSON: nesting deeper than {} levels", maxDepth);
            return false;
        }
        keys_.push_back(std::move(key_));
        stack_.push_back(std::move(v));
        return true;
    }
    bool close() {
        value done = std::move(stack_.back());
        stack_.pop_back();
        key_ = std::move(keys_.back());
        keys_.pop_back();
        return add(std::move(done));
    }
};

}  // namespace

value parse(std::string_view text) {
    builder b;
    bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json, true);
    if (!ok) throw error(b.message.empty() ? std::string("invalid JSON") : b.message);
    return std::move(b.result);
}

// ---- encoding ----

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

void writeIndent(std::string& out, const std::string& indent, int depth) {
    out += '\n';
    for (int i = 0; i < depth; i++) out += indent;
}

void encodeValue(std::string& out, const value& v, const encodeOptions& o, int depth) {
    switch (v.type()) {
        case kind::null: out += "null"; return;
        case kind::boolean: out += v.asBool() ? "true" : "false"; return;
        case kind::number: out += v.text(); return;
        case kind::string: quoteTo(out, v.text(), o.escapeHTML); return;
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
            if (v.sorted())
                std::stable_sort(order.begin(), order.end(),
                                 [](const member* a, const member* b) { return a->key < b->key; });
            out += '{';
            bool first = true;
            for (const member* m : order) {
                if (!first) out += ',';
                first = false;
                if (!o.indent.empty()) writeIndent(out, o.indent, depth + 1);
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

void encodeTo(std::string& out, const value& v, const encodeOptions& options) { encodeValue(out, v, options, 0); }

std::string encode(const value& v, const encodeOptions& options) {
    std::string out;
    encodeTo(out, v, options);
    return out;
}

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
        if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    }
    return s;
}

// ---- reading records ----

objectReader::objectReader(const value& v, std::string type, bool strict)
    : object_(&v), type_(std::move(type)), strict_(strict) {
    if (!v.isObject() && !v.isNull())
        throw errorf("json: cannot unmarshal {} into Go value of type {}", v.kindName(), type_);
    used_.assign(v.members().size(), false);
}

const value* objectReader::take(std::string_view field) {
    const auto& ms = object_->members();
    // Later duplicates win; an exact match is preferred over a case-insensitive one.
    for (std::size_t i = ms.size(); i-- > 0;) {
        if (ms[i].key == field) {
            for (std::size_t j = 0; j < ms.size(); j++)
                if (equalFold(ms[j].key, field)) used_[j] = true;
            return &ms[i].val;
        }
    }
    const value* found = nullptr;
    for (std::size_t i = 0; i < ms.size(); i++) {
        if (equalFold(ms[i].key, field)) {
            used_[i] = true;
            found = &ms[i].val;
        }
    }
    return found;
}

void typeMismatch(const value& got, std::string_view type, std::string_view field, std::string_view want) {
    throw errorf("json: cannot unmarshal {} into Go struct field {}.{} of type {}", got.kindName(), type, field, want);
}

void objectReader::read(std::string_view field, std::string& out) {
    const value* v = take(field);
    if (!v || v->isNull()) return;
    if (!v->isString()) typeMismatch(*v, type_, field, "string");
    out = v->text();
}

void objectReader::read(std::string_view field, bool& out) {
    const value* v = take(field);
    if (!v || v->isNull()) return;
    if (!v->isBool()) typeMismatch(*v, type_, field, "bool");
    out = v->asBool();
}

void objectReader::read(std::string_view field, std::int64_t& out) {
    const value* v = take(field);
    if (!v || v->isNull()) return;
    if (!v->isNumber()) typeMismatch(*v, type_, field, "int64");
    auto n = v->asInt64();
    if (!n) throw errorf("json: cannot unmarshal number {} into Go struct field {}.{} of type int64", v->text(), type_, field);
    out = *n;
}

void objectReader::read(std::string_view field, double& out) {
    const value* v = take(field);
    if (!v || v->isNull()) return;
    if (!v->isNumber()) typeMismatch(*v, type_, field, "float64");
    auto d = v->asDouble();
    if (!d) throw errorf("json: cannot unmarshal number {} into Go struct field {}.{} of type float64", v->text(), type_, field);
    out = *d;
}

void objectReader::read(std::string_view field, value& out) {
    if (const value* v = take(field)) out = *v;
}

void objectReader::finish() {
    if (!strict_) return;
    const auto& ms = object_->members();
    for (std::size_t i = 0; i < ms.size(); i++)
        if (!used_[i]) throw errorf("json: unknown field {}", quote(ms[i].key));
}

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
