/*
 * Implements the UTF-8 and code point helpers on utf8proc. decodeRune is the only decoder;
 * validUTF8 and toValidUTF8 walk a string with it. The class tests answer ASCII directly and
 * otherwise compare utf8proc's general category. Case mappings use utf8proc's one-to-one tables,
 * with ß kept back from upper-casing, and simpleFold composes the two.
 */
#include "base/unicode.h"

#include <utf8proc.h>

namespace ostrel {

std::pair<char32_t, std::size_t> decodeRune(std::string_view s) {
    if (s.empty()) return {runeError, 0};
    auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
    utf8proc_int32_t r = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(s.size()), &r);
    // utf8proc_iterate returns a negative length for invalid or truncated input; consuming one
    // byte lets callers resume at the next byte, e.g. bytes C3 28 give (runeError, 1) and then
    // '('.
    if (n <= 0 || r < 0) return {runeError, 1};
    return {static_cast<char32_t>(r), static_cast<std::size_t>(n)};
}

void appendRune(std::string& out, char32_t r) {
    utf8proc_uint8_t buf[4];
    // Surrogates and values above U+10FFFF cannot be encoded, so they are written as U+FFFD, three
    // bytes.
    if (!utf8proc_codepoint_valid(static_cast<utf8proc_int32_t>(r))) r = runeError;
    auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(r), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

bool validUTF8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            i++;
            continue;
        }
        auto [r, n] = decodeRune(s.substr(i));
        // A real U+FFFD in the input decodes with length 3, so only the pair (runeError, 1) marks
        // an invalid byte.
        if (r == runeError && n == 1) return false;
        i += n;
    }
    return true;
}

std::string toValidUTF8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        auto [r, n] = decodeRune(s.substr(i));
        // Each invalid byte becomes its own U+FFFD, e.g. two stray continuation bytes give two
        // replacement characters; valid sequences are copied byte for byte.
        if (r == runeError && n == 1)
            appendRune(out, runeError);
        else
            out.append(s.substr(i, n));
        i += n;
    }
    return out;
}

namespace {
utf8proc_category_t category(char32_t r) {
    return utf8proc_category(static_cast<utf8proc_int32_t>(r));
}
}  // namespace

bool isLetter(char32_t r) {
    if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
    switch (category(r)) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO: return true;
        default: return false;
    }
}

bool isDigit(char32_t r) {
    if (r < 0x80) return r >= '0' && r <= '9';
    return category(r) == UTF8PROC_CATEGORY_ND;
}

bool isUpper(char32_t r) {
    if (r < 0x80) return r >= 'A' && r <= 'Z';
    return category(r) == UTF8PROC_CATEGORY_LU;
}

bool isLower(char32_t r) {
    if (r < 0x80) return r >= 'a' && r <= 'z';
    return category(r) == UTF8PROC_CATEGORY_LL;
}

bool isSpace(char32_t r) {
    switch (r) {
        case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0: return true;
        default: break;
    }
    // Every space below U+0100 is listed above, so the category lookup is only needed for higher
    // code points.
    if (r < 0x100) return false;
    auto c = category(r);
    return c == UTF8PROC_CATEGORY_ZS || c == UTF8PROC_CATEGORY_ZL || c == UTF8PROC_CATEGORY_ZP;
}

bool isPrint(char32_t r) {
    if (r < 0x80) return r >= 0x20 && r < 0x7F;
    auto c = category(r);
    // In utf8proc's category order, LU through SO covers letters, marks, numbers, punctuation and
    // symbols and leaves out ZS, so a non-ASCII space such as U+00A0 is not printable.
    return c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_SO;
}

char32_t toUpper(char32_t r) {
    // The library maps ß to ẞ, which is not a simple case mapping: ß has no one-letter upper case.
    if (r == 0xDF) return r;
    return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
}
char32_t toLower(char32_t r) { return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))); }

// Lowering first and upper-casing after maps both cases of a letter to one value, e.g. 'a' and 'A'
// both give 'A'.
char32_t simpleFold(char32_t r) { return toUpper(toLower(r)); }

}  // namespace ostrel
