// The outside build tools: which Go, TinyGo and wasm-opt a build runs, and the download of a pinned release
// into the user's cache when none is installed. Downloads are checked against SHA-256 digests carried by the
// tool and unpacked through a confined directory.
#pragma once

#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.h"
#include "base/process.h"

namespace ostrel::module {

// A toolchain the tool can download: its name as messages show it, its pinned version and the executable.
struct descriptor {
    std::string name;
    std::string version;
    std::string command;
};

const descriptor& goToolchain();        // Go 1.27.3, go
const descriptor& tinygoToolchain();    // TinyGo 0.42.0, tinygo
const descriptor& binaryenToolchain();  // binaryen version_133, wasm-opt

// The expected SHA-256 of each archive file, by file name; an empty value means none is pinned.
using digestTable = std::map<std::string, std::string, std::less<>>;
// The digests the tool carries: one for each of the fifteen archive files.
const digestTable& pinnedDigests();

// The download of one toolchain.
struct archive {
    std::string url;
    std::string sha256;  // empty when none is pinned
};

// The archive of a toolchain for a platform (operating system and processor as Go names them), from the
// download hosts of `env`. An unknown platform fails with the message that names the override variables.
archive pinnedArchive(const environment& env, const descriptor& d, std::string_view os, std::string_view processor,
                      const digestTable& digests = pinnedDigests());

// The processor the tool was built for, as Go names it ("amd64", "arm64", ...).
std::string hostProcessor();

// What the user can do when a toolchain cannot be had: install it, name it in its variable, or (TinyGo and
// wasm-opt) build with --compiler go.
std::string wayOut(const descriptor& d);

// Where find() takes an executable from, without downloading anything.
struct located {
    std::string path;  // the executable; empty when it would be downloaded
    std::string from;  // the variable's name, "PATH" or "cache"; empty with the path
};

// A download place: a toolchain directory and where progress lines go.
class toolchain {
public:
    // `digests` is the table downloads are checked against; tests give their own.
    toolchain(const environment& env, std::string directory, std::ostream& progress,
              const digestTable& digests = pinnedDigests());
    // The directory "toolchain" of the tool's cache directory, with progress on the error stream.
    static toolchain inCache(const environment& env);

    // The executable to run: the override variable's value when it is set (looked up as a path or on the
    // search path, with no fall-back when it is not found), else the command on the search path, else path().
    std::string find(std::string_view variable, const descriptor& d) const;
    // The same choice without the download: an empty path means find() would download. A variable whose
    // value is not found fails as in find().
    located locate(std::string_view variable, const descriptor& d) const;
    // The installed toolchain's executable, downloaded and unpacked first when it is missing. A failure
    // names the way out (wayOut).
    std::string path(const descriptor& d) const;
    // Downloads the archive, checks its digest and installs it as <name>-<version> in the directory. A
    // failure leaves nothing installed; a process that loses the race to install it uses the winner's copy.
    void download(const descriptor& d, const std::string& url, const std::string& sha256) const;

    // <directory>/<lower-case name>-<version>
    std::string installDirectory(const descriptor& d) const;
    std::string executable(const descriptor& d) const;
    // Whether the toolchain was downloaded before: its executable stands in the directory.
    bool installed(const descriptor& d) const;
    const std::string& directory() const { return directory_; }

private:
    const environment* env_;
    std::string directory_;
    std::ostream* progress_;
    const digestTable* digests_;
};

// The TinyGo build of `output` in the module directory `dir`: TinyGo and wasm-opt found as find() says
// (OSTREL_TINYGO and WASMOPT), WASMOPT set for TinyGo, both output streams on the tool's error stream.
processSpec tinygoCommand(const environment& env, const std::string& dir, const std::string& output);
processSpec tinygoCommand(const environment& env, const toolchain& place, const std::string& dir,
                          const std::string& output);

// Whole seconds in the compact form 1h2m3s, 1m3s, 12s or 0s.
std::string compactDuration(long long seconds);

}  // namespace ostrel::module
