#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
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

// A random suffix that makes a temporary file's name beside the file it will replace.
std::string temporarySuffix() {
    unsigned char rnd[8];
    if (RAND_bytes(rnd, sizeof rnd) != 1) throw error("random bytes for a temporary file name: failed");
    std::string suffix;
    for (unsigned char c : rnd) suffix += fmt::format("{:02x}", c);
    return suffix;
}

struct failedStep {
    const char* step = nullptr;  // null: no failure
    int err = 0;
};

// Gives a new file exactly `mode` (umask may have narrowed it), writes all of data and flushes it to disk.
// The descriptor stays open: its lock marks the temporary file as live until it is renamed.
failedStep fillAndSync(int fd, std::string_view data, mode_t mode) {
    if (::fchmod(fd, mode) != 0) return {"chmod", errno};
    std::size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {"write", errno};
        }
        off += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 && errno != EINVAL) return {"sync", errno};
    return {};
}

// When this process started, on the fine clock. File systems stamp with the coarse clock or, where the
// kernel has multigrain timestamps, with a finer one that can be ahead of the coarse clock: a file written
// just before this run began may carry a time after the coarse clock's reading at its start, never after
// the fine one. (A file made just after may carry an earlier time on the coarse clock; a live writer's
// files are told apart by their lock, not their time.)
const struct timespec runStart = [] {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}();

bool beforeRun(const struct timespec& t) {
    return t.tv_sec < runStart.tv_sec || (t.tv_sec == runStart.tv_sec && t.tv_nsec <= runStart.tv_nsec);
}

// A new temporary file `name` in dirfd, locked for as long as the descriptor is open.
int createTemporary(int dirfd, const std::string& name, mode_t mode) {
    int fd = ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) ::flock(fd, LOCK_EX | LOCK_NB);
    return fd;
}

std::vector<claimedLeftover> claimLeftoversAt(int dirfd, const fs::path& dirPath, bool directories,
                                              const std::function<bool(std::string_view)>& wanted) {
    std::vector<claimedLeftover> out;
    int listFd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) return out;
    DIR* d = ::fdopendir(listFd);
    if (!d) {
        ::close(listFd);
        return out;
    }
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
        std::string_view entry = e->d_name;
        auto of = temporaryOf(entry);
        if (of && (!wanted || wanted(*of))) names.emplace_back(entry);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        struct stat st {};
        if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (directories ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) continue;
        if (!beforeRun(st.st_mtim)) continue;
        int fd = ::openat(dirfd, name.c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (directories ? O_DIRECTORY : 0));
        if (fd < 0) continue;
        // A live writer holds the lock; the kernel drops it with the process that died.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            out.emplace_back(dirPath / name, fd);
        else
            ::close(fd);
    }
    return out;
}

void removeLeftoversAt(int dirfd, const fs::path& dirPath, bool directories,
                       const std::function<bool(std::string_view)>& wanted) {
    for (const auto& leftover : claimLeftoversAt(dirfd, dirPath, directories, wanted)) {
        std::error_code ec;
        if (directories)
            fs::remove_all(leftover.path(), ec);
        else
            ::unlinkat(dirfd, leftover.path().filename().c_str(), 0);
    }
}

}  // namespace

std::string_view notRegular(unsigned mode) {
    if (S_ISDIR(mode)) return "is a directory";
    if (S_ISFIFO(mode)) return "is a named pipe";
    if (S_ISSOCK(mode)) return "is a socket";
    if (S_ISCHR(mode)) return "is a character device";
    if (S_ISBLK(mode)) return "is a block device";
    if (S_ISREG(mode)) return {};
    return "is not a regular file";
}

void checkRegularFile(const fs::path& path) {
    struct stat st {};
    // A path that cannot be looked at is the reader's to report, as it always was.
    if (::stat(path.c_str(), &st) != 0) return;
    if (auto what = notRegular(st.st_mode); !what.empty()) throw errorf("read {}: {}", path.string(), what);
}

