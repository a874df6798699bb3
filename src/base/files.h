// Files: whole reads, whole replacement, atomic owner-only writes, directory listing in name order, and the
// confined directory that extraction writes through.
// Failures are errors named after the step: "open <path>: no such file or directory".
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/os/files.h"

namespace ostrel {

namespace fs = std::filesystem;

// The lower-case text of an errno value, as Go prints it.
std::string errnoText(int err);

// What a file of the given type is when it is not a regular file ("is a named pipe", "is a directory");
// empty for a regular file.
std::string_view notRegular(os::fileType type);
// Fails, naming the path and what it is, when the path leads to something other than a regular file (links
// followed): for files that another program reads, such as the Go sources the front end parses. A path that
// cannot be looked at passes: its reader reports it.
void checkRegularFile(const fs::path& path);

// The whole file; nullopt when it does not exist. Other failures throw. The file is opened without blocking
// and must be regular (links followed): anything else fails as "read <path>: is a named pipe".
std::optional<std::string> readFileIfExists(const fs::path& path);
// As readFileIfExists, for a file with a bound on its size (a whole number of MiB): a larger one fails as
// "read <path>: larger than N MiB" before it is read.
std::optional<std::string> readBoundedIfExists(const fs::path& path, std::size_t limit);
// The bound of a module's JSON inputs (manifest, samples, required contracts, lock): far above any real one.
inline constexpr std::size_t moduleInputLimit = std::size_t{64} << 20;
// The whole file; a missing file is an error too.
std::string readFile(const fs::path& path);
// At most `limit` bytes of a stream-like file (a file or "-" for the given stream is the caller's choice).
std::string readFileLimited(const fs::path& path, std::size_t limit);

// How writeFileAtomic sets the permissions of a file that exists already.
enum class existingMode : bool { keep, replace };

// The one way the tool replaces a file: written whole through a temporary file beside it and a rename, so
// readers see the old or the new contents and never a part; the temporary file is removed on every failure.
// When path is a symbolic link (or a chain of them), the file it finally points to is replaced and the links
// stay. A new file gets `mode`; an existing one keeps its own permissions unless `existing` asks to replace
// them with `mode` (the credentials file is always owner-only).
void writeFileAtomic(const fs::path& path, std::string_view data, fs::perms mode = fs::perms(0644),
                     existingMode existing = existingMode::keep);

// The one form of name of every temporary file and staging directory the tool makes beside `name`:
// ".<name>.ostrel-tmp-<random>", hidden, and never taken by the go command for a source file. The random
// part is hexadecimal for files; mkdtemp's letters and digits for directories (the template ends "XXXXXX").
std::string temporaryName(std::string_view name);
std::string temporaryTemplate(std::string_view name);
// The name a temporary of that form stands for; nullopt for any other name.
std::optional<std::string> temporaryOf(std::string_view entry);

// A temporary that a killed run left behind, locked by this process for as long as the object lives, so that
// no other process takes it meanwhile.
class claimedLeftover {
public:
    claimedLeftover(fs::path path, os::file f) : path_(std::move(path)), file_(std::move(f)) {}
    claimedLeftover(claimedLeftover&& o) noexcept = default;
    claimedLeftover& operator=(claimedLeftover&&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
    os::file file_;
};

// The temporaries of the form above in `dir` for which `wanted` holds, made before this process started and
// held by no live process, each now held by this one. Regular files, or directories when `directories`.
std::vector<claimedLeftover> claimLeftovers(const fs::path& dir, bool directories,
                                            const std::function<bool(std::string_view)>& wanted = nullptr);

// Removes the temporaries in `dir` that a killed run left behind: entries of the form above for which
// `wanted` holds (given the name they stand for), made before this process started, and locked by no live
// process (a writer holds a lock on its temporary while it lives). Regular files only, or directories only
// (with all they hold) when `directories`. Failures are ignored: leftovers only cost space.
void removeLeftovers(const fs::path& dir, bool directories,
                     const std::function<bool(std::string_view)>& wanted = nullptr);

// A staging directory `dir/.<name>.ostrel-tmp-XXXXXX` (0755) that holds a lock for as long as the object
// lives, so that removeLeftovers leaves it alone; the directory itself is the caller's to move or remove.
class stagingDirectory {
public:
    stagingDirectory(const fs::path& dir, std::string_view name);
    stagingDirectory(const stagingDirectory&) = delete;
    stagingDirectory& operator=(const stagingDirectory&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
    os::file lock_;
};

// A directory of one run's own, `parent/<prefix>-XXXXXX` (parent made when missing), removed with all it
// holds when the object goes. A failure to make it throws "mkdir <path>: <cause>".
class scratchDirectory {
public:
    scratchDirectory(const fs::path& parent, std::string_view prefix);
    ~scratchDirectory();
    scratchDirectory(const scratchDirectory&) = delete;
    scratchDirectory& operator=(const scratchDirectory&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Flushes a directory's entries to disk, so that a rename or a new name in it survives a power cut.
void syncDirectory(const fs::path& dir);

// The file a path finally names after following symbolic links; the path itself when it is no link. A link
// that points nowhere gives the path it points to.
fs::path followLinks(const fs::path& path);

// Creates a directory and its parents with the given permissions for the ones it creates.
void makeDirectories(const fs::path& path, fs::perms mode = fs::perms(0755));

// The entries of a directory, sorted by name.
std::vector<fs::directory_entry> listDirectory(const fs::path& path);

// Every regular file below root, as paths relative to it with '/' separators, in name order of each
// directory (a directory's entries before the next sibling's).
std::vector<std::string> walkFiles(const fs::path& root);

bool pathExists(const fs::path& path);  // without following a final symbolic link

// The components of a '/'-separated path as written: empty ones and "." left out, ".." kept.
std::vector<std::string_view> pathComponents(std::string_view path);

// A directory through which every write resolves inside it. Names are relative and '/'-separated; "." and
// ".." are taken lexically, and one that climbs above the directory fails with "path escapes from parent".
// On Linux each name resolves with openat2 and RESOLVE_BENEATH, so the kernel refuses a ".." or a symbolic
// link that would lead out, including one made through this directory earlier. Elsewhere (and where the
// kernel lacks openat2) every component is opened with O_NOFOLLOW: no symbolic link is followed at all.
// Failures name the step and the name: "create bin/go: file exists".
class confinedDirectory {
public:
    enum class resolver { automatic, portable };

    // Opens an existing directory.
    explicit confinedDirectory(const fs::path& root, resolver how = resolver::automatic);
    confinedDirectory(const confinedDirectory&) = delete;
    confinedDirectory& operator=(const confinedDirectory&) = delete;

    // Creates the directory and its missing parents with `mode`; an existing directory is fine.
    void makeDirectories(std::string_view name, unsigned mode = 0755);
    // Creates a new file (it must not exist, not even as a link) for writing, and its missing parents
    // (0755).
    os::file createFile(std::string_view name, unsigned mode);
    // Creates the symbolic link `name` pointing to `target`, and its missing parents (0755). When the target
    // climbs ("../x"), the link's directory is reached without following any link, so that the climb starts
    // where the name says. The target itself is the caller's to check.
    void symlink(std::string_view name, std::string_view target);

    // Generated files. None of these follows a symbolic link on the way to the file's directory: a linked
    // directory is refused, naming it ("requires/inv is a symbolic link ..."), and so is one that would be
    // made where a link stands. A link at the name itself is never followed either.

    // The bytes and mode of the regular file `name`; nullopt when no regular file stands there (nothing,
    // a link, a directory) or its directory is missing.
    struct regularFile {
        std::string data;
        unsigned mode = 0;
    };
    std::optional<regularFile> readRegular(std::string_view name);
    // The mode of the regular file `name`, as readRegular finds it, without reading it.
    std::optional<unsigned> regularMode(std::string_view name);
    // Replaces `name` whole: a temporary file beside it, then a rename over the name, so that a reader sees
    // the old or the new bytes and a link standing at the name is replaced (its target untouched). The
    // file ends with exactly `mode`; missing directories on the way are made (0755).
    void replaceFile(std::string_view name, std::string_view data, unsigned mode);
    // Removes the file or link `name`; a missing one (or a missing directory on the way) is fine.
    void removeFile(std::string_view name);

    const fs::path& root() const { return root_; }
    bool usesOpenat2() const { return openat2_; }

private:
    struct resolved {
        std::string parent;  // the lexically clean parent, "" for the root
        std::string last;    // the final component, "" for the root itself
    };
    resolved split(std::string_view name) const;
    // The directory `parent` (kept by the object); made with its parents when `create`.
    const os::file& directory(const std::string& parent, bool create, bool noLinks);
    os::file open(const std::string& path, bool noLinks) const;
    // Throws naming the first component of `parent` that is a symbolic link; nothing when there is none.
    void refuseLinks(const std::string& parent) const;
    // The regular file `name` and its mode; an invalid file when none stands there.
    os::file openRegular(std::string_view name, unsigned* mode);

    fs::path root_;
    os::file rootFd_;
    bool openat2_ = false;
    // The directory used last: extraction writes many files into one directory in a row.
    std::string cachedPath_;
    bool cachedNoLinks_ = false;
    os::file cachedFd_;
};

}  // namespace ostrel
