// The host's line records: the request it reads and the answer it writes, and the raw-JSON helpers that
// keep bodies as the text they were sent in.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/clock.h"

namespace ostrel::host {

// One request line. Every key is optional; unknown keys are ignored. Keys match their field by exact name,
// else without regard to case; a later duplicate wins.
struct request {
    std::string op, name, key, field, function;
    std::int64_t amount = 0;
    bool hasBody = false;
    std::string body;       // the body compacted, with <, >, & escaped as answers write them
    std::string_view sent;  // the body as it stood in the line; valid while the line is answered
    std::string asset;
    std::optional<instant> at;
    std::int64_t every = 0, max = 0;
    std::string member;
    bool previous = false;
    std::string period, order, player;
    bool mutation = false, commit = false, shared = false;

    void clear();
};

// Decodes one line into r (cleared first). Gives false and the decoder's message when the line is not
// valid JSON or a member has the wrong type; the JSON null decodes as an empty request.
bool decodeRequest(std::string_view line, request& r, std::string& problem);

// One answer line. number, found, body, error and message are always written; trap, log, abi and
// version only when set.
struct response {
    std::int64_t number = 0;
    bool found = false;
    std::string body;  // encoded JSON; empty is written as null
    std::string error, message, trap, log;
    int abi = 0;
    std::string version;

    void clear();
};

// 1 for the bytes that need more than copying to stand in a JSON string literal as answers write them: the
// quote, the backslash, control bytes, <, >, & and bytes beyond ASCII.
inline constexpr std::array<std::uint8_t, 256> escapeClass = [] {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 256; c++)
        t[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
    return t;
}();

inline bool needsEscape(char c) { return escapeClass[static_cast<unsigned char>(c)] != 0; }

// Appends s as a JSON string literal, exactly as json::quoteTo does with HTML escapes; strings that need no
// escape are copied whole.
void appendQuoted(std::string& out, std::string_view s);

// Appends the answer as one compact JSON object and a newline.
void appendResponse(std::string& out, const response& a);

// Checks that text is one JSON value (white space around it allowed) and appends its compact form with
// <, >, & and U+2028, U+2029 escaped, as answers carry raw values. Gives false and the decoder's message.
bool compactJSON(std::string_view text, std::string& out, std::string& problem);

// The elements of a compact JSON array (as made by compactJSON). Gives false when the text is not an
// array.
bool splitArray(std::string_view compact, std::vector<std::string_view>& items);

// The value of a JSON string literal, with invalid UTF-8 replaced by U+FFFD. Gives false when the text is
// not a string literal.
bool decodeString(std::string_view literal, std::string& out);

// A JSON number literal that is an integer fitting in 64 signed bits, as Go reads one into an int64.
bool decodeInt64(std::string_view literal, std::int64_t& out);

}  // namespace ostrel::host
