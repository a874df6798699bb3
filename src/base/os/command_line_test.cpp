#include <gtest/gtest.h>

#include "base/os/process.h"

namespace ostrel::os {
namespace {

// How a Windows program's C runtime (and CommandLineToArgvW, and the Go runtime) splits the arguments after
// the program's name: spaces and tabs outside quotes separate; 2n backslashes and a quote are n backslashes
// and a quote that opens or closes; 2n+1 and a quote are n and a literal quote; backslashes before anything
// else are themselves; "" inside quotes is a literal quote.
std::vector<std::wstring> splitArguments(const std::wstring& line) {
    std::vector<std::wstring> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == L' ' || line[i] == L'\t')) i++;
        if (i >= line.size()) break;
        std::wstring arg;
        bool quoted = false;
        while (i < line.size()) {
            wchar_t c = line[i];
            if (!quoted && (c == L' ' || c == L'\t')) break;
            if (c == L'\\') {
                std::size_t n = 0;
                while (i < line.size() && line[i] == L'\\') n++, i++;
                if (i < line.size() && line[i] == L'"') {
                    arg.append(n / 2, L'\\');
                    if (n % 2) {
                        arg += L'"';
                        i++;
                    }
                } else {
                    arg.append(n, L'\\');
                }
                continue;
            }
            if (c == L'"') {
                if (quoted && i + 1 < line.size() && line[i + 1] == L'"') {
                    arg += L'"';
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                i++;
                continue;
            }
            arg += c;
            i++;
        }
        out.push_back(arg);
    }
    return out;
}

std::wstring w(const std::string& s) {
    return std::wstring(s.begin(), s.end());  // the cases below are ASCII
}

TEST(WindowsCommandLine, ArgumentsReachTheChildAsGiven) {
    struct testCase {
        std::string arg;
        std::string written;
    } cases[] = {
        {"plain", "plain"},
        {"", "\"\""},
        {"with space", "\"with space\""},
        {"tab\there", "\"tab\there\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"\"", "\"\\\"\""},
        {"C:\\Program Files\\Go\\", "\"C:\\Program Files\\Go\\\\\""},
        {"C:\\dir\\", "C:\\dir\\"},
        {"a\\\\b", "a\\\\b"},
        {"back\\\"quote", "\"back\\\\\\\"quote\""},
        {"trailing\\\\", "trailing\\\\"},
        {"two \\\\", "\"two \\\\\\\\\""},
        {"-run=Click|Sub Fails", "\"-run=Click|Sub Fails\""},
        {"new\nline", "\"new\nline\""},
    };
    for (const auto& c : cases) {
        std::wstring line = windowsCommandLine({"go.exe", c.arg});
        EXPECT_EQ(line, L"go.exe " + w(c.written)) << c.arg;
        auto back = splitArguments(line.substr(line.find(L' ') + 1));
        ASSERT_EQ(back.size(), 1u) << c.arg;
        EXPECT_EQ(back[0], w(c.arg)) << c.arg;
    }
}

TEST(WindowsCommandLine, ManyArgumentsAndUnicode) {
    std::vector<std::string> args = {"C:\\Go Tools\\bin\\go.exe", "test", "", "-args", "x\\\"y z\\", "\xc3\xa9t\xc3\xa9"};
    std::wstring line = windowsCommandLine(args);
    auto back = splitArguments(line.substr(line.find(L"\" ") + 2));
    ASSERT_EQ(back.size(), args.size() - 1);
    for (std::size_t i = 1; i < 5; i++) EXPECT_EQ(back[i - 1], w(args[i])) << i;
    EXPECT_EQ(back[4], std::wstring(L"\u00e9t\u00e9"));
    EXPECT_EQ(line.substr(0, 26), L"\"C:\\Go Tools\\bin\\go.exe\" t");
}

}  // namespace
}  // namespace ostrel::os
