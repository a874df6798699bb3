// The Windows side of base/os/files.h: handles, wide APIs inside and UTF-8 outside, errors mapped onto errno
// values.
#include "base/os/files.h"

#include "base/os/windows_internal.h"
#include "base/os/path_text.h"

#include <aclapi.h>
#include <winioctl.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <memory>
#include <random>

namespace ostrel::os {

namespace windows {

// Converts in two passes: the first asks for the length in UTF-16 units, the second fills a string
// of that size. An empty input returns at once, because a length of 0 makes the conversion fail.
std::wstring widen(std::string_view s) {
    if (s.empty()) return {};
    int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

// The same two passes in the other direction, giving UTF-8 bytes.
std::string narrow(std::wstring_view s) {
    if (s.empty()) return {};
    int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// wstring() gives the path in UTF-16, and forward slashes become backslashes, so every path handed
// to the wide calls uses one separator.
std::wstring native(const std::filesystem::path& p) {
    std::wstring w = p.wstring();
    for (auto& c : w)
        if (c == L'/') c = L'\\';
    return w;
}

// Stores the mapped value in errno and also returns it, so callers can write return setErrno(e).
// ERROR_SUCCESS gives 0, and any code not listed becomes EIO. ERROR_SHARING_VIOLATION and
// ERROR_LOCK_VIOLATION both become EWOULDBLOCK, the value tryLock reports for a lock that is held.
int setErrno(DWORD code) {
    int e;
    switch (code) {
        case ERROR_SUCCESS: e = 0; break;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_PATHNAME:
        case ERROR_INVALID_NAME: e = ENOENT; break;
        case ERROR_ACCESS_DENIED:
        case ERROR_WRITE_PROTECT:
        case ERROR_NETWORK_ACCESS_DENIED: e = EACCES; break;
        case ERROR_PRIVILEGE_NOT_HELD: e = EPERM; break;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: e = EEXIST; break;
        case ERROR_DIR_NOT_EMPTY: e = ENOTEMPTY; break;
        case ERROR_DIRECTORY: e = ENOTDIR; break;
        case ERROR_NOT_SAME_DEVICE: e = EXDEV; break;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION: e = EWOULDBLOCK; break;
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA: e = EPIPE; break;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: e = ENOMEM; break;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: e = ENOSPC; break;
        case ERROR_INVALID_HANDLE: e = EBADF; break;
        case ERROR_NOT_SUPPORTED:
        case ERROR_INVALID_FUNCTION: e = ENOTSUP; break;
        case ERROR_CANT_RESOLVE_FILENAME: e = ELOOP; break;
        case ERROR_BAD_EXE_FORMAT: e = ENOEXEC; break;
        case ERROR_FILENAME_EXCED_RANGE: e = ENAMETOOLONG; break;
        case ERROR_INVALID_PARAMETER: e = EINVAL; break;
        case ERROR_TOO_MANY_OPEN_FILES: e = EMFILE; break;
        default: e = EIO;
    }
    errno = e;
    return e;
}

// Gives the normalized, drive-letter form of the path a handle refers to. It is empty on failure,
// with the Windows error left for the caller to map.
std::wstring finalPath(HANDLE h) {
    std::wstring out(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = ::GetFinalPathNameByHandleW(h, out.data(), static_cast<DWORD>(out.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) return {};
        // When the buffer is big enough, the call returns the length without the terminator;
        // otherwise it returns the size needed with it, and the loop grows the buffer and asks
        // again. For a 300-character path it first returns 301, the buffer becomes 302, and the
        // second call returns 300.
        if (n < out.size()) {
            out.resize(n);
            break;
        }
        out.resize(n + 1);
    }
    if (out.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + out.substr(8);
    if (out.rfind(L"\\\\?\\", 0) == 0) return out.substr(4);
    return out;
}

// Replaces the handle's DACL with a single entry that gives the process's user every right. It
// returns a Windows error code, not errno, which callers map with setErrno.
DWORD restrictToOwner(HANDLE h) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return ::GetLastError();
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    // The first GetTokenInformation only reported the size that the TOKEN_USER needs.
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[size]);
    if (!::GetTokenInformation(token, TokenUser, buffer.get(), size, &size)) {
        DWORD e = ::GetLastError();
        ::CloseHandle(token);
        return e;
    }
    ::CloseHandle(token);
    // The SID points into buffer, which stays alive until the ACL has been built from it.
    PSID user = reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid;
    EXPLICIT_ACCESSW access{};
    access.grfAccessPermissions = GENERIC_ALL;
    access.grfAccessMode = SET_ACCESS;
    access.grfInheritance = NO_INHERITANCE;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = TRUSTEE_IS_USER;
    access.Trustee.ptstrName = static_cast<LPWSTR>(user);
    PACL acl = nullptr;
    // With no old ACL, the result holds only this one entry. The system allocates it, and every
    // later path frees it with LocalFree.
    DWORD rc = ::SetEntriesInAclW(1, &access, nullptr, &acl);
    if (rc != ERROR_SUCCESS) return rc;
    // The descriptor is set on the handle as it is, marked protected: nothing inherited from the directory
    // widens it again. (SetSecurityInfo reports success under Wine and leaves the entries as they were.)
    SECURITY_DESCRIPTOR sd;
    // rc starts as success, so only a failing step in the chain below replaces it with that step's
    // error.
    rc = ERROR_SUCCESS;
    if (!::InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE) ||
        !::SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED) ||
        !::SetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, &sd))
        rc = ::GetLastError();
    ::LocalFree(acl);
    return rc;
}

}  // namespace windows

