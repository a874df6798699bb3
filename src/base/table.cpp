#include "base/table.h"

#include <algorithm>

namespace ostrel {

std::size_t cellWidth(std::string_view s) {
    // UTF-8 continuation bytes do not start a code point.
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string tableWriter::text() const {
    std::vector<std::size_t> widths;
    for (const auto& r : rows_) {
        // The last cell of a row is never padded, so it does not widen its column.
        for (std::size_t i = 0; i + 1 < r.size(); i++) {
            if (widths.size() <= i) widths.resize(i + 1, 0);
            widths[i] = std::max(widths[i], cellWidth(r[i]));
        }
    }
    std::string out;
    for (std::size_t n = 0; n < rows_.size(); n++) {
        if (n > 0) out += '\n';
        const auto& r = rows_[n];
        for (std::size_t i = 0; i < r.size(); i++) {
            out += r[i];
            if (i + 1 < r.size()) out.append(widths[i] + 2 - cellWidth(r[i]), ' ');
        }
    }
    return out;
}

}  // namespace ostrel
