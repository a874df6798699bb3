// Archives made in memory for tests, byte by byte, so that a test can hold entries no archiver would write
// (names that climb out, links that point out, hard links, duplicates). Compression is left out: gzip
// members use stored deflate blocks and zip entries are stored.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::testing {

// The CRC-32 that gzip trailers and zip headers carry, computed a byte at a time from a 256-entry
// table built on the first call.
inline std::uint32_t crc32(std::string_view data) {
    static const auto table = [] {
        std::vector<std::uint32_t> t(256);
        for (std::uint32_t i = 0; i < 256; i++) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// Appends the low `bytes` bytes of v, least significant first; higher bits are dropped, so
// putLE(out, 0x12345, 2) writes 0x45 then 0x23.
inline void putLE(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A gzip member holding `data` in stored deflate blocks.
inline std::string gzipStored(std::string_view data) {
    std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
    std::size_t pos = 0;
    // A do-while, so that empty data still gets one final block of length zero. Each stored block
    // is a final flag byte, then its length and the one's complement of that length; 70000 bytes
    // give a block of 65535 flagged 0 and one of 4465 flagged 1.
    do {
        std::size_t n = std::min<std::size_t>(65535, data.size() - pos);
        bool final = pos + n == data.size();
        out.push_back(final ? 1 : 0);
        putLE(out, n, 2);
        putLE(out, ~n & 0xFFFF, 2);
        out.append(data.substr(pos, n));
        pos += n;
    } while (pos < data.size());
    // The trailer is the CRC of the whole input, then its size modulo 2^32.
    putLE(out, crc32(data), 4);
    putLE(out, data.size() & 0xFFFFFFFFu, 4);
    return out;
}

struct tarEntry {
    std::string name;
    char type;  // '0' file, '1' hard link, '2' symbolic link, '5' directory, '3' '4' '6' devices and fifos
    std::string content;
    std::string link;
    unsigned mode;
    tarEntry(std::string n, char t = '0', std::string c = "", std::string l = "", unsigned m = 0644)
        : name(std::move(n)), type(t), content(std::move(c)), link(std::move(l)), mode(m) {}
};

namespace detail {
// Writes v as width-1 zero-padded octal digits ended by a NUL: width 8 and 0644 give 0000644 and a
// NUL.
inline void octal(char* field, std::size_t width, std::uint64_t v) {
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + (v & 7)));
        v >>= 3;
    } while (v);
    while (digits.size() < width - 1) digits.insert(digits.begin(), '0');
    std::copy(digits.begin(), digits.end(), field);
    field[width - 1] = '\0';
}

inline std::string tarHeader(const std::string& name, char type, std::size_t size, const std::string& link, unsigned mode) {
    std::string h(512, '\0');
    // Names and link targets are cut at 100 bytes; tarBytes carries longer ones in a pax record
    // ahead of this header.
    std::copy_n(name.begin(), std::min<std::size_t>(name.size(), 100), h.begin());
    octal(&h[100], 8, mode);
    octal(&h[108], 8, 0);
    octal(&h[116], 8, 0);
    octal(&h[124], 12, size);
    octal(&h[136], 12, 0);
    h[156] = type;
    std::copy_n(link.begin(), std::min<std::size_t>(link.size(), 100), h.begin() + 157);
    std::copy_n("ustar\0" "00", 8, h.begin() + 257);
    // The checksum is summed with its own field as spaces, then stored as six octal digits, a NUL
    // and a space.
    std::fill(h.begin() + 148, h.begin() + 156, ' ');
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    octal(&h[148], 7, sum);
    h[155] = ' ';
    return h;
}

// Pads to the next 512-byte boundary; the outer modulo makes an aligned length add nothing, and
// 700 bytes get 324.
inline void padTo512(std::string& out) { out.append((512 - out.size() % 512) % 512, '\0'); }

// A pax record "<length> <key>=<value>\n", whose length counts itself.
inline std::string paxRecord(const std::string& key, const std::string& value) {
    // body counts the space, the equals sign and the newline; the length grows until its own digit
    // count agrees. For key path and a 101-byte value, body is 108, the first guess 109 has three
    // digits, and 111 then holds.
    std::size_t body = key.size() + value.size() + 3;
    std::size_t len = body + 1;
    while (std::to_string(len).size() + body != len) len = std::to_string(len).size() + body;
    return std::to_string(len) + " " + key + "=" + value + "\n";
}
}  // namespace detail

