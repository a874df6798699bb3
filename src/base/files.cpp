#include "base/files.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "base/failure.h"
#include "base/os/system.h"
#include "base/os/path_text.h"

namespace ostrel {

std::string errnoText(int err) { return os::errorText(err); }

namespace {

error sysError(std::string_view op, const fs::path& path, int err) {
    return errorf("{} {}: {}", op, os::utf8Text(path), errnoText(err));
}

std::string readAll(os::file fd, const fs::path& path, std::size_t limit) {
    std::string data;
    char buf[65536];
    while (data.size() < limit) {
        std::size_t want = std::min(sizeof buf, limit - data.size());
        long long n = fd.read(buf, want);
        if (n < 0) throw sysError("read", path, errno);
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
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
failedStep fillAndSync(const os::file& fd, std::string_view data, unsigned mode) {
    if (int e = fd.setMode(mode)) return {"chmod", e};
    if (int e = fd.writeAll(data)) return {"write", e};
    if (int e = fd.sync()) return {"sync", e};
    return {};
}

// When this process started, on the fine clock. File systems stamp with the coarse clock or, where the
// kernel has multigrain timestamps, with a finer one that can be ahead of the coarse clock: a file written
// just before this run began may carry a time after the coarse clock's reading at its start, never after
// the fine one. (A file made just after may carry an earlier time on the coarse clock; a live writer's
// files are told apart by their lock, not their time.)
const std::int64_t runStart =
    std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();

bool beforeRun(std::int64_t t) { return t <= runStart; }

// A new temporary file `name` in dir, locked for as long as it is open.
os::file createTemporary(const os::file& dir, const std::string& name, unsigned mode) {
    os::file fd = os::openAt(dir, name, os::writeOnly | os::create | os::exclusive | os::noFollow, mode);
    if (fd) fd.tryLock();
    return fd;
}

std::vector<claimedLeftover> claimLeftoversAt(const os::file& dir, const fs::path& dirPath, bool directories,
                                              const std::function<bool(std::string_view)>& wanted) {
    std::vector<claimedLeftover> out;
    auto all = os::listNames(dir);
    if (!all) return out;
    std::vector<std::string> names;
    for (auto& entry : *all) {
        auto of = temporaryOf(entry);
        if (of && (!wanted || wanted(*of))) names.push_back(std::move(entry));
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        os::fileInfo st;
        if (os::statAt(dir, name, st, false) != 0) continue;
        if (st.type != (directories ? os::fileType::directory : os::fileType::regular)) continue;
        if (!beforeRun(st.modified)) continue;
        os::file fd = os::openAt(dir, name, os::noFollow | os::nonBlocking | (directories ? unsigned(os::directory) : 0u));
        if (!fd) continue;
        // A live writer holds the lock; the kernel drops it with the process that died.
        if (fd.tryLock() == 0) out.emplace_back(dirPath / os::pathFromUtf8(name), std::move(fd));
    }
    return out;
}

void removeLeftoversAt(const os::file& dir, const fs::path& dirPath, bool directories,
                       const std::function<bool(std::string_view)>& wanted) {
    for (const auto& leftover : claimLeftoversAt(dir, dirPath, directories, wanted)) {
        std::error_code ec;
        if (directories)
            fs::remove_all(leftover.path(), ec);
        else
            os::removeAt(dir, os::utf8Text(leftover.path().filename()));
    }
}

}  // namespace

std::string_view notRegular(os::fileType type) {
    switch (type) {
        case os::fileType::directory: return "is a directory";
        case os::fileType::fifo: return "is a named pipe";
        case os::fileType::socket: return "is a socket";
        case os::fileType::characterDevice: return "is a character device";
        case os::fileType::blockDevice: return "is a block device";
        case os::fileType::regular: return {};
        default: return "is not a regular file";
    }
}

void checkRegularFile(const fs::path& path) {
    os::fileInfo st;
    // A path that cannot be looked at is the reader's to report, as it always was.
    if (os::stat(path, st) != 0) return;
    if (auto what = notRegular(st.type); !what.empty()) throw errorf("read {}: {}", os::utf8Text(path), what);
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

std::vector<claimedLeftover> claimLeftovers(const fs::path& dir, bool directories,
                                            const std::function<bool(std::string_view)>& wanted) {
    os::file dirfd = os::open(dir.empty() ? fs::path(".") : dir, os::directory);
    if (!dirfd) return {};
    return claimLeftoversAt(dirfd, dir.empty() ? fs::path(".") : dir, directories, wanted);
}

void removeLeftovers(const fs::path& dir, bool directories, const std::function<bool(std::string_view)>& wanted) {
    os::file dirfd = os::open(dir.empty() ? fs::path(".") : dir, os::directory);
    if (!dirfd) return;
    removeLeftoversAt(dirfd, dir.empty() ? fs::path(".") : dir, directories, wanted);
}

stagingDirectory::stagingDirectory(const fs::path& dir, std::string_view name) {
    std::string pattern = os::utf8Text(dir / os::pathFromUtf8(temporaryTemplate(name)));
    if (int e = os::makeUniqueDirectory(pattern)) throw sysError("mkdir", os::pathFromUtf8(pattern), e);
    path_ = os::pathFromUtf8(pattern);
    os::setMode(path_, 0755);
    lock_ = os::open(path_, os::directory);
    if (lock_) lock_.tryLock();
}

scratchDirectory::scratchDirectory(const fs::path& parent, std::string_view prefix) {
    makeDirectories(parent);
    std::string pattern = os::utf8Text(parent / os::pathFromUtf8(std::string(prefix) + "-XXXXXX"));
    if (int e = os::makeUniqueDirectory(pattern)) throw sysError("mkdir", os::pathFromUtf8(pattern), e);
    path_ = pattern;
}

scratchDirectory::~scratchDirectory() {
    std::error_code ec;
    fs::remove_all(os::pathFromUtf8(path_), ec);
}

void syncDirectory(const fs::path& dir) { os::syncDirectory(dir); }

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
    os::file fd = os::open(path, os::nonBlocking);
    if (!fd) {
        int err = errno;
        if (err == ENOENT) return std::nullopt;
        // A socket cannot be opened at all: say what stands there rather than "no such device or address".
        if (os::fileInfo st; err == ENXIO && os::stat(path, st) == 0 && !notRegular(st.type).empty())
            throw errorf("read {}: {}", os::utf8Text(path), notRegular(st.type));
        throw sysError("open", path, err);
    }
    os::fileInfo st;
    if (int e = fd.info(st)) throw sysError("stat", path, e);
    if (auto what = notRegular(st.type); !what.empty()) throw errorf("read {}: {}", os::utf8Text(path), what);
    // A bounded read refuses a file too large before reading any of it (a sparse file of gigabytes reads
    // quickly into as much memory), and one that grows past the bound while it is read.
    auto tooLarge = [&] { return errorf("read {}: larger than {} MiB", os::utf8Text(path), limit >> 20); };
    bool bounded = limit != static_cast<std::size_t>(-1);
    if (bounded && st.size > limit) throw tooLarge();
    fd.setBlocking(true);
    std::string data = readAll(std::move(fd), path, bounded ? limit + 1 : limit);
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
    os::file fd = os::open(path, os::readOnly);
    if (!fd) throw sysError("open", path, errno);
    return readAll(std::move(fd), path, limit);
}

fs::path followLinks(const fs::path& path) {
    fs::path p = path;
    // As many links as the system itself follows before it gives up.
    for (int hops = 0; hops < 40; hops++) {
        os::fileInfo st;
        if (os::stat(p, st, false) != 0 || st.type != os::fileType::symlink) return p;
        auto target = os::readLink(p);
        if (!target) throw sysError("readlink", p, errno);
        fs::path next = os::pathFromUtf8(*target);
        p = next.is_absolute() ? next : p.parent_path() / next;
    }
    throw sysError("open", path, ELOOP);
}

void writeFileAtomic(const fs::path& linkOrFile, std::string_view data, fs::perms mode, existingMode existing) {
    const fs::path path = followLinks(linkOrFile);
    if (existing == existingMode::keep) {
        os::fileInfo st;
        if (os::stat(path, st) == 0 && st.type == os::fileType::regular) mode = static_cast<fs::perms>(st.mode);
    }
    fs::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    os::file dirfd = os::open(dir, os::directory);
    if (!dirfd) throw sysError("open", dir, errno);
    // What a killed run left beside the files here goes first, so that temporaries never pile up.
    removeLeftoversAt(dirfd, dir, false, nullptr);
    const std::string tmpName = temporaryName(os::utf8Text(path.filename()));
    const fs::path tmp = dir / os::pathFromUtf8(tmpName);
    os::file fd = createTemporary(dirfd, tmpName, static_cast<unsigned>(mode));
    if (!fd) throw sysError("create", tmp, errno);
    auto fail = [&](error e) {
        os::removeAt(dirfd, tmpName);
        throw e;
    };
    if (failedStep f = fillAndSync(fd, data, static_cast<unsigned>(mode)); f.step) fail(sysError(f.step, tmp, f.err));
    if (os::renameAt(dirfd, tmpName, dirfd, os::utf8Text(path.filename())) != 0)
        fail(errorf("rename {} {}: {}", os::utf8Text(tmp), os::utf8Text(path), errnoText(errno)));
    // The new name on disk too: a power cut after the rename must not bring the old file back.
    if (int e = dirfd.sync()) throw sysError("sync", dir, e);
}

void makeDirectories(const fs::path& path, fs::perms mode) {
    if (path.empty()) return;
    os::fileInfo st;
    if (os::stat(path, st) == 0) {
        if (st.type == os::fileType::directory) return;
        throw sysError("mkdir", path, ENOTDIR);
    }
    fs::path parent = path.parent_path();
    if (!parent.empty() && parent != path) makeDirectories(parent, mode);
    if (int e = os::makeDirectory(path, static_cast<unsigned>(mode)); e != 0 && e != EEXIST)
        throw sysError("mkdir", path, e);
    os::setMode(path, static_cast<unsigned>(mode));
}

std::vector<fs::directory_entry> listDirectory(const fs::path& path) {
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    fs::directory_iterator it(path, ec);
    if (ec) throw errorf("open {}: {}", os::utf8Text(path), errnoText(ec.value()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) throw errorf("readdir {}: {}", os::utf8Text(path), errnoText(ec.value()));
        entries.push_back(*it);
    }
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return os::utf8Text(a.path().filename()) < os::utf8Text(b.path().filename()); });
    return entries;
}

namespace {
void walkInto(const fs::path& dir, const std::string& prefix, std::vector<std::string>& out) {
    for (const auto& entry : listDirectory(dir)) {
        std::string name = prefix + os::utf8Text(entry.path().filename());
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
    os::fileInfo st;
    return os::stat(path, st, false) == 0;
}

// ---- confined directory ----

namespace {

constexpr std::string_view escapes = "path escapes from parent";

error confinedError(std::string_view step, std::string_view name, int err) {
    // openat2 says EXDEV when resolution would leave the root; ELOOP is the portable walk meeting a link.
    if (err == EXDEV) return errorf("{} {}: {}", step, name, escapes);
    return errorf("{} {}: {}", step, name, errnoText(err));
}

}  // namespace

confinedDirectory::confinedDirectory(const fs::path& root, resolver how) : root_(root) {
    rootFd_ = os::open(root, os::directory);
    if (!rootFd_) throw sysError("open", root, errno);
    // Without the kernel's resolution (an old kernel, a filter that refuses it, another system) the portable
    // walk does the same job.
    if (how == resolver::automatic) openat2_ = os::resolvesBeneath(rootFd_);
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

os::file confinedDirectory::open(const std::string& path, bool noLinks) const {
    return os::openBeneath(rootFd_, path, noLinks, openat2_);
}

const os::file& confinedDirectory::directory(const std::string& parent, bool create, bool noLinks) {
    if (parent.empty()) return rootFd_;
    if (cachedFd_ && cachedPath_ == parent && (cachedNoLinks_ || !noLinks)) return cachedFd_;
    os::file fd = open(parent, noLinks);
    if (!fd && errno == ENOENT && create) {
        // Make each missing component inside the directory that its prefix resolves to.
        std::size_t end = 0;
        while (end != std::string::npos) {
            end = parent.find('/', end + 1);
            std::string prefix = parent.substr(0, end);
            std::size_t cut = prefix.rfind('/');
            std::string above = cut == std::string::npos ? std::string() : prefix.substr(0, cut);
            std::string part = cut == std::string::npos ? prefix : prefix.substr(cut + 1);
            os::file opened = above.empty() ? os::file() : open(above, noLinks);
            if (!above.empty() && !opened) throw confinedError("mkdir", above, errno);
            const os::file& dirfd = above.empty() ? rootFd_ : opened;
            int err = os::makeDirectoryAt(dirfd, part, 0755);
            if (err != 0 && err != EEXIST) throw confinedError("mkdir", prefix, err);
        }
        fd = open(parent, noLinks);
    }
    if (!fd) {
        int err = errno;
        if (err == ELOOP) throw errorf("open {}: the path goes through a symbolic link", parent);
        throw confinedError("open", parent, err);
    }
    cachedFd_ = std::move(fd);
    cachedPath_ = parent;
    cachedNoLinks_ = noLinks;
    return cachedFd_;
}

void confinedDirectory::makeDirectories(std::string_view name, unsigned mode) {
    resolved r = split(name);
    if (r.last.empty()) return;
    std::string full = r.parent.empty() ? r.last : r.parent + "/" + r.last;
    const os::file& dirfd = directory(r.parent, true, false);
    if (int e = os::makeDirectoryAt(dirfd, r.last, mode); e != 0 && e != EEXIST) throw confinedError("mkdir", full, e);
    // What exists must be a directory (or a link to one inside): resolving it confirms both.
    directory(full, false, false);
}

os::file confinedDirectory::createFile(std::string_view name, unsigned mode) {
    resolved r = split(name);
    std::string full = r.parent.empty() ? r.last : r.parent + "/" + r.last;
    if (r.last.empty()) throw confinedError("create", name, EEXIST);
    const os::file& dirfd = directory(r.parent, true, false);
    os::file fd = os::openAt(dirfd, r.last, os::writeOnly | os::create | os::exclusive | os::noFollow, mode);
    if (!fd) throw confinedError("create", full, errno);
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
    const os::file& dirfd = directory(r.parent, true, climbs);
    if (int e = os::symlinkAt(target, dirfd, r.last)) throw confinedError("symlink", full, e);
}

void confinedDirectory::refuseLinks(const std::string& parent) const {
    // Shortest prefix first: when a prefix is no link, the next lookup goes through real directories only.
    std::size_t end = 0;
    while (end != std::string::npos && !parent.empty()) {
        end = parent.find('/', end + 1);
        std::string prefix = parent.substr(0, end);
        os::fileInfo st;
        if (os::statAt(rootFd_, prefix, st, false) != 0) return;
        if (st.type == os::fileType::symlink)
            throw errorf("{} is a symbolic link; files of the module are never written through a linked directory",
                         prefix);
    }
}

os::file confinedDirectory::openRegular(std::string_view name, unsigned* mode) {
    resolved r = split(name);
    std::string full = r.parent.empty() ? r.last : r.parent + "/" + r.last;
    if (r.last.empty()) return {};
    refuseLinks(r.parent);
    os::file opened = r.parent.empty() ? os::file() : open(r.parent, true);
    if (!r.parent.empty() && !opened) {
        if (errno == ENOENT) return {};
        throw confinedError("open", r.parent, errno);
    }
    const os::file& dirfd = r.parent.empty() ? rootFd_ : opened;
    os::file fd = os::openAt(dirfd, r.last, os::noFollow | os::nonBlocking);
    if (!fd) {
        int err = errno;
        if (err == ENOENT || err == ELOOP || err == EISDIR) return {};
        throw confinedError("open", full, err);
    }
    os::fileInfo st;
    if (fd.info(st) != 0 || st.type != os::fileType::regular) return {};
    *mode = st.mode;
    return fd;
}

std::optional<confinedDirectory::regularFile> confinedDirectory::readRegular(std::string_view name) {
    regularFile out;
    os::file fd = openRegular(name, &out.mode);
    if (!fd) return std::nullopt;
    resolved r = split(name);
    out.data = readAll(std::move(fd), os::pathFromUtf8(r.parent.empty() ? r.last : r.parent + "/" + r.last),
                       static_cast<std::size_t>(-1));
    return out;
}

std::optional<unsigned> confinedDirectory::regularMode(std::string_view name) {
    unsigned mode = 0;
    os::file fd = openRegular(name, &mode);
    if (!fd) return std::nullopt;
    return mode;
}

void confinedDirectory::replaceFile(std::string_view name, std::string_view data, unsigned mode) {
    resolved r = split(name);
    std::string full = r.parent.empty() ? r.last : r.parent + "/" + r.last;
    if (r.last.empty()) throw confinedError("create", name, EISDIR);
    refuseLinks(r.parent);
    const os::file& dirfd = directory(r.parent, true, true);
    removeLeftoversAt(dirfd, root_ / os::pathFromUtf8(r.parent), false, nullptr);
    std::string tmp = temporaryName(r.last);
    os::file fd = createTemporary(dirfd, tmp, mode);
    if (!fd) throw confinedError("create", full, errno);
    auto fail = [&](std::string_view step, int err) {
        os::removeAt(dirfd, tmp);
        throw confinedError(step, full, err);
    };
    if (failedStep f = fillAndSync(fd, data, mode); f.step) fail(f.step, f.err);
    if (os::renameAt(dirfd, tmp, dirfd, r.last) != 0) fail("rename", errno);
    // The new name on disk too: a power cut after the rename must not bring the old file back. (The
    // directory's handle may be one that only resolves names, O_PATH: its entries are flushed through a
    // handle opened for reading.)
    os::file entries = os::openAt(dirfd, ".", os::directory);
    if (int e = entries ? entries.sync() : errno) throw confinedError("sync", r.parent.empty() ? "." : r.parent, e);
}

void confinedDirectory::removeFile(std::string_view name) {
    resolved r = split(name);
    if (r.last.empty()) return;
    std::string full = r.parent.empty() ? r.last : r.parent + "/" + r.last;
    refuseLinks(r.parent);
    os::file opened = r.parent.empty() ? os::file() : open(r.parent, true);
    if (!r.parent.empty() && !opened) {
        if (errno == ENOENT) return;
        throw confinedError("remove", full, errno);
    }
    int err = os::removeAt(r.parent.empty() ? rootFd_ : opened, r.last);
    if (err != 0 && err != ENOENT) throw confinedError("remove", full, err);
}

}  // namespace ostrel
