// The operating system's files, directories, links and locks, behind one interface that has a POSIX and a
// Windows implementation (files_posix.cpp, files_windows.cpp; CMake compiles the one of the system built for).
// Paths are std::filesystem::path and names UTF-8 strings; nothing here includes a system header.
//
// Failures return an invalid file, false or -1 and leave an errno value in errno (the Windows side maps its
// own codes onto them: ENOENT, EEXIST, EACCES, ELOOP, EXDEV, ...), so that a caller reports them with
// errnoText(errno) the same way on every system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::os {

namespace fs = std::filesystem;

// What a directory entry is.
enum class fileType { none, regular, directory, symlink, fifo, socket, characterDevice, blockDevice, other };

struct fileInfo {
    fileType type = fileType::none;
    unsigned mode = 0;            // permission bits (07777); on Windows 0444 or 0666, 0111 added for .exe
    std::uint64_t size = 0;
    std::uint64_t device = 0;     // st_dev; the volume's serial number on Windows
    std::uint64_t inode = 0;      // st_ino; the file index on Windows
    std::int64_t modified = 0;    // st_mtim in nanoseconds since 1970; the last write time on Windows
    std::int64_t changed = 0;     // st_ctim; the change time on Windows
};

// How a file is opened.
enum openFlag : unsigned {
    readOnly = 0,
    writeOnly = 1u << 0,
    readWrite = 1u << 1,
    create = 1u << 2,
    exclusive = 1u << 3,    // with create: fails with EEXIST when anything (a link too) stands at the name
    truncate = 1u << 4,
    noFollow = 1u << 5,     // a link at the name itself is not followed (ELOOP)
    nonBlocking = 1u << 6,  // a named pipe does not hold the open; cleared with setBlocking
    directory = 1u << 7,    // only a directory opens (ENOTDIR)
};

// An open file, directory or pipe end: a descriptor on POSIX, a HANDLE on Windows, never inherited by
// children. Closed when the object goes.
class file {
public:
    using native_type = std::intptr_t;
    static constexpr native_type none = -1;

    file() = default;
    explicit file(native_type h) : h_(h) {}
    file(file&& o) noexcept : h_(o.h_) { o.h_ = none; }
    file& operator=(file&& o) noexcept;
    file(const file&) = delete;
    file& operator=(const file&) = delete;
    ~file() { close(); }

    explicit operator bool() const { return h_ != none; }
    native_type native() const { return h_; }
    native_type release() {
        native_type h = h_;
        h_ = none;
        return h;
    }
    // 0, or the errno of closing (a write that the system reports late).
    int close();

    // Bytes read (0 at the end), or -1 with errno; interrupted calls are retried.
    long long read(void* buffer, std::size_t size) const;
    // One write: bytes written, or -1 with errno (EAGAIN on a full non-blocking pipe).
    long long write(const void* data, std::size_t size) const;
    // All of data: 0, or the errno of the write that failed.
    int writeAll(std::string_view data) const;
    // Flushes the file's data (a file) or its entries (a directory) to disk: 0 or errno. A file system that
    // cannot flush (EINVAL) counts as done.
    int sync() const;
    // Gives the file exactly these permission bits (umask does not narrow them): 0 or errno. On Windows 0600
    // (and any mode without group and other bits) sets an owner-only DACL; a mode without write bits sets the
    // read-only attribute.
    int setMode(unsigned mode) const;
    int info(fileInfo& out) const;
    int seek(std::uint64_t offset) const;
    int truncate(std::uint64_t size) const;
    int setBlocking(bool blocking) const;

    // Advisory locks, held until the file is closed (flock on POSIX; LockFileEx on Windows, where a
    // directory cannot be locked: lock a file instead). tryLock: 0, EWOULDBLOCK when another holder has it,
    // or another errno.
    int tryLock() const;

private:
    native_type h_ = none;
};

// What holds the advisory lock of a directory (the module lock): on POSIX the directory itself, so that
// nothing is added anywhere; on Windows, where a directory cannot be locked, a lock file named after the
// directory's real path in the user's temporary directory. Invalid with errno when it cannot be opened.
file openDirectoryLock(const fs::path& realDirectory);

