// The baseline of the round-trip benchmark: answers every line at once with the same line, flushed, as
// the cheapest possible line server behind a pipe.
#include <unistd.h>

#include <cstring>
#include <vector>

int main() {
    std::vector<char> buf(1 << 16);
    std::vector<char> line;
    for (;;) {
        ssize_t n = read(0, buf.data(), buf.size());
        if (n <= 0) return 0;
        const char* p = buf.data();
        const char* end = p + n;
        while (p < end) {
            const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
            if (!nl) {
                line.insert(line.end(), p, end);
                break;
            }
            line.insert(line.end(), p, nl + 1);
            for (std::size_t off = 0; off < line.size();) {
                ssize_t w = write(1, line.data() + off, line.size() - off);
                if (w <= 0) return 1;
                off += static_cast<std::size_t>(w);
            }
            line.clear();
            p = nl + 1;
        }
    }
}
