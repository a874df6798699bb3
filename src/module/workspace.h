// The module workspace: the carried SDK unpacked once per version into the user's cache, the module's
// go.work pointing at it, and the Go that every go command of a module command uses.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/carried.h"

namespace ostrel {
struct environment;
}

namespace ostrel::module {

class toolchain;

// What preparing a module leaves for the commands that follow.
struct preparedModule {
    std::string sdk;     // the unpacked SDK directory
    std::string goRoot;  // `go env GOROOT` in the module directory: the Go the front end is built with
};

// The tool's cache: the user's cache directory joined with "ostrel".
std::string cacheDirectory(const environment& env);

// What decides an answer of the go command run in the directory, besides its arguments, as text for a
// digest: the variables it reads (every GO... and CGO_... one, HOME, PATH, the XDG directories, the C
// tools), the go executable found on PATH (its path, the file it names, that file's size, modification
// time and inode), the go env file, the file GOWORK names, and the go.work and go.mod of the directory
// and of every directory above it. It over-includes: a change that decides nothing only costs a miss.
// Throws when the go executable cannot be looked at.
std::string goCommandInputs(const environment& env, const std::string& directory);

// Unpacks the SDK, wires the module's go.work to it and chooses the Go, in that order.
preparedModule prepareModule(environment& env, const std::string& directory);

// The SDK directory root/<version>, unpacked from `files` (carried files under "sdk/") unless it is there
// already. "dev" stands for "dev-" and 12 hexadecimal digits of the carried SDK's digest. Test files are
// not unpacked. Safe when several processes unpack the same version at once.
std::string unpackSDK(const std::string& root, std::string_view version);
std::string unpackSDK(const std::string& root, std::string_view version, const std::vector<carriedFile>& files);

// Where unpackSDK puts that SDK (it may not be unpacked yet; a whole one has its go.mod).
std::string sdkDirectory(const std::string& root, std::string_view version, const std::vector<carriedFile>& files);

// Writes directory/go.work so that it uses the module and the SDK, unless the directory has no go.mod, its
// go.mod replaces the SDK's module, or go.work already says exactly that.
void wireSDK(const std::string& directory, const std::string& sdk);

// The Go version of the carried SDK's go.mod ("1.27.0").
std::string sdkGoVersion();

// Makes sure a suitable Go is used in the module directory and gives its root (`go env GOROOT`). The go on
// the search path is used when it is a release from the SDK's go line to Go 1.27 (after the user's own
// GOTOOLCHAIN, if any). A go of 1.21 or newer outside that range (an older one whatever GOTOOLCHAIN or its
// go.env says) is switched to Go 1.27.3 (switchGo), unless the pinned Go is installed in cache/toolchain
// already. Without such a go, the pinned Go of cache/toolchain is used, downloaded first when it is not
// installed (progress on env.err); GOROOT and the front of PATH in env.vars then name that Go. Either way every go command started through env, the
// module's tests included, runs the chosen Go. Any failure is exit 7, "build_failed".
std::string useGo(environment& env, const std::string& directory, const std::string& cache);
// The same with the download place of the pinned Go given.
std::string useGo(environment& env, const std::string& directory, const toolchain& place);

// Which Go the module commands run, as useGo decides it and `ostrel doctor` reports it.
struct goPlan {
    enum class source {
        path,      // the go on PATH as it runs, after the user's own GOTOOLCHAIN
        switched,  // the go on PATH with GOTOOLCHAIN=switchedGo()
        pinned,    // the pinned Go of the tool's cache, downloaded first when it is not installed
    };
    source how = source::path;
    std::string version;  // the Go release the commands run
    std::string root;     // with path: its root, when the go command named it
    std::string why;      // with switched and pinned: why not the go on PATH as it is
    bool fetched = false; // with path: the go command fetches that release first (the user's GOTOOLCHAIN)
    std::string failure;  // no Go can run: why, and what the user can do
};
// The decision from what `go env GOVERSION GOROOT` answered in the module directory (answer, or the go
// command's failure) and whether the pinned Go is installed in the tool's cache. A failure that says the
// go command cannot fetch a toolchain ("go: download go1.27.0 ...: toolchain not available", from a probe
// that keeps it from downloading) names the release the user's GOTOOLCHAIN makes it run.
goPlan planGo(const std::vector<std::string>& answer, const std::string& failure, bool pinnedInstalled);

// Whether "go1.<minor>..." names a Go that runs the carried SDK as it is: from the SDK's go line (1.27
// today) to Go 1.27.
bool suitableGoVersion(std::string_view version);
// How messages name those releases: "Go 1.27".
std::string suitableGoText();
// Why the go on PATH of this version is not used as it is: "the go on PATH is go1.26.8, older than the
// SDK's go 1.27.0".
std::string unsuitableGoText(std::string_view version);
// Whether a go of this version ("go1.24.1") can switch to another toolchain through GOTOOLCHAIN (Go 1.21
// and newer).
bool canSwitchGo(std::string_view version);
// The toolchain a go that can switch is asked for: "go1.27.3".
std::string switchedGo();
// Sets GOTOOLCHAIN to switchedGo() in env.vars and gives the root of the Go that `go env` then runs. A
// failure is exit 7, "build_failed", after `why` (why another Go is needed), and leaves env.vars as it was.
std::string switchGo(environment& env, const std::string& directory, const std::string& why);

// Whether `go env GOVERSION` in the directory names a suitable Go (suitableGoVersion).
bool suitableGo(environment& env, const std::string& directory);

// `go env GOROOT` in the directory; a failure is "go env GOROOT: <cause>", exit 7, "build_failed".
std::string goRootFor(environment& env, const std::string& directory);

// Helpers shared with the front end's build.

// The text a carried tree's digest is taken over: for each file under prefix, in path order, its path
// below prefix, a space, its size, a newline and its content.
std::string carriedDigestText(const std::vector<carriedFile>& files, std::string_view prefix);

// Writes the files under prefix below destination (directories 0755, files 0644) when keep(relative path)
// says so.
void writeCarried(const std::vector<carriedFile>& files, std::string_view prefix, const std::string& destination,
                  const std::function<bool(std::string_view)>& keep);

}  // namespace ostrel::module