// Opening and looking at files. `mode` applies to files that create makes (narrowed by umask on POSIX).
file open(const fs::path& path, unsigned flags, unsigned mode = 0644);
// `name` relative to the open directory `dir` ('/'-separated; the Windows side joins it to the directory's
// path, so the caller confines it: see openBeneath).
file openAt(const file& dir, std::string_view name, unsigned flags, unsigned mode = 0644);
// 0 or errno. followLinks false: a link is described itself (lstat).
int stat(const fs::path& path, fileInfo& out, bool followLinks = true);
int statAt(const file& dir, std::string_view name, fileInfo& out, bool followLinks);
// The names in an open directory, "." and ".." left out, in no particular order; nullopt with errno.
std::optional<std::vector<std::string>> listNames(const file& dir);

// Directories. 0 or errno (EEXIST when something stands at the name).
int makeDirectory(const fs::path& path, unsigned mode = 0755);
int makeDirectoryAt(const file& dir, std::string_view name, unsigned mode = 0755);
// A new directory `pattern` with its final "XXXXXX" replaced by random letters and digits (mkdtemp), made
// owner-only (0700); pattern holds the path made. 0 or errno.
int makeUniqueDirectory(std::string& pattern);
// Sets the permission bits of a path: 0 or errno.
int setMode(const fs::path& path, unsigned mode);

// Removing and renaming. 0 or errno.
int removeFile(const fs::path& path);
int removeAt(const file& dir, std::string_view name);
// Replaces `to` with `from` in one step (rename; on Windows MoveFileExW with MOVEFILE_REPLACE_EXISTING and
// MOVEFILE_WRITE_THROUGH).
int rename(const fs::path& from, const fs::path& to);
int renameAt(const file& fromDir, std::string_view from, const file& toDir, std::string_view to);
// Puts `from` at `to` only when nothing stands there: EEXIST otherwise, and `from` stays. renameat2 with
// RENAME_NOREPLACE where the kernel has it; elsewhere a hard link and the removal of `from` (directories,
// which take no links, by a rename after checking that nothing stands there); MoveFileExW without
// MOVEFILE_REPLACE_EXISTING on Windows.
int placeNew(const fs::path& from, const fs::path& to);
// Swaps two existing names in one step (renameat2 RENAME_EXCHANGE). ENOSYS or EINVAL where the system or the
// file system cannot: the caller falls back to two renames.
int exchange(const fs::path& a, const fs::path& b);

// Links. 0 or errno. On Windows a symbolic link needs the right to make one (or developer mode); a hard link
// works on NTFS.
int hardLink(const fs::path& existing, const fs::path& name);
int symlinkAt(std::string_view target, const file& dir, std::string_view name);
// The target of a symbolic link as written; nullopt with errno (EINVAL when the path is no link).
std::optional<std::string> readLink(const fs::path& path);

// Access checks of the current user: a regular file it may run; a directory it may create entries in.
bool isExecutable(const fs::path& path);
bool canWriteDirectory(const fs::path& path);

// Opens and flushes a file's data or a directory's entries: 0 or errno. A missing directory is not an error
// of syncDirectory's callers: they ignore its result.
int syncFile(const fs::path& path);
int syncDirectory(const fs::path& dir);

// ---- resolving beneath a root ----

// Whether the kernel resolves names beneath a directory by itself (Linux's openat2 with RESOLVE_BENEATH),
// refusing a ".." or a link that would lead out.
bool resolvesBeneath(const file& root);
// The directory `path` (plain '/'-separated components, no ".."; "" is the root itself) below `root`, never
// outside it. kernel: the kernel's resolution (see resolvesBeneath), links inside the root followed unless
// noLinks. Otherwise component by component from the root without following any link (POSIX: O_NOFOLLOW;
// Windows: a component that is a reparse point, a symbolic link or a junction, is refused). errno: EXDEV when
// the path leads out, ELOOP for a link met where none may be followed, ENOENT, ENOTDIR.
file openBeneath(const file& root, const std::string& path, bool noLinks, bool kernel);

}  // namespace ostrel::os
