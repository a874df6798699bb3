// The POSIX side of base/os/files.h (Linux and macOS).
#include "base/os/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include <cerrno>

namespace ostrel::os {

namespace {

// Descriptors are kept widened in file's native_type. Narrowing back to int is lossless for any
// value open returned, and -1 stays -1.
int fdOf(const file& f) { return static_cast<int>(f.native()); }

// Maps openFlag bits onto open(2) flags, always adding O_CLOEXEC so no descriptor reaches a child.
// readWrite wins when both access bits are set, and neither gives O_RDONLY, which is why readOnly
// is 0.
int openFlags(unsigned flags) {
    int o = O_CLOEXEC;
    if (flags & readWrite)
        o |= O_RDWR;
    else if (flags & writeOnly)
        o |= O_WRONLY;
    else
        o |= O_RDONLY;
    // The other bits map one to one. exclusive only has its effect together with create, as O_EXCL
    // does.
    if (flags & create) o |= O_CREAT;
    if (flags & exclusive) o |= O_EXCL;
    if (flags & truncate) o |= O_TRUNC;
    if (flags & noFollow) o |= O_NOFOLLOW;
    if (flags & nonBlocking) o |= O_NONBLOCK;
    if (flags & directory) o |= O_DIRECTORY;
    return o;
}

// The tests run in order, so a mode matching none of the standard ones becomes other.
fileType typeOf(mode_t m) {
    if (S_ISREG(m)) return fileType::regular;
    if (S_ISDIR(m)) return fileType::directory;
    if (S_ISLNK(m)) return fileType::symlink;
    if (S_ISFIFO(m)) return fileType::fifo;
    if (S_ISSOCK(m)) return fileType::socket;
    if (S_ISCHR(m)) return fileType::characterDevice;
    if (S_ISBLK(m)) return fileType::blockDevice;
    return fileType::other;
}

void fill(const struct stat& st, fileInfo& out) {
    out.type = typeOf(st.st_mode);
    // Keeps the permission bits with setuid, setgid and sticky (07777) and drops the type bits
    // that typeOf has already read.
    out.mode = static_cast<unsigned>(st.st_mode & 07777);
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.device = static_cast<std::uint64_t>(st.st_dev);
    out.inode = static_cast<std::uint64_t>(st.st_ino);
#ifdef __APPLE__
    // macOS names the timespecs st_mtimespec and st_ctimespec. Both sides give nanoseconds since
    // 1970, so tv_sec 2 with tv_nsec 5 gives 2000000005.
    out.modified = static_cast<std::int64_t>(st.st_mtimespec.tv_sec) * 1000000000LL + st.st_mtimespec.tv_nsec;
    out.changed = static_cast<std::int64_t>(st.st_ctimespec.tv_sec) * 1000000000LL + st.st_ctimespec.tv_nsec;
#else
    out.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    out.changed = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
#endif
}

// Reads errno right after the call it wraps. It must therefore take the call's return value
// directly, before anything else can change errno.
int result(int rc) { return rc == 0 ? 0 : errno; }

#ifdef __linux__
int openat2Beneath(int dirfd, const char* path, std::uint64_t flags, std::uint64_t resolve) {
    // Zero-initialized, so the mode and any other field of open_how stay 0.
    struct open_how how {};
    how.flags = flags;
    how.resolve = resolve;
    // glibc 2.36 has no wrapper; the system call is stable since Linux 5.6.
    return static_cast<int>(::syscall(SYS_openat2, dirfd, path, &how, sizeof how));
}
#endif

}  // namespace

// h_ is reset whatever close returns, so neither a second close nor the destructor closes the same
// number again.
int file::close() {
    if (h_ == none) return 0;
    int rc = ::close(static_cast<int>(h_));
    h_ = none;
    return rc == 0 ? 0 : errno;
}

// Only EINTR is retried. Any other failure returns -1 with errno left for the caller, and 0 means
// the end of the file.
long long file::read(void* buffer, std::size_t size) const {
    for (;;) {
        ssize_t n = ::read(static_cast<int>(h_), buffer, size);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

long long file::write(const void* data, std::size_t size) const {
    for (;;) {
        ssize_t n = ::write(static_cast<int>(h_), data, size);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

// A short write moves on by the count written. Since write retries only EINTR, an EAGAIN from a
// full non-blocking pipe ends the loop and is returned.
int file::writeAll(std::string_view data) const {
    std::size_t off = 0;
    while (off < data.size()) {
        long long n = write(data.data() + off, data.size() - off);
        if (n < 0) return errno;
        off += static_cast<std::size_t>(n);
    }
    return 0;
}

int file::sync() const {
    // fsync's EINVAL comes from a descriptor the system cannot synchronize, such as a pipe, and
    // counts as done.
    if (::fsync(static_cast<int>(h_)) != 0 && errno != EINVAL) return errno;
    return 0;
}

int file::setMode(unsigned mode) const { return result(::fchmod(static_cast<int>(h_), static_cast<mode_t>(mode))); }

int file::info(fileInfo& out) const {
    struct stat st {};
    if (::fstat(static_cast<int>(h_), &st) != 0) return errno;
    fill(st, out);
    return 0;
}

int file::seek(std::uint64_t offset) const {
    return ::lseek(static_cast<int>(h_), static_cast<off_t>(offset), SEEK_SET) < 0 ? errno : 0;
}

int file::truncate(std::uint64_t size) const {
    return result(::ftruncate(static_cast<int>(h_), static_cast<off_t>(size)));
}

// Reads the current status flags and changes only O_NONBLOCK, so the others stay as they were
// opened.
int file::setBlocking(bool blocking) const {
    int fd = static_cast<int>(h_);
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return errno;
    return result(::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK));
}

// Takes an exclusive flock without waiting, and retries interrupted attempts. When another holder
// has the lock, the result is EWOULDBLOCK.
int file::tryLock() const {
    for (;;) {
        if (::flock(static_cast<int>(h_), LOCK_EX | LOCK_NB) == 0) return 0;
        if (errno == EINTR) continue;
        return errno == EWOULDBLOCK ? EWOULDBLOCK : errno;
    }
}

// mode matters only when create makes the file, and open(2) narrows it by umask. A failed open
// gives -1, which becomes an invalid file with errno from open.
file open(const fs::path& path, unsigned flags, unsigned mode) {
    return file(::open(path.c_str(), openFlags(flags), static_cast<mode_t>(mode)));
}

// The directory's own descriptor carries the flock. It is opened read-only, since flock needs no
// write access.
file openDirectoryLock(const fs::path& realDirectory) { return open(realDirectory, directory); }

// name is copied into a std::string because a string_view need not end in a NUL. It resolves
// against dir's descriptor, and an absolute name ignores dir, as openat does.
file openAt(const file& dir, std::string_view name, unsigned flags, unsigned mode) {
    return file(::openat(fdOf(dir), std::string(name).c_str(), openFlags(flags), static_cast<mode_t>(mode)));
}

// lstat describes a link itself, while stat describes what the link leads to.
int stat(const fs::path& path, fileInfo& out, bool followLinks) {
    struct stat st {};
    if ((followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return errno;
    fill(st, out);
    return 0;
}

int statAt(const file& dir, std::string_view name, fileInfo& out, bool followLinks) {
    struct stat st {};
    if (::fstatat(fdOf(dir), std::string(name).c_str(), &st, followLinks ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    fill(st, out);
    return 0;
}

std::optional<std::vector<std::string>> listNames(const file& dir) {
    // A fresh descriptor for the same directory. fdopendir takes it over and closedir closes it,
    // so dir stays open, and the listing starts from the beginning whatever position dir has.
    int listFd = ::openat(fdOf(dir), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) return std::nullopt;
    DIR* d = ::fdopendir(listFd);
    if (!d) {
        // Keeps fdopendir's errno across close, which may overwrite it.
        int e = errno;
        ::close(listFd);
        errno = e;
        return std::nullopt;
    }
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(d);
    return names;
}

int makeDirectory(const fs::path& path, unsigned mode) {
    return result(::mkdir(path.c_str(), static_cast<mode_t>(mode)));
}

int makeDirectoryAt(const file& dir, std::string_view name, unsigned mode) {
    return result(::mkdirat(fdOf(dir), std::string(name).c_str(), static_cast<mode_t>(mode)));
}

// mkdtemp rewrites the trailing XXXXXX in pattern's own buffer and makes the directory with mode
// 0700. On failure it returns null with errno set.
int makeUniqueDirectory(std::string& pattern) { return ::mkdtemp(pattern.data()) ? 0 : errno; }

int setMode(const fs::path& path, unsigned mode) { return result(::chmod(path.c_str(), static_cast<mode_t>(mode))); }

int removeFile(const fs::path& path) { return result(::unlink(path.c_str())); }

// With flags 0 this behaves like unlink: a directory is not removed.
int removeAt(const file& dir, std::string_view name) {
    return result(::unlinkat(fdOf(dir), std::string(name).c_str(), 0));
}

int rename(const fs::path& from, const fs::path& to) { return result(::rename(from.c_str(), to.c_str())); }

int renameAt(const file& fromDir, std::string_view from, const file& toDir, std::string_view to) {
    return result(::renameat(fdOf(fromDir), std::string(from).c_str(), fdOf(toDir), std::string(to).c_str()));
}

#ifdef __linux__
namespace {

// renameat2's flags, and the call itself through its system call number: musl (the static release build)
// has no wrapper for it.
constexpr unsigned renameNoReplace = 1u << 0;
constexpr unsigned renameExchange = 1u << 1;

// Both names resolve against the working directory (AT_FDCWD), so relative paths behave as they do
// with rename.
int renameFlags(const char* from, const char* to, unsigned flags) {
    return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, flags));
}

}  // namespace
#endif

int placeNew(const fs::path& from, const fs::path& to) {
#ifdef __linux__
    // A success with RENAME_NOREPLACE is a single step, and EEXIST or any other error returns at
    // once. Only ENOSYS (a kernel without the call) and EINVAL (a file system without the flag) go
    // on to the steps below.
    if (renameFlags(from.c_str(), to.c_str(), renameNoReplace) == 0) return 0;
    if (errno != ENOSYS && errno != EINVAL) return errno;
#endif
    // Without renameat2 (macOS, old kernels, some file systems): a file gets its new name as a hard link,
    // which fails when the name is taken, and loses its old one; a directory is renamed after checking.
    struct stat st {};
    // lstat, so that a link standing at from is moved itself and not what it leads to.
    if (::lstat(from.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) {
        // link fails with EEXIST when to is taken, leaving both names as they were. Once the link
        // is made, from is unlinked without checking the result, and success is reported with the
        // new name in place.
        if (::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            return 0;
        }
        // These errors mean no hard link can be made here (a file system without them, another
        // device, too many links). They fall through to the rename below, as a directory does;
        // other errors, EEXIST among them, are returned.
        if (errno != EPERM && errno != ENOTSUP && errno != EXDEV && errno != EMLINK) return errno;
    }
    // Anything at to counts as taken, a dangling link included, since lstat does not follow it.
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    return result(::rename(from.c_str(), to.c_str()));
}

int exchange(const fs::path& a, const fs::path& b) {
#ifdef __linux__
    // Elsewhere there is no single-step swap, and ENOSYS sends the caller to its two renames.
    return result(renameFlags(a.c_str(), b.c_str(), renameExchange));
#else
    return ENOSYS;
#endif
}

int hardLink(const fs::path& existing, const fs::path& name) {
    return result(::link(existing.c_str(), name.c_str()));
}

int symlinkAt(std::string_view target, const file& dir, std::string_view name) {
    return result(::symlinkat(std::string(target).c_str(), fdOf(dir), std::string(name).c_str()));
}

std::optional<std::string> readLink(const fs::path& path) {
    struct stat st {};
    // The lstat supplies the length to size the buffer, and a path that is no link gets EINVAL.
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISLNK(st.st_mode)) {
        errno = EINVAL;
        return std::nullopt;
    }
    // The buffer is one byte longer than the length lstat reports, and a link reported with size 0
    // gets 256. readlink writes no NUL, so n is the length and resize drops the rest.
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    target.resize(static_cast<std::size_t>(n));
    return target;
}

bool isExecutable(const fs::path& path) {
    struct stat st {};
    // stat follows links, so a link to a regular file counts. access then checks X_OK for the real
    // user.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Creating entries needs both write and search permission on the directory.
bool canWriteDirectory(const fs::path& path) { return ::access(path.c_str(), W_OK | X_OK) == 0; }

int syncFile(const fs::path& path) {
    // A read-only descriptor is enough for fsync on a regular file.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    int e = ::fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
    ::close(fd);
    return e;
}

int syncDirectory(const fs::path& dir) {
    // An empty path means the working directory. As in sync, fsync's EINVAL counts as done.
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int e = ::fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
    ::close(fd);
    return e;
}

bool resolvesBeneath(const file& root) {
#ifdef __linux__
    // A probe: opening "." beneath root succeeds only where both openat2 and RESOLVE_BENEATH work.
    // The descriptor is closed at once.
    int fd = openat2Beneath(fdOf(root), ".", O_PATH | O_DIRECTORY | O_CLOEXEC, RESOLVE_BENEATH);
    if (fd < 0) return false;  // ENOSYS (an old kernel) or a filter that refuses it
    ::close(fd);
    return true;
#else
    (void)root;
    return false;
#endif
}

file openBeneath(const file& root, const std::string& path, bool noLinks, bool kernel) {
#ifdef __linux__
    if (kernel) {
        // Magic links (the /proc kind) are always refused, and symbolic links inside the root are
        // followed unless noLinks is set. O_PATH gives a descriptor usable as the directory of
        // later *at calls.
        std::uint64_t resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (noLinks ? RESOLVE_NO_SYMLINKS : 0);
        int fd;
        // The kernel answers EAGAIN when a concurrent rename or mount could have disturbed the
        // resolution. That and EINTR are retried until some other result comes.
        do fd = openat2Beneath(fdOf(root), path.empty() ? "." : path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC,
                               resolve);
        while (fd < 0 && (errno == EAGAIN || errno == EINTR));
        return file(fd);
    }
#else
    (void)kernel;
    (void)noLinks;
#endif
    // Component by component from the root, never following a link.
    int cur = ::dup(fdOf(root));
    if (cur < 0) return file();
    ::fcntl(cur, F_SETFD, FD_CLOEXEC);
    std::size_t start = 0;
    // Each component opens from the previous directory. For "a/b", a opens from the copy of root,
    // the copy is closed, then b opens from a. An empty path skips the loop and returns the copy
    // of root itself.
    while (start < path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        std::string part = path.substr(start, slash - start);
        start = slash + 1;
        int next = ::openat(cur, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // errno is saved here, because the fstatat and close below can change it.
        int err = errno;
        struct stat st {};
        // Linux says ENOTDIR for a link under O_DIRECTORY | O_NOFOLLOW; a link is what stopped the walk.
        if (next < 0 && err == ENOTDIR && ::fstatat(cur, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode))
            err = ELOOP;
        ::close(cur);
        // cur is closed on both outcomes, and the failure's errno is put back after that close.
        if (next < 0) {
            errno = err;
            return file();
        }
        cur = next;
    }
    return file(cur);
}

}  // namespace ostrel::os
