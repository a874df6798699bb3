#include "base/diff.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace ostrel {

namespace {

// The lines of a text, each with its newline; a last line without one stays as it is.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::size_t n = end == std::string_view::npos ? text.size() : end + 1;
        out.push_back(text.substr(0, n));
        text.remove_prefix(n);
    }
    return out;
}

enum class op : char { keep = ' ', remove = '-', add = '+' };

// Past this many differing lines the middle of two texts is shown as removed and added whole: the search
// keeps one frontier per step, so its memory grows with the square of the distance.
constexpr long searchLimit = 2000;

// A shortest edit script from a to b: the common start and end kept, the middle by Myers' greedy
// algorithm with the frontier of every step kept to trace the path back.
std::vector<op> editScript(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
    long head = 0, tail = 0;
    const long an = static_cast<long>(a.size()), bn = static_cast<long>(b.size());
    while (head < an && head < bn && a[head] == b[head]) head++;
    while (tail < an - head && tail < bn - head && a[an - 1 - tail] == b[bn - 1 - tail]) tail++;
    const long n = an - head - tail, m = bn - head - tail;
    auto A = [&](long i) { return a[head + i]; };
    auto B = [&](long i) { return b[head + i]; };

    std::vector<op> middle;
    // trace[d][k + d]: the furthest x on diagonal k after d edits.
    std::vector<std::vector<int>> trace;
    long found = -1;
    if (n > 0 && m > 0) {
        std::vector<int> prev;
        for (long d = 0; d <= std::min(n + m, searchLimit) && found < 0; d++) {
            std::vector<int> v(2 * d + 1);
            auto at = [&](const std::vector<int>& w, long dd, long k) { return static_cast<long>(w[k + dd]); };
            for (long k = -d; k <= d; k += 2) {
                long x = d == 0 ? 0
                         : (k == -d || (k != d && at(prev, d - 1, k - 1) < at(prev, d - 1, k + 1)))
                             ? at(prev, d - 1, k + 1)
                             : at(prev, d - 1, k - 1) + 1;
                long y = x - k;
                while (x < n && y < m && A(x) == B(y)) x++, y++;
                v[k + d] = static_cast<int>(x);
                if (x >= n && y >= m) found = d;
            }
            trace.push_back(v);
            prev = std::move(v);
        }
    }
    if (found >= 0) {
        long x = n, y = m;
        for (long d = found; d > 0; d--) {
            const std::vector<int>& before = trace[d - 1];
            auto at = [&](long k) { return static_cast<long>(before[k + d - 1]); };
            long k = x - y;
            long prevK = (k == -d || (k != d && at(k - 1) < at(k + 1))) ? k + 1 : k - 1;
            long prevX = at(prevK), prevY = prevX - prevK;
            while (x > prevX && y > prevY) middle.push_back(op::keep), x--, y--;
            middle.push_back(x == prevX ? op::add : op::remove);
            x = prevX, y = prevY;
        }
        while (x > 0 && y > 0) middle.push_back(op::keep), x--, y--;
        std::reverse(middle.begin(), middle.end());
    } else {
        middle.assign(n, op::remove);
        middle.insert(middle.end(), m, op::add);
    }
    std::vector<op> out(head, op::keep);
    out.insert(out.end(), middle.begin(), middle.end());
    out.insert(out.end(), tail, op::keep);
    return out;
}

std::string range(long start, long count) {
    // An empty range names the line before it.
    if (count == 0) return fmt::format("{},0", start);
    if (count == 1) return fmt::format("{}", start + 1);
    return fmt::format("{},{}", start + 1, count);
}

void addLine(std::string& out, char mark, std::string_view line) {
    out += mark;
    out += line;
    if (line.empty() || line.back() != '\n') out += "\n\\ No newline at end of file\n";
}

}  // namespace

std::string unifiedDiff(std::string_view oldName, const std::optional<std::string>& oldText,
                        std::string_view newName, const std::optional<std::string>& newText) {
    if (oldText.value_or("") == newText.value_or("") && oldText.has_value() == newText.has_value()) return {};
    const std::string_view before = oldText ? std::string_view(*oldText) : std::string_view();
    const std::string_view after = newText ? std::string_view(*newText) : std::string_view();
    auto a = lines(before), b = lines(after);
    std::vector<op> script = editScript(a, b);
    constexpr long context = 3;

    std::string out = fmt::format("--- {}\n+++ {}\n", oldText ? oldName : "/dev/null", newText ? newName : "/dev/null");
    const long total = static_cast<long>(script.size());
    long i = 0, ai = 0, bi = 0;  // position in the script and in each text
    while (i < total) {
        if (script[i] == op::keep) {
            i++, ai++, bi++;
            continue;
        }
        // A hunk: from `context` lines before this change to `context` lines after the last change that is
        // at most 2*context kept lines away from the next.
        long back = 0;
        while (back < context && i - back > 0 && script[i - back - 1] == op::keep) back++;
        long start = i - back, aStart = ai - back, bStart = bi - back;
        long end = i;
        while (end < total) {
            if (script[end] != op::keep) {
                end++;
                continue;
            }
            long run = 0;
            while (end + run < total && script[end + run] == op::keep) run++;
            if (end + run == total || run > 2 * context) {
                end += std::min(run, context);
                break;
            }
            end += run;
        }
        long aCount = 0, bCount = 0;
        for (long j = start; j < end; j++) {
            if (script[j] != op::add) aCount++;
            if (script[j] != op::remove) bCount++;
        }
        out += fmt::format("@@ -{} +{} @@\n", range(aStart, aCount), range(bStart, bCount));
        long x = aStart, y = bStart;
        for (long j = start; j < end; j++) {
            switch (script[j]) {
                case op::keep: addLine(out, ' ', a[x++]), y++; break;
                case op::remove: addLine(out, '-', a[x++]); break;
                case op::add: addLine(out, '+', b[y++]); break;
            }
        }
        i = end, ai = x, bi = y;
    }
    return out;
}

}  // namespace ostrel
