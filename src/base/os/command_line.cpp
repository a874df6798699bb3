// windowsCommandLine (base/os/process.h): plain string work, compiled on every system so that its table of
// cases runs where the tests run.
#include "base/os/process.h"

namespace ostrel::os {

namespace {

// UTF-8 to UTF-16 without the system: the command line is built the same way everywhere.
std::wstring utf16(std::string_view s) {
    std::wstring out;
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        char32_t cp;
        std::size_t len;
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if ((c >> 5) == 0x6 && i + 1 < s.size()) {
            cp = ((c & 0x1fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3fu);
            len = 2;
        } else if ((c >> 4) == 0xe && i + 2 < s.size()) {
            cp = ((c & 0x0fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3fu) << 6) |
                 (static_cast<unsigned char>(s[i + 2]) & 0x3fu);
            len = 3;
        } else if ((c >> 3) == 0x1e && i + 3 < s.size()) {
            cp = ((c & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3fu) << 12) |
                 ((static_cast<unsigned char>(s[i + 2]) & 0x3fu) << 6) | (static_cast<unsigned char>(s[i + 3]) & 0x3fu);
            len = 4;
        } else {
            cp = 0xfffd;
            len = 1;
        }
        i += len;
        if (cp >= 0x10000 && sizeof(wchar_t) == 2) {
            cp -= 0x10000;
            out += static_cast<wchar_t>(0xd800 + (cp >> 10));
            out += static_cast<wchar_t>(0xdc00 + (cp & 0x3ff));
        } else {
            out += static_cast<wchar_t>(cp);
        }
    }
    return out;
}

void appendArgument(std::wstring& out, const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        // Backslashes stand for themselves unless a quote follows them.
        out += arg;
        return;
    }
    out += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            backslashes++;
            continue;
        }
        if (c == L'"') {
            // Each backslash before a quote is doubled, and the quote itself escaped.
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            out.append(backslashes, L'\\');
        }
        backslashes = 0;
        out += c;
    }
    // Before the closing quote, trailing backslashes are doubled so that they do not escape it.
    out.append(backslashes * 2, L'\\');
    out += L'"';
}

}  // namespace

std::wstring windowsCommandLine(const std::vector<std::string>& args) {
    std::wstring out;
    for (std::size_t i = 0; i < args.size(); i++) {
        if (i) out += L' ';
        appendArgument(out, utf16(args[i]));
    }
    return out;
}

}  // namespace ostrel::os
