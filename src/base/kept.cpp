#include "base/kept.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/digest.h"
#include "base/failure.h"
#include "base/files.h"

namespace ostrel {
namespace {

std::string identity(const struct stat& st) {
    return fmt::format("{} {} {}.{} {}.{}", st.st_size, st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                       st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

fs::path wholeRecord(const fs::path& file) { return file.string() + ".whole"; }

void syncFile(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw errorf("open {}: {}", path.string(), errnoText(errno));
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    if (rc != 0 && err != EINVAL) throw errorf("sync {}: {}", path.string(), errnoText(err));
}

}  // namespace

void recordWhole(const fs::path& file) {
    syncFile(file);
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) throw errorf("stat {}: {}", file.string(), errnoText(errno));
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
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (identity(st) == recorded) return true;
    if (std::to_string(st.st_size) != recorded.substr(0, recorded.find(' '))) return false;
    try {
        return sha256Hex(readFile(file)) == digest;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace ostrel