std::string temporaryName(std::string_view name) {
    return "." + std::string(name) + ".ostrel-tmp-" + temporarySuffix();
}

std::string temporaryTemplate(std::string_view name) { return "." + std::string(name) + ".ostrel-tmp-XXXXXX"; }

std::optional<std::string> temporaryOf(std::string_view entry) {
    constexpr std::string_view mark = ".ostrel-tmp-";
    auto at = entry.rfind(mark);
    if (entry.size() < 2 || entry[0] != '.' || at == std::string_view::npos || at < 2) return std::nullopt;
    std::string_view random = entry.substr(at + mark.size());
    if (random.size() < 6) return std::nullopt;
    for (char c : random)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return std::nullopt;
    return std::string(entry.substr(1, at - 1));
}

claimedLeftover::~claimedLeftover() {
    if (fd_ >= 0) ::close(fd_);
}

std::vector<claimedLeftover> claimLeftovers(const fs::path& dir, bool directories,
                                            const std::function<bool(std::string_view)>& wanted) {
    int dirfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return {};
    auto out = claimLeftoversAt(dirfd, dir.empty() ? fs::path(".") : dir, directories, wanted);
    ::close(dirfd);
    return out;
}

void removeLeftovers(const fs::path& dir, bool directories, const std::function<bool(std::string_view)>& wanted) {
    int dirfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return;
    removeLeftoversAt(dirfd, dir.empty() ? fs::path(".") : dir, directories, wanted);
    ::close(dirfd);
}

stagingDirectory::stagingDirectory(const fs::path& dir, std::string_view name) {
    std::string pattern = (dir / temporaryTemplate(name)).string();
    if (!::mkdtemp(pattern.data())) throw sysError("mkdir", pattern, errno);
    path_ = pattern;
    ::chmod(pattern.c_str(), 0755);
    fd_ = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX | LOCK_NB);
}

stagingDirectory::~stagingDirectory() {
    if (fd_ >= 0) ::close(fd_);
}