// A tar stream (ustar headers; a pax header carries names and link targets longer than 100 bytes).
inline std::string tarBytes(const std::vector<tarEntry>& entries) {
    std::string out;
    for (const auto& e : entries) {
        std::string pax;
        if (e.name.size() > 100) pax += detail::paxRecord("path", e.name);
        if (e.link.size() > 100) pax += detail::paxRecord("linkpath", e.link);
        if (!pax.empty()) {
            // The pax header is its own entry of type x, placed just before the entry it
            // describes.
            out += detail::tarHeader("PaxHeaders/x", 'x', pax.size(), "", 0644);
            out += pax;
            detail::padTo512(out);
        }
        // Only regular files carry data; content on links, directories and devices is ignored, and
        // their size is zero.
        std::size_t size = e.type == '0' ? e.content.size() : 0;
        out += detail::tarHeader(e.name, e.type, size, e.link, e.mode);
        if (size) {
            out += e.content;
            detail::padTo512(out);
        }
    }
    // Two zero blocks end the archive.
    out.append(1024, '\0');
    return out;
}

inline std::string tarGz(const std::vector<tarEntry>& entries) { return gzipStored(tarBytes(entries)); }

struct zipEntry {
    std::string name;
    std::string content;
    unsigned mode;  // the Unix mode with its type bits: 040755 a directory, 0120777 a link
    zipEntry(std::string n, std::string c = "", unsigned m = 0100644) : name(std::move(n)), content(std::move(c)), mode(m) {}
};

// A zip file with stored entries made on Unix (modes in the external attributes).
inline std::string zipBytes(const std::vector<zipEntry>& entries) {
    std::string out, central;
    for (const auto& e : entries) {
        std::uint32_t crc = crc32(e.content);
        // Each local header's offset is kept so that its central record can point back to it.
        std::size_t offset = out.size();
        putLE(out, 0x04034b50, 4);
        putLE(out, 20, 2);
        putLE(out, 0, 2);
        putLE(out, 0, 2);
        putLE(out, 0, 2);
        putLE(out, 0x21, 2);
        putLE(out, crc, 4);
        // The entries are stored, so the compressed and uncompressed sizes are both the content
        // size.
        putLE(out, e.content.size(), 4);
        putLE(out, e.content.size(), 4);
        putLE(out, e.name.size(), 2);
        putLE(out, 0, 2);
        out += e.name;
        out += e.content;

        putLE(central, 0x02014b50, 4);
        putLE(central, (3 << 8) | 20, 2);
        putLE(central, 20, 2);
        putLE(central, 0, 2);
        putLE(central, 0, 2);
        putLE(central, 0, 2);
        putLE(central, 0x21, 2);
        putLE(central, crc, 4);
        putLE(central, e.content.size(), 4);
        putLE(central, e.content.size(), 4);
        putLE(central, e.name.size(), 2);
        putLE(central, 0, 2);
        putLE(central, 0, 2);
        putLE(central, 0, 2);
        putLE(central, 0, 2);
        // The Unix mode fills the upper 16 bits of the external attributes; directories also set a
        // flag in the low byte.
        putLE(central, (static_cast<std::uint64_t>(e.mode) << 16) | ((e.mode & 0170000) == 040000 ? 0x10 : 0), 4);
        putLE(central, offset, 4);
        central += e.name;
    }
    std::size_t cdOffset = out.size();
    out += central;
    putLE(out, 0x06054b50, 4);
    putLE(out, 0, 2);
    putLE(out, 0, 2);
    // The end record gives the entry count twice, then the central directory's size and offset.
    putLE(out, entries.size(), 2);
    putLE(out, entries.size(), 2);
    putLE(out, central.size(), 4);
    putLE(out, cdOffset, 4);
    putLE(out, 0, 2);
    return out;
}

}  // namespace ostrel::testing
