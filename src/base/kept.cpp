#include "base/kept.h"

#include <cerrno>
#include <string>

#include "base/digest.h"
#include "base/failure.h"
#include "base/files.h"
#include "base/os/files.h"
#include "base/os/path_text.h"

namespace ostrel {
namespace {

// Nanosecond times are split without padding: 1000000005 gives "1.5", so the text serves only for
// comparison, never as a number.
std::string identity(const os::fileInfo& st) {
    constexpr std::int64_t second = 1000000000;
    return fmt::format("{} {} {}.{} {}.{}", st.size, st.inode, st.modified / second, st.modified % second,
                       st.changed / second, st.changed % second);
}

fs::path wholeRecord(const fs::path& file) { return os::pathFromUtf8(os::utf8Text(file) + ".whole"); }

void syncFile(const fs::path& path) {
    os::file fd = os::open(path, os::readOnly);
    if (!fd) throw errorf("open {}: {}", os::utf8Text(path), errnoText(errno));
    if (int err = fd.sync()) throw errorf("sync {}: {}", os::utf8Text(path), errnoText(err));
}

}  // namespace

void recordWhole(const fs::path& file) {
    syncFile(file);
    os::fileInfo st;
    if (int e = os::stat(file, st)) throw errorf("stat {}: {}", os::utf8Text(file), errnoText(e));
    std::string text = identity(st) + "\n" + sha256Hex(readFile(file)) + "\n";
    writeFileAtomic(wholeRecord(file), text, fs::perms(0644));
}

bool keptWhole(const fs::path& file) {
    auto record = readFileIfExists(wholeRecord(file));
    if (!record) return false;
    std::size_t newline = record->find('\n');
    if (newline == std::string::npos) return false;
    std::string recorded = record->substr(0, newline);
    std::string digest = record->substr(newline + 1);
    digest = digest.substr(0, digest.find('\n'));
    os::fileInfo st;
    if (os::stat(file, st) != 0 || st.type != os::fileType::regular) return false;
    if (identity(st) == recorded) return true;
    // The size is the identity's first field; a different size rules the file out without reading
    // it.
    if (std::to_string(st.size) != recorded.substr(0, recorded.find(' '))) return false;
    try {
        return sha256Hex(readFile(file)) == digest;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace ostrel
