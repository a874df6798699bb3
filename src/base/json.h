// JSON values, decoding and the one Go-compatible encoder that every JSON the tool writes goes through.
//
// Values keep what a document said: member order, duplicate members, the text of every number and the source
// text of every string and key, so a value read and written again is its source compacted or indented, byte
// for byte (1.0 stays 1.0, -0 stays -0, "\u00e9" stays escaped, a 30-digit integer stays exact). This is the
// one place where raw JSON values keep their text. Objects
// built as maps (`value::map`) are written in ascending byte order of their keys; other objects are written
// in member order, which is how records keep their declared field order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <exception>
#include <functional>
#include <vector>

namespace ostrel::json {

enum class kind : std::uint8_t { null, boolean, number, string, array, object };

struct member;

class value {
public:
    value() = default;  // null
    value(bool b) = delete;  // use json::boolean; a stray const char* must not become a bool

    static value null();
    static value boolean(bool b);
    static value number(std::int64_t n);
    static value number(std::uint64_t n);
    static value number(int n);
    // Go's float formatting: the shortest text that reads back. Not finite numbers are refused.
    static value number(double d);
    // A number from its JSON text, which the caller has checked to be a valid JSON number.
    static value numberText(std::string text);
    static value string(std::string s);
    static value array();
    static value array(std::vector<value> items);
    static value object();  // members written in their order
    static value map();     // members written in ascending key order

    kind type() const;
    bool isNull() const;
    bool isBool() const;
    bool isNumber() const;
    bool isString() const;
    bool isArray() const;
    bool isObject() const;

    bool asBool() const;
    // A string's value, or a number's text.
    const std::string& text() const;
    // A string read from a document: its literal as written there, quotes included. Empty for built values.
    const std::string& source() const;
    // The number as an integer when its text is an integer in range.
    std::optional<std::int64_t> asInt64() const;
    std::optional<std::uint64_t> asUint64() const;
    // The number as a double (Go's float64 reading; out of range gives nullopt).
    std::optional<double> asDouble() const;

    const std::vector<value>& items() const;
    std::vector<value>& items();
    const std::vector<member>& members() const;
    std::vector<member>& members();
    // True for objects made with map(): encoded in ascending key order.
    bool sorted() const;
    void setSorted(bool s);

    // The last member with exactly this key (later duplicates win, as in Go), or null.
    const value* find(std::string_view key) const;
    value* find(std::string_view key);
    // Replaces the member with this key, or appends it.
    value& set(std::string key, value v);
    bool erase(std::string_view key);
    void push(value v);
    std::size_t size() const;

    // Structural equality; numbers compare by text, member order counts.
    bool operator==(const value& other) const;