using namespace windows;

namespace {

// The handle is stored as the integer native_type and converted back here.
HANDLE handleOf(const file& f) { return reinterpret_cast<HANDLE>(f.native()); }

// The constant is the count of 100-nanosecond units from 1601 to 1970. A FILETIME equal to it
// gives 0, and one unit more gives 100.
std::int64_t unixNanos(const FILETIME& t) {
    ULARGE_INTEGER u;
    u.LowPart = t.dwLowDateTime;
    u.HighPart = t.dwHighDateTime;
    // 100-nanosecond intervals since 1601.
    return (static_cast<std::int64_t>(u.QuadPart) - 116444736000000000LL) * 100;
}

// FILE_BASIC_INFO gives its times as LARGE_INTEGER in the same units; they are split into a
// FILETIME and converted the same way.
std::int64_t unixNanos(const LARGE_INTEGER& t) {
    FILETIME f;
    f.dwLowDateTime = t.LowPart;
    f.dwHighDateTime = static_cast<DWORD>(t.HighPart);
    return unixNanos(f);
}

// Only ASCII capitals in s are lowered, so the suffix must be written in lower case. "SETUP.EXE"
// ends with ".exe", and every other character compares exactly.
bool endsWithNoCase(const std::wstring& s, std::wstring_view suffix) {
    if (s.size() < suffix.size()) return false;
    for (std::size_t i = 0; i < suffix.size(); i++) {
        wchar_t a = s[s.size() - suffix.size() + i], b = suffix[i];
        if (a >= L'A' && a <= L'Z') a = static_cast<wchar_t>(a - L'A' + L'a');
        if (a != b) return false;
    }
    return true;
}

// These four extensions mark a file Windows would run. describe and isExecutable use them in place
// of POSIX execute bits.
bool isProgramName(const std::wstring& name) {
    return endsWithNoCase(name, L".exe") || endsWithNoCase(name, L".com") || endsWithNoCase(name, L".bat") ||
           endsWithNoCase(name, L".cmd");
}

// Pipes and character devices have no file information. They get only a type and mode 0666, with
// every other field zero.
int describe(HANDLE h, fileInfo& out) {
    BY_HANDLE_FILE_INFORMATION bh;
    DWORD kind = ::GetFileType(h);
    if (kind == FILE_TYPE_PIPE || kind == FILE_TYPE_CHAR) {
        out = fileInfo{};
        out.type = kind == FILE_TYPE_PIPE ? fileType::fifo : fileType::characterDevice;
        out.mode = 0666;
        return 0;
    }
    if (!::GetFileInformationByHandle(h, &bh)) return setErrnoFromLast();
    out.size = (static_cast<std::uint64_t>(bh.nFileSizeHigh) << 32) | bh.nFileSizeLow;
    out.device = bh.dwVolumeSerialNumber;
    out.inode = (static_cast<std::uint64_t>(bh.nFileIndexHigh) << 32) | bh.nFileIndexLow;
    out.modified = unixNanos(bh.ftLastWriteTime);
    // changed starts as the last write time and is replaced by the change time when
    // FILE_BASIC_INFO can be read.
    out.changed = out.modified;
    FILE_BASIC_INFO basic;
    if (::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) out.changed = unixNanos(basic.ChangeTime);
    out.type = fileType::regular;
    // Only symbolic links and junctions count as symlink; other reparse points keep the type their
    // attributes give.
    if (bh.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        FILE_ATTRIBUTE_TAG_INFO tag;
        if (::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
            (tag.ReparseTag == IO_REPARSE_TAG_SYMLINK || tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT))
            out.type = fileType::symlink;
    }
    // A link to a directory also carries the directory attribute, and this check keeps it a
    // symlink.
    if (out.type != fileType::symlink && (bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        out.type = fileType::directory;
    out.mode = (bh.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    // Directories always get the execute bits. Files get them only when their final path ends in a
    // program extension.
    if (out.type == fileType::directory || isProgramName(finalPath(h))) out.mode |= 0111;
    return 0;
}

// Opens for looking only (attributes, identity), following links unless told not to.
HANDLE openForInfo(const std::wstring& path, bool followLinks) {
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory. Only attribute access
    // is asked for, with every share mode, so other opens of the file are not shut out.
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    return ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, flags, nullptr);
}

// INVALID_FILE_ATTRIBUTES has every bit set, the reparse bit included, so it is ruled out first.
bool isReparsePoint(DWORD attributes) { return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT); }

// There are no *at calls here, so the name is appended to the directory's current final path with
// '/' turned into '\'. Nothing in this function refuses ".." or an absolute name.
std::wstring joinTo(const file& dir, std::string_view name) {
    std::wstring base = finalPath(handleOf(dir));
    std::wstring rest = widen(name);
    for (auto& c : rest)
        if (c == L'/') c = L'\\';
    if (base.empty()) return rest;
    if (base.back() != L'\\') base += L'\\';
    return base + rest;
}

// Only the owner's write bit (0200) has an attribute: a mode without it makes the file read-only.
int applyMode(HANDLE h, unsigned mode) {
    FILE_BASIC_INFO basic;
    if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) return setErrnoFromLast();
    DWORD attributes = basic.FileAttributes;
    if (mode & 0200)
        attributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    else
        attributes |= FILE_ATTRIBUTE_READONLY;
    // A file cannot be left with no attributes at all; FILE_ATTRIBUTE_NORMAL stands for none.
    if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
    if (attributes != basic.FileAttributes) {
        // The time fields stay zero, which SetFileInformationByHandle takes as "leave unchanged",
        // so only the attributes change.
        FILE_BASIC_INFO changed{};
        changed.FileAttributes = attributes;
        if (!::SetFileInformationByHandle(h, FileBasicInfo, &changed, sizeof changed)) return setErrnoFromLast();
    }
    // Readable by no one else: an owner-only DACL (the credentials file).
    if ((mode & 077) == 0)
        if (DWORD rc = restrictToOwner(h); rc != ERROR_SUCCESS) return setErrno(rc);
    return 0;
}

}  // namespace

