// Paths and the UTF-8 text that names them: the one conversion between the two, for every system.
//
// Everything the tool reads and prints (arguments, variables, JSON, settings, messages) is UTF-8. A path
// holds the system's own form: bytes on POSIX, UTF-16 on Windows. std::filesystem converts narrow strings
// in the C library's code page on Windows (with MinGW's libstdc++ "Zoë" becomes "ZoÃ«"), so text never
// becomes a path, nor a path text, through fs::path(std::string) or path.string(): pathFromUtf8 and
// utf8Text do it, byte for byte on POSIX. The Windows build refuses the raw forms in the tool's sources
// (cmake/path_text_check.cmake).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ostrel::os {

// The path that UTF-8 text names. On Windows invalid UTF-8 throws std::filesystem::filesystem_error.
inline std::filesystem::path pathFromUtf8(std::string_view text) {
#ifdef _WIN32
    return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
#else
    return std::filesystem::path(text);
#endif
}

// A path as UTF-8 text, in its native form ('\\' between names on Windows).
inline std::string utf8Text(const std::filesystem::path& path) {
#ifdef _WIN32
    std::u8string s = path.u8string();
    return std::string(s.begin(), s.end());
#else
    return path.native();
#endif
}

// A path as UTF-8 text with '/' between names on every system.
inline std::string utf8GenericText(const std::filesystem::path& path) {
#ifdef _WIN32
    std::u8string s = path.generic_u8string();
    return std::string(s.begin(), s.end());
#else
    return path.generic_string();
#endif
}

// Text is already text: these would silently go through the code-page conversion above.
std::string utf8Text(const std::string&) = delete;
std::string utf8Text(std::string_view) = delete;
std::string utf8Text(const char*) = delete;
std::string utf8GenericText(const std::string&) = delete;
std::string utf8GenericText(std::string_view) = delete;
std::string utf8GenericText(const char*) = delete;

}  // namespace ostrel::os
