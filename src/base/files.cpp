#include "base/files.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/failure.h"

namespace ostrel {

std::string errnoText(int err) {
    std::string s = std::strerror(err);
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
        s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

namespace {

error sysError(std::string_view op, const fs::path& path, int err) {
    return errorf("{} {}: {}", op, path.string(), errnoText(err));
}

std::string readAll(int fd, const fs::path& path, std::size_t limit) {
    std::string data;
    char buf[65536];
    while (data.size() < limit) {
        std::size_t want = std::min(sizeof buf, limit - data.size());
        ssize_t n = ::read(fd, buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            throw sysError("read", path, e);
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

}  // namespace

std::optional<std::string> readFileIfExists(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw sysError("open", path, errno);
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        throw sysError("read", path, EISDIR);
    }
    return readAll(fd, path, static_cast<std::size_t>(-1));
}

std::string readFile(const fs::path& path) {
    auto data = readFileIfExists(path);
    if (!data) throw sysError("open", path, ENOENT);
    return *data;
}

std::string readFileLimited(const fs::path& path, std::size_t limit) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw sysError("open", path, errno);
    return readAll(fd, path, limit);
}

fs::path followLinks(const fs::path& path) {
    fs::path p = path;
    // As many links as the system itself follows before it gives up.
    for (int hops = 0; hops < 40; hops++) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
        ssize_t n = ::readlink(p.c_str(), target.data(), target.size());
        if (n < 0) throw sysError("readlink", p, errno);
        target.resize(static_cast<std::size_t>(n));
        fs::path next(target);
        p = next.is_absolute() ? next : p.parent_path() / next;
    }
    throw sysError("open", path, ELOOP);
}

void writeFileAtomic(const fs::path& linkOrFile, std::string_view data, fs::perms mode, existingMode existing) {
    const fs::path path = followLinks(linkOrFile);
    if (existing == existingMode::keep) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = static_cast<fs::perms>(st.st_mode & 07777);
    }
    fs::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    unsigned char rnd[8];
    if (RAND_bytes(rnd, sizeof rnd) != 1) throw error("random bytes for a temporary file name: failed");
    std::string suffix;
    for (unsigned char c : rnd) suffix += fmt::format("{:02x}", c);
    fs::path tmp = dir / (path.filename().string() + "." + suffix);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) throw sysError("create", tmp, errno);
    // umask may have narrowed the mode; the file gets exactly what was asked for.
    ::fchmod(fd, static_cast<mode_t>(mode));
    auto fail = [&](std::string_view op, int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw sysError(op, tmp, err);
    };
    std::size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("write", errno);
        }
        off += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 && errno != EINVAL) fail("sync", errno);
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        throw sysError("close", tmp, e);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        throw errorf("rename {} {}: {}", tmp.string(), path.string(), errnoText(e));
    }
}

void makeDirectories(const fs::path& path, fs::perms mode) {
    if (path.empty()) return;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return;
        throw sysError("mkdir", path, ENOTDIR);
    }
    fs::path parent = path.parent_path();
    if (!parent.empty() && parent != path) makeDirectories(parent, mode);
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) throw sysError("mkdir", path, errno);
    ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::vector<fs::directory_entry> listDirectory(const fs::path& path) {
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    fs::directory_iterator it(path, ec);
    if (ec) throw errorf("open {}: {}", path.string(), errnoText(ec.value()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) throw errorf("readdir {}: {}", path.string(), errnoText(ec.value()));
        entries.push_back(*it);
    }
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
    return entries;
}

namespace {
void walkInto(const fs::path& dir, const std::string& prefix, std::vector<std::string>& out) {
    for (const auto& entry : listDirectory(dir)) {
        std::string name = prefix + entry.path().filename().string();
        std::error_code ec;
        auto st = entry.symlink_status(ec);
        if (fs::is_directory(st))
            walkInto(entry.path(), name + "/", out);
        else if (fs::is_regular_file(st))
            out.push_back(name);
    }
}
}  // namespace

std::vector<std::string> walkFiles(const fs::path& root) {
    std::vector<std::string> out;
    walkInto(root, "", out);
    return out;
}

bool pathExists(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace ostrel