// h_ is reset whatever CloseHandle returns, so the destructor never closes the handle a second
// time.
int file::close() {
    if (h_ == none) return 0;
    BOOL ok = ::CloseHandle(reinterpret_cast<HANDLE>(h_));
    h_ = none;
    return ok ? 0 : setErrnoFromLast();
}

long long file::read(void* buffer, std::size_t size) const {
    DWORD got = 0;
    // ReadFile takes a DWORD count, so requests above 1 GiB are capped and the caller sees a short
    // read.
    DWORD want = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    if (!::ReadFile(reinterpret_cast<HANDLE>(h_), buffer, want, &got, nullptr)) {
        DWORD e = ::GetLastError();
        if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return 0;  // the writer has gone: the end
        // A pipe in no-wait mode that has nothing to read reports ERROR_NO_DATA. It becomes
        // EAGAIN, as a non-blocking POSIX read would give.
        if (e == ERROR_NO_DATA) {
            errno = EAGAIN;
            return -1;
        }
        setErrno(e);
        return -1;
    }
    return got;
}

long long file::write(const void* data, std::size_t size) const {
    DWORD done = 0;
    // The same 1 GiB cap as read, for WriteFile's DWORD count.
    DWORD want = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    if (!::WriteFile(reinterpret_cast<HANDLE>(h_), data, want, &done, nullptr)) {
        setErrnoFromLast();
        return -1;
    }
    if (done == 0 && want > 0) {
        // A pipe in no-wait mode without room: wait a moment rather than spin.
        ::Sleep(1);
        errno = EAGAIN;
        return -1;
    }
    return done;
}

int file::writeAll(std::string_view data) const {
    std::size_t off = 0;
    while (off < data.size()) {
        long long n = write(data.data() + off, data.size() - off);
        if (n < 0) {
            // Unlike the POSIX side, EAGAIN is retried here. write has already slept 1 ms, so a
            // full no-wait pipe is waited out rather than ending the call.
            if (errno == EAGAIN) continue;
            return errno;
        }
        off += static_cast<std::size_t>(n);
    }
    return 0;
}

