// UTF-8 decoding and the Unicode classes and case mappings of single code points (on utf8proc), with
// the meanings Go gives them.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace ostrel {

inline constexpr char32_t runeError = 0xFFFD;

// The first code point of s and its length in bytes; invalid or truncated UTF-8 gives (runeError, 1) and
// an empty string (runeError, 0).
std::pair<char32_t, std::size_t> decodeRune(std::string_view s);
void appendRune(std::string& out, char32_t r);
bool validUTF8(std::string_view s);
// Invalid bytes replaced by U+FFFD.
std::string toValidUTF8(std::string_view s);

bool isLetter(char32_t r);  // Unicode category L*
bool isDigit(char32_t r);   // category Nd
bool isUpper(char32_t r);   // category Lu
bool isLower(char32_t r);   // category Ll
bool isSpace(char32_t r);   // Go's unicode.IsSpace
// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrint(char32_t r);
// Simple (one-to-one) case mappings, as Go's unicode.ToUpper and unicode.ToLower.
char32_t toUpper(char32_t r);
char32_t toLower(char32_t r);
// A canonical member of r's case orbit, for case-insensitive comparison.
char32_t simpleFold(char32_t r);

}  // namespace ostrel