    // The Go-like name of the kind for decoding errors: "string", "number", "object", …
    std::string_view kindName() const;

private:
    friend class parser;
    kind kind_ = kind::null;
    bool flag_ = false;  // boolean value, or "sorted" for objects
    std::string text_;
    std::string source_;
    std::vector<value> items_;
    std::vector<member> members_;
};

struct member {
    std::string key;
    value val;
    std::string keySource;  // the key's literal as read; empty for built members
    bool operator==(const member& o) const { return key == o.key && val == o.val; }
};

inline kind value::type() const { return kind_; }
inline bool value::isNull() const { return kind_ == kind::null; }
inline bool value::isBool() const { return kind_ == kind::boolean; }
inline bool value::isNumber() const { return kind_ == kind::number; }
inline bool value::isString() const { return kind_ == kind::string; }
inline bool value::isArray() const { return kind_ == kind::array; }
inline bool value::isObject() const { return kind_ == kind::object; }
inline bool value::asBool() const { return flag_; }
inline const std::string& value::text() const { return text_; }
inline const std::string& value::source() const { return source_; }
inline const std::vector<value>& value::items() const { return items_; }
inline std::vector<value>& value::items() { return items_; }
inline const std::vector<member>& value::members() const { return members_; }
inline std::vector<member>& value::members() { return members_; }
inline bool value::sorted() const { return flag_ && kind_ == kind::object; }
inline void value::setSorted(bool s) { if (kind_ == kind::object) flag_ = s; }
inline void value::push(value v) { items_.push_back(std::move(v)); }

inline value value::null() { return value(); }
inline value value::number(int n) { return number(static_cast<std::int64_t>(n)); }
inline value value::array() { return array(std::vector<value>{}); }
inline std::size_t value::size() const { return kind_ == kind::array ? items_.size() : members_.size(); }

// Nesting deeper than this is refused when decoding, which bounds the stack of every later walk.
inline constexpr int maxDepth = 10000;

// Parses one JSON document as Go's decoder does: anything but white space after it is an error, a byte order
// mark or a NUL byte is an invalid character, and whatever Go accepts is accepted (invalid UTF-8 and lone
// surrogate escapes in strings, which decode to U+FFFD; numbers beyond the range of a double). Throws
// ostrel::error with Go's message after the offset: "invalid JSON at offset 8: invalid character 'x' after
// top-level value".
value parse(std::string_view text);
// Where the value that starts at `from` ends, found without parsing it: strings and nesting are followed, a
// number or a literal ends at the first character that cannot continue it. npos when the text ends inside a
// string or an open bracket. What lies between is for parse to judge.
std::size_t valueEnd(std::string_view text, std::size_t from);
// A character as Go's JSON decoder names it in its messages: 'x', '\n', '\ufeff', or '\xff' for a byte
// that does not start valid UTF-8.
std::string showChar(std::string_view at);

struct encodeOptions {
    bool escapeHTML = true;  // <, > and & as \u003c, \u003e, \u0026 (off only for command output)
    std::string indent;      // empty: compact
};

// Encodes a value. Indented output has no final line end; files add one.
std::string encode(const value& v, const encodeOptions& options = {});
void encodeTo(std::string& out, const value& v, const encodeOptions& options = {});
// Two-space indented text with a final line end: the form of every JSON file the tool writes.
std::string encodeFile(const value& v);

// Go's quoted JSON string: short escapes for \n \r \t \b \f, \u00XX for other control characters, U+2028
// and U+2029 escaped, invalid UTF-8 written as \ufffd.
void quoteTo(std::string& out, std::string_view s, bool escapeHTML = true);
std::string quoteString(std::string_view s, bool escapeHTML = true);
// Go's float64 text: 'f' form, or 'e' form below 1e-6 and from 1e21 on, shortest digits.
std::string formatFloat(double d);
// A value as Go's %v prints it once decoded into an interface: strings as they are, numbers as float64
// ("1.5", "1e+06"), null as <nil>, arrays as [a b], objects as map[k:v] in ascending key order.
std::string plainText(const value& v);

// Reads a JSON object into a record, as Go's decoder does: a member matches a field by its name without
// regard to case (Go's folding), the members that match a field are applied in document order (so a later
// one wins and null leaves the field as it is), and in strict mode a member that matches no field is a
// problem. Problems do not stop the reading: finish() throws the first one in document order, so every
// reader ends with finish().
class objectReader {
public:
    // `type` names the record in errors. Throws when v is not an object (null counts as empty).
    objectReader(const value& v, std::string type, bool strict);

    // The value the field ends up with: the last matching member that is not null, else the last null one;
    // nullptr when no member matches. Marks every matching member as read.
    const value* take(std::string_view field);
    // Typed reads; absent and null members leave `out` as it is.
    void read(std::string_view field, std::string& out);
    void read(std::string_view field, bool& out);
    void read(std::string_view field, std::int64_t& out);
    void read(std::string_view field, double& out);
    void read(std::string_view field, value& out);  // raw value, kept as read (null included)
    // Runs decode on the field's value when it is present and not null; an error it throws becomes the
    // problem at that member's place.
    void with(std::string_view field, const std::function<void(const value&)>& decode);
    // Notes a problem (an ostrel::error) of the member whose value is `at`, as take returned it; the first in
    // document order wins.
    void fail(const value* at, std::exception_ptr problem);
    // Throws the first problem in document order: a member of the wrong kind or that failed to decode, or in
    // strict mode a member that no field took.
    void finish();

    const std::string& type() const { return type_; }

private:
    const value* object_;
    std::string type_;
    bool strict_;
    std::vector<bool> used_;
    std::size_t problemAt_ = static_cast<std::size_t>(-1);
    std::exception_ptr problem_;

    template <typename Apply>
    void each(std::string_view field, Apply apply);
    std::size_t indexOf(const value* at) const;
};

// The error of a member of the wrong kind: "json: cannot unmarshal number into Go struct field T.f of type string".
[[noreturn]] void typeMismatch(const value& got, std::string_view type, std::string_view field, std::string_view want);

// Case-insensitive equality the way Go matches JSON keys to fields.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace ostrel::json