int file::sync() const {
    HANDLE h = reinterpret_cast<HANDLE>(h_);
    if (::FlushFileBuffers(h)) return 0;
    DWORD e = ::GetLastError();
    // A directory cannot be flushed on Windows (renames are written through instead), nor can a handle
    // opened for reading: both count as done, as EINVAL does on POSIX.
    if (e == ERROR_ACCESS_DENIED || e == ERROR_INVALID_HANDLE || e == ERROR_INVALID_FUNCTION) return 0;
    return setErrno(e);
}

int file::setMode(unsigned mode) const { return applyMode(reinterpret_cast<HANDLE>(h_), mode); }

int file::info(fileInfo& out) const { return describe(reinterpret_cast<HANDLE>(h_), out); }

int file::seek(std::uint64_t offset) const {
    LARGE_INTEGER to;
    // The offset counts from the start (FILE_BEGIN), like lseek with SEEK_SET.
    to.QuadPart = static_cast<LONGLONG>(offset);
    return ::SetFilePointerEx(reinterpret_cast<HANDLE>(h_), to, nullptr, FILE_BEGIN) ? 0 : setErrnoFromLast();
}

int file::truncate(std::uint64_t size) const {
    HANDLE h = reinterpret_cast<HANDLE>(h_);
    LARGE_INTEGER here{}, zero{}, to;
    // SetEndOfFile cuts or extends at the current position. The position is therefore saved, moved
    // to size and restored afterwards, leaving the offset as ftruncate does. The restore's result
    // is not checked.
    if (!::SetFilePointerEx(h, zero, &here, FILE_CURRENT)) return setErrnoFromLast();
    to.QuadPart = static_cast<LONGLONG>(size);
    if (!::SetFilePointerEx(h, to, nullptr, FILE_BEGIN) || !::SetEndOfFile(h)) return setErrnoFromLast();
    ::SetFilePointerEx(h, here, nullptr, FILE_BEGIN);
    return 0;
}

int file::setBlocking(bool blocking) const {
    HANDLE h = reinterpret_cast<HANDLE>(h_);
    // Only pipes have a wait mode, so any other handle is left as it is and the call returns 0.
    if (::GetFileType(h) != FILE_TYPE_PIPE) return 0;  // files never block on Windows
    // SetNamedPipeHandleState sets the read mode together with the wait mode, so byte mode is
    // passed along.
    DWORD mode = PIPE_READMODE_BYTE | (blocking ? PIPE_WAIT : PIPE_NOWAIT);
    return ::SetNamedPipeHandleState(h, &mode, nullptr, nullptr) ? 0 : setErrnoFromLast();
}

int file::tryLock() const {
    HANDLE h = reinterpret_cast<HANDLE>(h_);
    BY_HANDLE_FILE_INFORMATION bh;
    if (::GetFileInformationByHandle(h, &bh) && (bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        // A directory takes no byte-range lock, and an open without sharing would also shut out the holder's
        // own work in it (writing its files, renaming it into place). It is held through a named mutex of
        // the session, named after the directory's final path (without case, as Windows names are): owned
        // by the holder, abandoned when it dies, gone when its last handle closes. The mutex's handle takes
        // the place of this one.
        std::wstring path = finalPath(h);
        // When finalPath fails, its Windows error is still the last one, for setErrnoFromLast.
        if (path.empty()) return setErrnoFromLast();
        // Upper-casing each character before it is hashed makes C:\Dir and c:\dir name the same
        // mutex.
        std::uint64_t hash = 14695981039346656037ull;
        for (wchar_t c : path) {
            hash ^= static_cast<std::uint64_t>(std::towupper(c));
            hash *= 1099511628211ull;
        }
        wchar_t name[64];
        // The hash becomes 16 hex digits, and the whole name fits in the 64-character buffer.
        std::swprintf(name, 64, L"Local\\ostrel-directory-%016llx", static_cast<unsigned long long>(hash));
        // When another process already made a mutex of this name, this call opens that one. FALSE
        // means the call does not take ownership by itself.
        HANDLE mutex = ::CreateMutexW(nullptr, FALSE, name);
        if (!mutex) return setErrnoFromLast();
        // A zero timeout only tests the mutex. WAIT_OBJECT_0 takes a free one, and WAIT_ABANDONED
        // takes one whose holder ended without releasing it. WAIT_TIMEOUT means another holder has
        // it.
        DWORD w = ::WaitForSingleObject(mutex, 0);
        if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) {
            DWORD e = w == WAIT_FAILED ? ::GetLastError() : ERROR_LOCK_VIOLATION;
            ::CloseHandle(mutex);
            // A mutex that is held maps straight to EWOULDBLOCK; a failed wait goes through
            // setErrno.
            return e == ERROR_LOCK_VIOLATION ? (errno = EWOULDBLOCK) : setErrno(e);
        }
        ::CloseHandle(h);
        // From here on this file holds the mutex handle, so info, sync and the rest act on it and
        // not on the directory. Closing the file closes the mutex.
        const_cast<file*>(this)->h_ = reinterpret_cast<native_type>(mutex);
        return 0;
    }
    OVERLAPPED at{};
    // Locks the whole range exclusively (both halves MAXDWORD) without waiting.
    if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &at)) return 0;
    DWORD e = ::GetLastError();
    // ERROR_IO_PENDING comes from a handle opened for overlapped I/O. It and a lock violation both
    // mean another holder has the lock.
    return e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING ? EWOULDBLOCK : setErrno(e);
}

