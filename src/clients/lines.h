// The text of a generated file, built one line at a time.
#pragma once

#include <fmt/format.h>

#include <string>

namespace ostrel::clients {

struct lines {
    std::string text;

    template <typename... Args>
    void line(fmt::format_string<Args...> format, Args&&... args) {
        fmt::format_to(std::back_inserter(text), format, std::forward<Args>(args)...);
        text += '\n';
    }
    void blank() { text += '\n'; }
};

}  // namespace ostrel::clients