scratchDirectory::scratchDirectory(const fs::path& parent, std::string_view prefix) {
    makeDirectories(parent);
    std::string pattern = (parent / (std::string(prefix) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw sysError("mkdir", pattern, errno);
    path_ = pattern;
}

scratchDirectory::~scratchDirectory() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void syncDirectory(const fs::path& dir) {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

namespace {

std::optional<std::string> readRegularIfExists(const fs::path& path, std::size_t limit);

}  // namespace

std::optional<std::string> readFileIfExists(const fs::path& path) {
    return readRegularIfExists(path, static_cast<std::size_t>(-1));
}

std::optional<std::string> readBoundedIfExists(const fs::path& path, std::size_t limit) {
    return readRegularIfExists(path, limit);
}

namespace {

std::optional<std::string> readRegularIfExists(const fs::path& path, std::size_t limit) {
    // Opened without blocking: a named pipe standing where a file is read would otherwise hold the command
    // until something writes into it. Only a regular file (links followed) is read.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        if (err == ENOENT) return std::nullopt;
        // A socket cannot be opened at all: say what stands there rather than "no such device or address".
        if (struct stat st {}; err == ENXIO && ::stat(path.c_str(), &st) == 0 && !notRegular(st.st_mode).empty())
            throw errorf("read {}: {}", path.string(), notRegular(st.st_mode));
        throw sysError("open", path, err);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        throw sysError("stat", path, e);
    }
    if (auto what = notRegular(st.st_mode); !what.empty()) {
        ::close(fd);
        throw errorf("read {}: {}", path.string(), what);
    }
    // A bounded read refuses a file too large before reading any of it (a sparse file of gigabytes reads
    // quickly into as much memory), and one that grows past the bound while it is read.
    auto tooLarge = [&] { return errorf("read {}: larger than {} MiB", path.string(), limit >> 20); };
    bool bounded = limit != static_cast<std::size_t>(-1);
    if (bounded && static_cast<std::uintmax_t>(st.st_size) > limit) {
        ::close(fd);
        throw tooLarge();
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::string data = readAll(fd, path, bounded ? limit + 1 : limit);
    if (bounded && data.size() > limit) throw tooLarge();
    return data;
}

}  // namespace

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
    int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) throw sysError("open", dir, errno);
    // What a killed run left beside the files here goes first, so that temporaries never pile up.
    removeLeftoversAt(dirfd, dir, false, nullptr);
    const std::string tmpName = temporaryName(path.filename().string());
    const fs::path tmp = dir / tmpName;
    int fd = createTemporary(dirfd, tmpName, static_cast<mode_t>(mode));
    if (fd < 0) {
        int e = errno;
        ::close(dirfd);
        throw sysError("create", tmp, e);
    }
    auto fail = [&](error e) {
        ::unlinkat(dirfd, tmpName.c_str(), 0);
        ::close(fd);
        ::close(dirfd);
        throw e;
    };
    if (failedStep f = fillAndSync(fd, data, static_cast<mode_t>(mode)); f.step) fail(sysError(f.step, tmp, f.err));
    if (::renameat(dirfd, tmpName.c_str(), dirfd, path.filename().c_str()) != 0)
        fail(errorf("rename {} {}: {}", tmp.string(), path.string(), errnoText(errno)));
    ::close(fd);
    ::close(dirfd);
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

// ---- confined directory ----

namespace {

constexpr std::string_view escapes = "path escapes from parent";

#ifdef __linux__
int openBeneath(int dirfd, const char* path, std::uint64_t flags, std::uint64_t resolve) {
    struct open_how how {};
    how.flags = flags;
    how.resolve = resolve;
    // glibc 2.36 has no wrapper; the system call is stable since Linux 5.6.
    return static_cast<int>(::syscall(SYS_openat2, dirfd, path, &how, sizeof how));
}
#endif

error confinedError(std::string_view step, std::string_view name, int err) {
    // openat2 says EXDEV when resolution would leave the root; ELOOP is the portable walk meeting a link.
    if (err == EXDEV) return errorf("{} {}: {}", step, name, escapes);
    return errorf("{} {}: {}", step, name, errnoText(err));
}

}  // namespace

confinedDirectory::confinedDirectory(const fs::path& root, resolver how) : root_(root) {
    rootFd_ = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd_ < 0) throw sysError("open", root, errno);
#ifdef __linux__
    if (how == resolver::automatic) {
        int fd = openBeneath(rootFd_, ".", O_PATH | O_DIRECTORY | O_CLOEXEC, RESOLVE_BENEATH);
        if (fd >= 0) {
            ::close(fd);
            openat2_ = true;
        }  // ENOSYS (an old kernel) or a filter that refuses it: the portable walk does the same job
    }
#endif
}

std::vector<std::string_view> pathComponents(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        std::string_view part = path.substr(start, slash - start);
        start = slash + 1;
        if (!part.empty() && part != ".") out.push_back(part);
    }
    return out;
}

confinedDirectory::~confinedDirectory() {
    if (cachedFd_ >= 0) ::close(cachedFd_);
    if (rootFd_ >= 0) ::close(rootFd_);
}

