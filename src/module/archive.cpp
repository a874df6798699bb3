#include "module/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "base/failure.h"
#include "base/files.h"
#include "base/os/files.h"
#include "base/os/path_text.h"

namespace ostrel::module {

namespace {

#ifdef _WIN32
// The device names Windows reserves in every directory, with any extension.
bool reservedName(std::string_view part) {
    std::string base;
    for (char c : part.substr(0, part.find('.'))) base += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    static const char* const names[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char* n : names)
        if (base == n) return true;
    return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '1' && base[3] <= '9';
}
#endif

// Whether a '/'-separated path stays inside the directory it is relative to, read lexically: not empty,
// not absolute, and no ".." that climbs above its start.
bool isLocal(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    int depth = 0;
    for (std::string_view part : pathComponents(path)) {
#ifdef _WIN32
        if (part.find(':') != std::string_view::npos || reservedName(part)) return false;
#endif
        if (part == "..") {
            if (depth == 0) return false;
            depth--;
        } else {
            depth++;
        }
    }
    return true;
}

struct archiveHandle {
    struct archive* a = nullptr;
    archiveHandle() : a(archive_read_new()) {
        if (!a) throw error("read archive: out of memory");
    }
    ~archiveHandle() { archive_read_free(a); }
    archiveHandle(const archiveHandle&) = delete;
    archiveHandle& operator=(const archiveHandle&) = delete;

