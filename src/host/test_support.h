// Helpers of the host's table tests: a script of request lines and the exact answer lines they must get
// from one host.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "host/host.h"

namespace ostrel::host::testing {

// One request line and the exact answer line the host must write for it.
struct step {
    std::string request;
    std::string answer;
};

// The answer to a request that returns nothing, such as `test.reset` or `test.as`.
inline const std::string empty = R"({"number":0,"found":false,"body":null,"error":"","message":""})";

// Fields come in the host's order, and `body` is inserted as raw JSON text. `extra` goes just
// before the closing brace; for example, `answer(3, false, "null")` gives
// {"number":3,"found":false,"body":null,"error":"","message":""}.
inline std::string answer(std::int64_t number, bool found, const std::string& body, const std::string& extra = "") {
    return "{\"number\":" + std::to_string(number) + ",\"found\":" + (found ? "true" : "false") + ",\"body\":" + body +
           ",\"error\":\"\",\"message\":\"\"" + extra + "}";
}
inline std::string number(std::int64_t n) { return answer(n, false, "null"); }
inline std::string found(const std::string& body) { return answer(0, true, body); }
inline std::string body(const std::string& b) { return answer(0, false, b); }
// `trap` and `logged` append one quoted field after "message".
inline std::string trap(const std::string& message) {
    return answer(0, false, "null", ",\"trap\":" + json::quoteString(message));
}
inline std::string logged(const std::string& message) {
    return answer(0, false, "null", ",\"log\":" + json::quoteString(message));
}
inline std::string insufficient() {
    return R"({"number":0,"found":false,"body":null,"error":"insufficient","message":""})";
}
// Only "message" differs from `empty`, and it holds the quoted text.
inline std::string withMessage(const std::string& message) {
    return R"({"number":0,"found":false,"body":null,"error":"","message":)" + json::quoteString(message) + "}";
}

// The declarations every script starts from.
inline const std::string manifest = R"({"module":"shop","abi":16,"requires":{"bank":"^1.0.0"},
"functions":{"buy":{"kind":"mutation"}},
"primitives":{
 "coins":{"type":"counter"},
 "daily":{"type":"counter","period":"day"},
 "hits":{"type":"counter","fast":true},
 "visits":{"type":"counter","keyed":true},
 "pot":{"type":"counter","owner":"project"},
 "note":{"type":"value"},
 "energy":{"type":"regen"},
 "tags":{"type":"set","member":"string"},
 "ids":{"type":"set","member":"integer"},
 "seen":{"type":"set","member":"string","fast":true},
 "board":{"type":"sortedSet","total":true},
 "plain":{"type":"sortedSet"}},
"content":{
 "items":{"key":"id","indexes":["kind"]},
 "seasons":{"window":"window","exclusive":true},
 "offers":{"window":"window"}},
"events":{"gift":{}},
"timers":{"tick":{},"nightly":{"owner":"project"}}})";

// Newlines are removed because each request must fit on one input line, and the raw manifest above
// spans several.
inline std::string compactManifest() {
    std::string m;
    for (char c : manifest)
        if (c != '\n') m += c;
    return m;
}

// `player` and `time` are inserted unescaped, so they must not contain quotes.
inline std::string at(const std::string& player, const std::string& time) {
    return R"({"op":"test.as","player":")" + player + R"(","at":")" + time + R"("})";
}

// A fresh test with the manifest above and "ann" as the current player at 2026-01-05 12:00 UTC (a Monday).
inline std::vector<step> start() {
    // The reset request carries the manifest as its body, so both steps expect `empty`.
    return {{R"({"op":"test.reset","body":)" + compactManifest() + "}", empty}, {at("ann", "2026-01-05T12:00:00Z"), empty}};
}

inline std::vector<std::string> serveText(const std::string& input) {
    std::istringstream in(input);
    std::ostringstream out;
    // All requests go to a single `serve` run, so state carries from each line to the next.
    serve(in, out, "1.2.3");
    std::vector<std::string> lines;
    std::string text = out.str();
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t nl = text.find('\n', from);
        if (nl == std::string::npos) {
            // A last line without a newline is marked so that it can never equal an expected
            // answer.
            lines.push_back(text.substr(from) + "<no newline>");
            break;
        }
        lines.push_back(text.substr(from, nl - from));
        from = nl + 1;
    }
    return lines;
}

// Feeds the requests to one host and compares every answer byte for byte.
inline void run(const std::vector<step>& script) {
    std::string input;
    // Every request, the last one included, ends with a newline.
    for (const step& s : script) input += s.request + "\n";
    std::vector<std::string> lines = serveText(input);
    // A differing line count stops the test before lines are compared by index.
    ASSERT_EQ(lines.size(), script.size());
    for (std::size_t i = 0; i < script.size(); i++)
        EXPECT_EQ(lines[i], script[i].answer) << "request " << i << ": " << script[i].request.substr(0, 300);
}

// Joins scripts in order, as in `start() + steps`.
inline std::vector<step> operator+(std::vector<step> a, const std::vector<step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace ostrel::host::testing
