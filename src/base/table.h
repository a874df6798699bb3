// Column-aligned text tables: every column but the last is padded with spaces to the width of its widest
// cell plus two; the last column is not padded and the text has no final line end.
#pragma once

#include <string>
#include <vector>

namespace ostrel {

class tableWriter {
public:
    void row(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
    std::string text() const;

private:
    std::vector<std::vector<std::string>> rows_;
};

// The width of a cell as a terminal shows it: one column per code point.
std::size_t cellWidth(std::string_view s);

}  // namespace ostrel