    std::string why() const {
        const char* s = archive_error_string(a);
        return s ? s : "unknown error";
    }
};

// The content of the current entry, block by block as libarchive decodes it.
struct entryContent : contentReader {
    archiveHandle& h;
    const std::string& archive;
    explicit entryContent(archiveHandle& handle, const std::string& path) : h(handle), archive(path) {}
    bool next(std::string_view& block, long long& offset) override {
        const void* data = nullptr;
        size_t size = 0;
        la_int64_t at = 0;
        int r = archive_read_data_block(h.a, &data, &size, &at);
        if (r == ARCHIVE_EOF) return false;
        if (r < ARCHIVE_WARN) throw errorf("read {}: {}", archive, h.why());
        block = std::string_view(static_cast<const char*>(data), size);
        offset = at;
        return true;
    }
};

// A zip entry that libarchive reads as a symbolic link: zip extraction writes every entry that is not a
// directory as a file, so the file holds the link's target text.
struct textContent : contentReader {
    std::string text;
    bool done = false;
    bool next(std::string_view& block, long long& offset) override {
        if (done) return false;
        done = true;
        block = text;
        offset = 0;
        return true;
    }
};

std::string storedName(struct archive_entry* e) {
    const char* utf8 = archive_entry_pathname_utf8(e);
    const char* raw = utf8 ? utf8 : archive_entry_pathname(e);
    return raw ? raw : "";
}

std::string linkTarget(struct archive_entry* e) {
    const char* utf8 = archive_entry_symlink_utf8(e);
    const char* raw = utf8 ? utf8 : archive_entry_symlink(e);
    return raw ? raw : "";
}

void openArchive(archiveHandle& h, const std::string& archive) {
#ifdef _WIN32
    // The narrow call would read the name in the ANSI code page.
    const std::filesystem::path path = os::pathFromUtf8(archive);
    if (archive_read_open_filename_w(h.a, path.c_str(), 1 << 16) != ARCHIVE_OK)
#else
    if (archive_read_open_filename(h.a, archive.c_str(), 1 << 16) != ARCHIVE_OK)
#endif
        throw errorf("open {}: {}", archive, h.why());
}

// The next entry, or null at the end of the archive.
struct archive_entry* nextEntry(archiveHandle& h, const std::string& archive) {
    struct archive_entry* e = nullptr;
    int r = archive_read_next_header(h.a, &e);
    if (r == ARCHIVE_EOF) return nullptr;
    if (r < ARCHIVE_WARN) throw errorf("read {}: {}", archive, h.why());
    return e;
}

char typeFlag(struct archive_entry* e) {
    if (archive_entry_hardlink(e)) return '1';
    switch (archive_entry_filetype(e)) {
        case AE_IFCHR: return '3';
        case AE_IFBLK: return '4';
        case AE_IFIFO: return '6';
        default: return '?';
    }
}

void extractTar(const std::string& archive, confinedDirectory& root) {
    archiveHandle h;
    archive_read_support_filter_gzip(h.a);
    archive_read_support_format_tar(h.a);
    openArchive(h, archive);
    while (struct archive_entry* e = nextEntry(h, archive)) {
        std::string stored = storedName(e);
        std::string name = entryName(stored);
        auto type = archive_entry_filetype(e);
        bool hardLink = archive_entry_hardlink(e) != nullptr;
        if (hardLink || (type != AE_IFREG && type != AE_IFLNK && type != AE_IFDIR))
            throw errorf("archive entry {} has the unsupported type '{}'", quote(stored), typeFlag(e));
        try {
            if (type == AE_IFREG) {
                entryContent content(h, archive);
                extractFile(root, name, content, archive_entry_perm(e) & 0777);
            } else if (type == AE_IFLNK) {
                extractSymlink(root, name, linkTarget(e));
            } else {
                root.makeDirectories(name);
            }
        } catch (const error& err) {
            throw err.wrap(fmt::format("extract {}", stored));
        }
    }
}

}  // namespace

std::string entryName(std::string_view stored) {
    std::string_view name = stored;
    if (!name.empty() && name.back() == '/') name.remove_suffix(1);
    std::size_t slash = name.find('/');
    if (slash == std::string_view::npos) return ".";
    std::string_view rest = name.substr(slash + 1);
    if (rest.find('\\') != std::string_view::npos || !isLocal(rest))
        throw errorf("archive entry {} leaves its directory", quote(stored));
    return std::string(rest);
}

void extractFile(confinedDirectory& root, const std::string& name, contentReader& content, unsigned permissions) {
    os::file file = root.createFile(name, permissions | 0600);
    auto fail = [&](std::string_view step, int err) { return errorf("{} {}: {}", step, name, errnoText(err)); };
    long long pos = 0, written = 0, end = 0;
    std::string_view block;
    long long offset = 0;
    while (content.next(block, offset)) {
        if (offset != pos) {
            // A hole of a sparse entry: skip it, the file system reads it as zeros.
            if (int e = file.seek(static_cast<std::uint64_t>(offset))) throw fail("seek", e);
            pos = offset;
        }
        end = std::max(end, offset + static_cast<long long>(block.size()));
        while (!block.empty()) {
            long long n = file.write(block.data(), block.size());
            if (n < 0) throw fail("write", errno);
            block.remove_prefix(static_cast<std::size_t>(n));
            pos += n;
        }
        written = std::max(written, pos);
    }
    // A hole at the end leaves the file short of its size.
    if (written < end)
        if (int e = file.truncate(static_cast<std::uint64_t>(end))) throw fail("truncate", e);
    if (int e = file.close()) throw fail("close", e);
}

void extractSymlink(confinedDirectory& root, const std::string& name, const std::string& target) {
    auto refuse = [&] { return errorf("archive link {} to {} leaves its directory", quote(name), quote(target)); };
    if (target.empty() || target.front() == '/') throw refuse();
    std::size_t cut = name.rfind('/');
    std::string dir = cut == std::string::npos ? "." : name.substr(0, cut);
    if (!isLocal(dir + "/" + target)) throw refuse();
    // A ".." after a name could climb out of wherever that name leads when it is (or becomes) a link, so
    // the target may climb only at its start, from the link's own directory, which is reached without
    // following links.
    bool descending = false;
    for (std::string_view part : pathComponents(target)) {
        if (part != "..")
            descending = true;
        else if (descending)
            throw refuse();
    }
    root.symlink(name, target);
}

void extractZip(const std::string& archive, confinedDirectory& root) {
    archiveHandle h;
    archive_read_support_format_zip_seekable(h.a);
    openArchive(h, archive);
    while (struct archive_entry* e = nextEntry(h, archive)) {
        std::string stored = storedName(e);
        std::string name = entryName(stored);
        try {
            auto type = archive_entry_filetype(e);
            if (type == AE_IFDIR) {
                root.makeDirectories(name);
            } else if (type == AE_IFLNK) {
                textContent content;
                content.text = linkTarget(e);
                extractFile(root, name, content, archive_entry_perm(e) & 0777);
            } else {
                entryContent content(h, archive);
                extractFile(root, name, content, archive_entry_perm(e) & 0777);
            }
        } catch (const error& err) {
            throw err.wrap(fmt::format("extract {}", stored));
        }
    }
}

void extract(const std::string& archive, const std::string& destination, confinedDirectory::resolver how) {
    if (int e = os::makeDirectory(os::pathFromUtf8(destination), 0755)) throw errorf("mkdir {}: {}", destination, errnoText(e));
    confinedDirectory root(os::pathFromUtf8(destination), how);
    std::string_view a = archive;
    if (a.size() >= 4 && a.substr(a.size() - 4) == ".zip")
        extractZip(archive, root);
    else
        extractTar(archive, root);
}

}  // namespace ostrel::module