confinedDirectory::resolved confinedDirectory::split(std::string_view name) const {
    std::vector<std::string_view> parts;
    for (std::string_view part : pathComponents(name)) {
        if (part == "..") {
            if (parts.empty()) throw errorf("open {}: {}", name, escapes);
            parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    resolved r;
    if (parts.empty()) return r;
    r.last = std::string(parts.back());
    for (std::size_t i = 0; i + 1 < parts.size(); i++) {
        if (i) r.parent += '/';
        r.parent += parts[i];
    }
    return r;
}

int confinedDirectory::open(const std::string& path, bool noLinks) const {
#ifdef __linux__
    if (openat2_) {
        std::uint64_t resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (noLinks ? RESOLVE_NO_SYMLINKS : 0);
        int fd;
        do fd = openBeneath(rootFd_, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, resolve);
        while (fd < 0 && (errno == EAGAIN || errno == EINTR));
        return fd;
    }
#endif
    // Component by component from the root, never following a link.
    int cur = ::dup(rootFd_);
    if (cur < 0) return -1;
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        std::string part = path.substr(start, slash - start);
        start = slash + 1;
        int next = ::openat(cur, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int err = errno;
        struct stat st {};
        // Linux says ENOTDIR for a link under O_DIRECTORY | O_NOFOLLOW; a link is what stopped the walk.
        if (next < 0 && err == ENOTDIR && ::fstatat(cur, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode))
            err = ELOOP;
        ::close(cur);
        if (next < 0) {
            errno = err;
            return -1;
        }
        cur = next;
    }
    return cur;
}

int confinedDirectory::directory(const std::string& parent, bool create, bool noLinks) {
    if (parent.empty()) return rootFd_;
    if (cachedFd_ >= 0 && cachedPath_ == parent && (cachedNoLinks_ || !noLinks)) return cachedFd_;
    int fd = open(parent, noLinks);
    if (fd < 0 && errno == ENOENT && create) {
        // Make each missing component inside the directory that its prefix resolves to.
        std::size_t end = 0;
        while (end != std::string::npos) {
            end = parent.find('/', end + 1);
            std::string prefix = parent.substr(0, end);
            std::size_t cut = prefix.rfind('/');
            std::string above = cut == std::string::npos ? std::string() : prefix.substr(0, cut);
            std::string part = cut == std::string::npos ? prefix : prefix.substr(cut + 1);
            int dirfd = above.empty() ? rootFd_ : open(above, noLinks);
            if (dirfd < 0) throw confinedError("mkdir", above, errno);
            int rc = ::mkdirat(dirfd, part.c_str(), 0755);
            int err = errno;
            if (dirfd != rootFd_) ::close(dirfd);
            if (rc != 0 && err != EEXIST) throw confinedError("mkdir", prefix, err);
        }
        fd = open(parent, noLinks);
    }
    if (fd < 0) {
        int err = errno;
        if (err == ELOOP) throw errorf("open {}: the path goes through a symbolic link", parent);
        throw confinedError("open", parent, err);
    }
    if (cachedFd_ >= 0) ::close(cachedFd_);
    cachedFd_ = fd;
    cachedPath_ = parent;
    cachedNoLinks_ = noLinks;
    return fd;
}

void confinedDirectory::makeDirectories(std::string_view name, unsigned mode) {
    resolved r = split(name);
    if (r.last.empty()) return;
    std::string full = r.parent.empty() ? r.last : r.parent + "/" + r.last;
    int dirfd = directory(r.parent, true, false);
    if (::mkdirat(dirfd, r.last.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
        throw confinedError("mkdir", full, errno);
    // What exists must be a directory (or a link to one inside): resolving it confirms both.
    directory(full, false, false);
}

int confinedDirectory::createFile(std::string_view name, unsigned mode) {
    resolved r = split(name);
    std::string full = r.parent.empty() ? r.last : r.parent + "/" + r.last;
    if (r.last.empty()) throw confinedError("create", name, EEXIST);
    int dirfd = directory(r.parent, true, false);
    int fd = ::openat(dirfd, r.last.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      static_cast<mode_t>(mode));
    if (fd < 0) throw confinedError("create", full, errno);
    return fd;
}

void confinedDirectory::symlink(std::string_view name, std::string_view target) {
    resolved r = split(name);
    std::string full = r.parent.empty() ? r.last : r.parent + "/" + r.last;
    if (r.last.empty()) throw confinedError("symlink", name, EEXIST);
    // A target that climbs starts from the link's directory, which must then be where the name says.
    std::string_view t = target;
    while (t.starts_with("./")) t.remove_prefix(2);
    bool climbs = t == ".." || t.starts_with("../");
    int dirfd = directory(r.parent, true, climbs);
    if (::symlinkat(std::string(target).c_str(), dirfd, r.last.c_str()) != 0)
        throw confinedError("symlink", full, errno);
}

void confinedDirectory::refuseLinks(const std::string& parent) const {
    // Shortest prefix first: when a prefix is no link, the next lookup goes through real directories only.
    std::size_t end = 0;
    while (end != std::string::npos && !parent.empty()) {
        end = parent.find('/', end + 1);
        std::string prefix = parent.substr(0, end);
        struct stat st {};
        if (::fstatat(rootFd_, prefix.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
        if (S_ISLNK(st.st_mode))
            throw errorf("{} is a symbolic link; files of the module are never written through a linked directory",
                         prefix);
    }
}

int confinedDirectory::openRegular(std::string_view name, unsigned* mode) {
    resolved r = split(name);
    std::string full = r.parent.empty() ? r.last : r.parent + "/" + r.last;
    if (r.last.empty()) return -1;
    refuseLinks(r.parent);
    int dirfd = r.parent.empty() ? rootFd_ : open(r.parent, true);
    if (dirfd < 0) {
        if (errno == ENOENT) return -1;
        throw confinedError("open", r.parent, errno);
    }
    int fd = ::openat(dirfd, r.last.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    int err = errno;
    if (dirfd != rootFd_) ::close(dirfd);
    if (fd < 0) {
        if (err == ENOENT || err == ELOOP || err == EISDIR) return -1;
        throw confinedError("open", full, err);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    *mode = static_cast<unsigned>(st.st_mode & 07777);
    return fd;
}

std::optional<confinedDirectory::regularFile> confinedDirectory::readRegular(std::string_view name) {
    regularFile out;
    int fd = openRegular(name, &out.mode);
    if (fd < 0) return std::nullopt;
    resolved r = split(name);
    out.data = readAll(fd, r.parent.empty() ? r.last : r.parent + "/" + r.last, static_cast<std::size_t>(-1));
    return out;
}

std::optional<unsigned> confinedDirectory::regularMode(std::string_view name) {
    unsigned mode = 0;
    int fd = openRegular(name, &mode);
    if (fd < 0) return std::nullopt;
    ::close(fd);
    return mode;
}

void confinedDirectory::replaceFile(std::string_view name, std::string_view data, unsigned mode) {
    resolved r = split(name);
    std::string full = r.parent.empty() ? r.last : r.parent + "/" + r.last;
    if (r.last.empty()) throw confinedError("create", name, EISDIR);
    refuseLinks(r.parent);
    int dirfd = directory(r.parent, true, true);
    removeLeftoversAt(dirfd, root_ / r.parent, false, nullptr);
    std::string tmp = temporaryName(r.last);
    int fd = createTemporary(dirfd, tmp, static_cast<mode_t>(mode));
    if (fd < 0) throw confinedError("create", full, errno);
    auto fail = [&](std::string_view step, int err) {
        ::unlinkat(dirfd, tmp.c_str(), 0);
        ::close(fd);
        throw confinedError(step, full, err);
    };
    if (failedStep f = fillAndSync(fd, data, static_cast<mode_t>(mode)); f.step) fail(f.step, f.err);
    if (::renameat(dirfd, tmp.c_str(), dirfd, r.last.c_str()) != 0) fail("rename", errno);
    ::close(fd);
}

void confinedDirectory::removeFile(std::string_view name) {
    resolved r = split(name);
    if (r.last.empty()) return;
    std::string full = r.parent.empty() ? r.last : r.parent + "/" + r.last;
    refuseLinks(r.parent);
    int dirfd = r.parent.empty() ? rootFd_ : open(r.parent, true);
    if (dirfd < 0) {
        if (errno == ENOENT) return;
        throw confinedError("remove", full, errno);
    }
    int rc = ::unlinkat(dirfd, r.last.c_str(), 0);
    int err = errno;
    if (dirfd != rootFd_) ::close(dirfd);
    if (rc != 0 && err != ENOENT) throw confinedError("remove", full, err);
}

}  // namespace ostrel
