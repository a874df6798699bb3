/*
 * Provides the error helpers and quote. classify adds a classification only where none exists, and
 * asError keeps an existing error intact. quote escapes invalid UTF-8 byte by byte and valid text
 * rune by rune.
 */
#include "base/failure.h"

#include "base/unicode.h"

namespace ostrel {

error classify(const error& e, int exit, std::string code) {
    // An existing classification is returned unchanged, so the classify nearest the failure
    // decides the exit and the code.
    if (e.classification()) return e;
    return error(e.message(), failure{exit, std::move(code), {}, {}, {}});
}

error asError(const std::exception& e) {
    if (auto* err = dynamic_cast<const error*>(&e)) return *err;
    return error(e.what());
}

std::string quote(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    std::size_t i = 0;
    while (i < s.size()) {
        auto [r, n] = decodeRune(s.substr(i));
        // A byte that starts no valid encoding decodes as runeError of length at most 1 and is
        // written as \x with two hex digits, so 0xff becomes \xff. A literal U+FFFD decodes with
        // length 3 and is not escaped here.
        if (r == runeError && n <= 1) {
            unsigned char b = static_cast<unsigned char>(s[i]);
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 0xF];
            i += 1;
            continue;
        }
        i += n;
        if (r == '"' || r == '\\') {
            out += '\\';
            out += static_cast<char>(r);
            continue;
        }
        if (isPrint(r)) {
            appendRune(out, r);
            continue;
        }
        switch (r) {
            case '\a': out += "\\a"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\v': out += "\\v"; continue;
        }
        if (r < 0x20 || r == 0x7F)
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
        else if (r < 0x10000)
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
        else
            out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
    }
    out += '"';
    return out;
}

}  // namespace ostrel