namespace {

file openWide(const std::wstring& path, unsigned flags, unsigned mode) {
    DWORD access = GENERIC_READ;
    // writeOnly gives write access alone, and readWrite adds read. Without either bit the handle
    // reads.
    if (flags & (writeOnly | readWrite)) access = GENERIC_WRITE | (flags & readWrite ? GENERIC_READ : 0);
    // A created file may have its attributes and DACL changed by applyMode below, which needs
    // these rights on this same handle.
    if (flags & create) access |= WRITE_DAC | READ_CONTROL | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
    DWORD disposition = OPEN_EXISTING;
    // create|exclusive gives CREATE_NEW, which fails with EEXIST when the name is taken.
    // create|truncate gives CREATE_ALWAYS, create alone OPEN_ALWAYS, truncate alone
    // TRUNCATE_EXISTING, and anything else OPEN_EXISTING. Without create, exclusive changes
    // nothing here.
    if ((flags & create) && (flags & exclusive))
        disposition = CREATE_NEW;
    else if ((flags & create) && (flags & truncate))
        disposition = CREATE_ALWAYS;
    else if (flags & create)
        disposition = OPEN_ALWAYS;
    else if (flags & truncate)
        disposition = TRUNCATE_EXISTING;
    // Directories open too (as on POSIX, where reading one then fails); a link at the name is opened itself
    // with noFollow, and with exclusive creation nothing standing there is followed either.
    DWORD attributes = FILE_FLAG_BACKUP_SEMANTICS;
    if (flags & (noFollow | exclusive)) attributes |= FILE_FLAG_OPEN_REPARSE_POINT;
    // Every share mode is granted, so the file can be renamed or removed while it is open here.
    HANDLE h = ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             disposition, attributes, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        setErrnoFromLast();
        return file();
    }
    // Wrapped at once, so every return below closes the handle.
    file f(reinterpret_cast<file::native_type>(h));
    BY_HANDLE_FILE_INFORMATION bh;
    // These checks apply only to disk files; pipes and devices pass unchecked.
    if (::GetFileType(h) == FILE_TYPE_DISK && ::GetFileInformationByHandle(h, &bh)) {
        // With noFollow the reparse point itself was opened. A link at the name then fails with
        // ELOOP, as O_NOFOLLOW does.
        if ((flags & noFollow) && (bh.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            errno = ELOOP;
            return file();
        }
        bool isDirectory = (bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if ((flags & directory) && !isDirectory) {
            errno = ENOTDIR;
            return file();
        }
        // Write access to a directory fails with EISDIR, as with open(2).
        if ((flags & (writeOnly | readWrite)) && isDirectory) {
            errno = EISDIR;
            return file();
        }
    }
    // ERROR_ALREADY_EXISTS means OPEN_ALWAYS or CREATE_ALWAYS found an existing file. So mode is
    // applied only to a file this call made, and only when the mode has no group or other bits
    // (0600, say), which sets the owner-only DACL. applyMode's result is not checked.
    if ((flags & create) && ::GetLastError() != ERROR_ALREADY_EXISTS && (mode & 077) == 0) applyMode(h, mode);
    return f;
}

}  // namespace

file openDirectoryLock(const fs::path& realDirectory) {
    // FNV-1a of the path as the file system compares it (case ignored): one lock file per directory.
    std::wstring key = native(realDirectory);
    std::uint64_t hash = 1469598103934665603ULL;
    for (wchar_t c : key) {
        // ASCII letters are lowered, so paths that differ only in case share one lock file.
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
        hash = (hash ^ static_cast<std::uint64_t>(c)) * 1099511628211ULL;
    }
    wchar_t temp[MAX_PATH + 1];
    // GetTempPathW returns the length without the terminator, and the path ends in a backslash.
    DWORD n = ::GetTempPathW(MAX_PATH + 1, temp);
    if (n == 0) {
        setErrnoFromLast();
        return file();
    }
    // The lock directory is made when it is missing. Its result is ignored, because an existing
    // directory is what later calls expect to find.
    std::wstring dir = std::wstring(temp, n) + L"ostrel-locks";
    ::CreateDirectoryW(dir.c_str(), nullptr);
    wchar_t name[32];
    ::swprintf(name, 32, L"\\%016llx.lock", static_cast<unsigned long long>(hash));
    // Without exclusive, an existing lock file is opened as it is. The lock itself comes from
    // tryLock, which uses LockFileEx because this is a file.
    return openWide(dir + name, readWrite | create, 0644);
}

file open(const fs::path& path, unsigned flags, unsigned mode) { return openWide(native(path), flags, mode); }

file openAt(const file& dir, std::string_view name, unsigned flags, unsigned mode) {
    return openWide(joinTo(dir, name), flags, mode);
}

int stat(const fs::path& path, fileInfo& out, bool followLinks) {
    HANDLE h = openForInfo(native(path), followLinks);
    if (h == INVALID_HANDLE_VALUE) return setErrnoFromLast();
    // The handle has attribute access only; it is described, then closed, and describe's result is
    // returned.
    int rc = describe(h, out);
    ::CloseHandle(h);
    return rc;
}

int statAt(const file& dir, std::string_view name, fileInfo& out, bool followLinks) {
    HANDLE h = openForInfo(joinTo(dir, name), followLinks);
    if (h == INVALID_HANDLE_VALUE) return setErrnoFromLast();
    int rc = describe(h, out);
    ::CloseHandle(h);
    return rc;
}

std::optional<std::vector<std::string>> listNames(const file& dir) {
    // FindFirstFileW takes a pattern: the directory's final path followed by \* matches every
    // entry.
    std::wstring pattern = finalPath(handleOf(dir));
    if (pattern.empty()) {
        setErrnoFromLast();
        return std::nullopt;
    }
    pattern += L"\\*";
    WIN32_FIND_DATAW found;
    HANDLE h = ::FindFirstFileW(pattern.c_str(), &found);
    std::vector<std::string> names;
    if (h == INVALID_HANDLE_VALUE) {
        // When nothing matches at all, the result is an empty list rather than an error.
        if (::GetLastError() == ERROR_FILE_NOT_FOUND) return names;
        setErrnoFromLast();
        return std::nullopt;
    }
    do {
        std::wstring_view name = found.cFileName;
        if (name != L"." && name != L"..") names.push_back(narrow(name));
    } while (::FindNextFileW(h, &found));
    ::FindClose(h);
    return names;
}

int makeDirectory(const fs::path& path, unsigned mode) {
    // mode is not used: the new directory gets the default security it inherits from its parent.
    if (!::CreateDirectoryW(native(path).c_str(), nullptr)) return setErrnoFromLast();
    (void)mode;
    return 0;
}

int makeDirectoryAt(const file& dir, std::string_view name, unsigned mode) {
    if (!::CreateDirectoryW(joinTo(dir, name).c_str(), nullptr)) return setErrnoFromLast();
    (void)mode;
    return 0;
}

int makeUniqueDirectory(std::string& pattern) {
    // 62 characters. Each of the six positions draws one of them through random_device.
    constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // EINVAL is also stored in errno, and the assignment's value is returned.
    if (pattern.size() < 6 || pattern.compare(pattern.size() - 6, 6, "XXXXXX") != 0) return errno = EINVAL;
    std::random_device random;
    // Up to 100 names are tried, and only ERROR_ALREADY_EXISTS leads to another try. After the
    // last try, pattern holds the final name tried and the call returns EEXIST.
    for (int attempt = 0; attempt < 100; attempt++) {
        for (std::size_t i = pattern.size() - 6; i < pattern.size(); i++) pattern[i] = letters[random() % letters.size()];
        // pattern is UTF-8 and becomes a path through pathFromUtf8 before the wide call.
        if (::CreateDirectoryW(native(pathFromUtf8(pattern)).c_str(), nullptr)) return 0;
        if (::GetLastError() != ERROR_ALREADY_EXISTS) return setErrnoFromLast();
    }
    return errno = EEXIST;
}

int setMode(const fs::path& path, unsigned mode) {
    // Opened with the rights to change attributes and the DACL, directories included through
    // backup semantics.
    HANDLE h = ::CreateFileW(native(path).c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | WRITE_DAC | READ_CONTROL,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return setErrnoFromLast();
    BY_HANDLE_FILE_INFORMATION bh;
    int rc = 0;
    // A directory's read-only attribute means something else on Windows: only an owner-only mode applies.
    if (::GetFileInformationByHandle(h, &bh) && (bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        if ((mode & 077) == 0)
            if (DWORD e = restrictToOwner(h); e != ERROR_SUCCESS) rc = setErrno(e);
    } else {
        rc = applyMode(h, mode);
    }
    ::CloseHandle(h);
    return rc;
}

namespace {

int removeWide(const std::wstring& path) {
    DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return setErrnoFromLast();
    // A link to a directory (or a junction) is removed as a directory; its target stays.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && isReparsePoint(attributes))
        return ::RemoveDirectoryW(path.c_str()) ? 0 : setErrnoFromLast();
    // A plain directory fails with EISDIR; only the link-or-junction case above removes one.
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return errno = EISDIR;
    // DeleteFileW refuses a read-only file, so the attribute is cleared first. If clearing it
    // fails, that shows in DeleteFileW's result.
    if (attributes & FILE_ATTRIBUTE_READONLY) ::SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    return ::DeleteFileW(path.c_str()) ? 0 : setErrnoFromLast();
}

int moveWide(const std::wstring& from, const std::wstring& to, bool replace) {
    // With write-through, MoveFileExW returns only once the move has been written, which stands in
    // for flushing the directory.
    DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    if (::MoveFileExW(from.c_str(), to.c_str(), flags)) return 0;
    return setErrnoFromLast();
}

}  // namespace

int removeFile(const fs::path& path) { return removeWide(native(path)); }

int removeAt(const file& dir, std::string_view name) { return removeWide(joinTo(dir, name)); }

int rename(const fs::path& from, const fs::path& to) { return moveWide(native(from), native(to), true); }

int renameAt(const file& fromDir, std::string_view from, const file& toDir, std::string_view to) {
    return moveWide(joinTo(fromDir, from), joinTo(toDir, to), true);
}

// Without MOVEFILE_REPLACE_EXISTING, a taken destination fails with ERROR_ALREADY_EXISTS, mapped
// to EEXIST, and from stays where it is.
int placeNew(const fs::path& from, const fs::path& to) { return moveWide(native(from), native(to), false); }

int exchange(const fs::path& a, const fs::path& b) {
    (void)a;
    (void)b;
    // There is no single-step swap, so ENOSYS sends the caller to two renames.
    return errno = ENOSYS;
}

int hardLink(const fs::path& existing, const fs::path& name) {
    // CreateHardLinkW takes the new name first and the existing file second.
    return ::CreateHardLinkW(native(name).c_str(), native(existing).c_str(), nullptr) ? 0 : setErrnoFromLast();
}

int symlinkAt(std::string_view target, const file& dir, std::string_view name) {
    std::wstring link = joinTo(dir, name);
    std::wstring to = widen(target);
    for (auto& c : to)
        if (c == L'/') c = L'\\';
    // A link to a directory is made as one: relative targets are taken from the link's directory.
    std::filesystem::path resolved = std::filesystem::path(to).is_absolute()
                                         ? std::filesystem::path(to)
                                         : std::filesystem::path(link).parent_path() / to;
    // The directory flag follows what the target is right now, so a target that does not exist yet
    // gets a file link. For target "../data" and link C:\r\a\l, the lookup is at C:\r\a\..\data.
    DWORD attributes = ::GetFileAttributesW(resolved.wstring().c_str());
    // This flag lets CreateSymbolicLinkW work without the privilege where developer mode allows
    // it.
    DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
    // The target with backslashes is stored as written: relative if it was given relative.
    if (::CreateSymbolicLinkW(link.c_str(), to.c_str(), flags)) return 0;
    return setErrnoFromLast();
}

std::optional<std::string> readLink(const fs::path& path) {
    // FILE_FLAG_OPEN_REPARSE_POINT opens the link itself, and backup semantics lets a link to a
    // directory open too.
    HANDLE h = ::CreateFileW(native(path).c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        setErrnoFromLast();
        return std::nullopt;
    }
    // REPARSE_DATA_BUFFER as the DDK defines it (the SDK headers leave it out).
    struct reparseData {
        ULONG tag;
        USHORT length;
        USHORT reserved;
        // Byte offsets and lengths of the two names, counted from the start of the name buffer
        // that follows the header.
        USHORT substituteOffset, substituteLength, printOffset, printLength;
    };
    // Large enough for any reparse data, and aligned for the header's fields.
    alignas(8) unsigned char buffer[MAXIMUM_REPARSE_DATA_BUFFER_SIZE];
    DWORD got = 0;
    BOOL ok = ::DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer, sizeof buffer, &got, nullptr);
    // The error is read before CloseHandle, which could replace it.
    DWORD e = ::GetLastError();
    ::CloseHandle(h);
    if (!ok) {
        if (e == ERROR_NOT_A_REPARSE_POINT) {
            errno = EINVAL;
            return std::nullopt;
        }
        setErrno(e);
        return std::nullopt;
    }
    const auto* data = reinterpret_cast<const reparseData*>(buffer);
    const unsigned char* names;
    if (data->tag == IO_REPARSE_TAG_SYMLINK)
        names = buffer + sizeof(reparseData) + sizeof(ULONG);  // the symbolic link's flags come first
    else if (data->tag == IO_REPARSE_TAG_MOUNT_POINT)
        names = buffer + sizeof(reparseData);
    else {
        errno = EINVAL;
        return std::nullopt;
    }
    auto name = [&](USHORT offset, USHORT length) {
        return std::wstring(reinterpret_cast<const wchar_t*>(names + offset), length / sizeof(wchar_t));
    };
    std::wstring target = name(data->printOffset, data->printLength);
    if (target.empty()) {
        target = name(data->substituteOffset, data->substituteLength);
        if (target.rfind(L"\\??\\", 0) == 0) target = target.substr(4);
    }
    return narrow(target);
}

bool isExecutable(const fs::path& path) {
    fileInfo st;
    // stat follows links, and a program extension stands in for an execute bit.
    return stat(path, st) == 0 && st.type == fileType::regular && isProgramName(native(path));
}

bool canWriteDirectory(const fs::path& path) {
    DWORD attributes = ::GetFileAttributesW(native(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

int syncFile(const fs::path& path) {
    // FlushFileBuffers needs a handle with write access, hence GENERIC_WRITE.
    HANDLE h = ::CreateFileW(native(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return setErrnoFromLast();
    int rc = ::FlushFileBuffers(h) ? 0 : setErrnoFromLast();
    ::CloseHandle(h);
    return rc;
}

int syncDirectory(const fs::path& dir) {
    // Windows flushes no directory: renames are made with MOVEFILE_WRITE_THROUGH instead.
    DWORD attributes = ::GetFileAttributesW(native(dir.empty() ? fs::path(".") : dir).c_str());
    // Only checks that the directory exists, so a missing one still reports its error. An empty
    // path means the working directory.
    return attributes == INVALID_FILE_ATTRIBUTES ? setErrnoFromLast() : 0;
}

bool resolvesBeneath(const file& root) {
    (void)root;
    // There is no kernel resolution beneath a root here, so callers walk the path with kernel
    // false.
    return false;
}

file openBeneath(const file& root, const std::string& path, bool noLinks, bool kernel) {
    (void)noLinks;
    (void)kernel;
    // Component by component from the root: a component that is a reparse point (a symbolic link, a
    // junction, a mount point) is refused, so nothing leads out of the root.
    std::wstring current = finalPath(handleOf(root));
    if (current.empty()) {
        setErrnoFromLast();
        return file();
    }
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        std::string part = path.substr(start, slash - start);
        start = slash + 1;
        // Empty components (from "a//b" or a trailing '/') and "." are skipped.
        if (part.empty() || part == ".") continue;
        // ".." would climb out, a backslash would split into more components, and a colon could
        // name a drive or a stream. Each is refused with EXDEV before anything is looked up.
        if (part == ".." || part.find('\\') != std::string::npos || part.find(':') != std::string::npos) {
            errno = EXDEV;
            return file();
        }
        current += L'\\';
        current += widen(part);
        // GetFileAttributesW reports the entry itself, so a link at any step shows as a reparse
        // point.
        DWORD attributes = ::GetFileAttributesW(current.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            setErrnoFromLast();
            return file();
        }
        if (isReparsePoint(attributes)) {
            errno = ELOOP;
            return file();
        }
        if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            errno = ENOTDIR;
            return file();
        }
    }
    // Opens the final directory itself, not through a link, so a link put there after the walk is
    // caught just below. An empty path reopens the root.
    HANDLE h = ::CreateFileW(current.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        setErrnoFromLast();
        return file();
    }
    file f(reinterpret_cast<file::native_type>(h));
    // The directory opened must still be a plain one below the root (nothing swapped in meanwhile).
    BY_HANDLE_FILE_INFORMATION bh;
    if (!::GetFileInformationByHandle(h, &bh) || (bh.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        errno = ELOOP;
        return file();
    }
    // The root's final path is fetched again, and the opened directory's final path must begin
    // with it, compared without case.
    std::wstring rootPath = finalPath(handleOf(root)), opened = finalPath(h);
    if (opened.size() < rootPath.size() || ::CompareStringOrdinal(opened.c_str(), static_cast<int>(rootPath.size()),
                                                                  rootPath.c_str(), static_cast<int>(rootPath.size()),
                                                                  TRUE) != CSTR_EQUAL) {
        errno = EXDEV;
        return file();
    }
    return f;
}

}  // namespace ostrel::os
