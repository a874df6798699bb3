#include "base/failure.h"

#include "base/unicode.h"

namespace ostrel {

error classify(const error& e, int exit, std::string code) {
    if (e.classification()) return e;
    return error(e.message(), failure{exit, std::move(code), {}, {}});
}

error asError(const std::exception& e) {
    if (auto* err = dynamic_cast<const error*>(&e)) return *err;
    return error(e.what());
}

std::string quote(std::string_view s) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            auto [r, n] = decodeRune(s.substr(i));
            if (r == runeError && n == 1) {
                out += fmt::format("\\x{:02x}", c);
            } else {
                out.append(s.substr(i, n));
            }
            i += n;
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\v': out += "\\v"; break;
            default:
                if (c < 0x20 || c == 0x7f)
                    out += fmt::format("\\x{:02x}", c);
                else
                    out += static_cast<char>(c);
        }
        i++;
    }
    out += '"';
    return out;
}

}  // namespace ostrel
