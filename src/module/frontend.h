// The bridge to the Go front end: writes the prebuilt front end the executable carries into the user's
// cache, or builds gofront/ (carried in the executable) there with the selected Go on first use, starts it once per command and asks it questions over its standard
// streams, one JSON line each way.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "base/carried.h"
#include "module/facts.h"

namespace ostrel {
struct environment;
}

namespace ostrel::module {

// A build of a carried Go program that travels in the executable, made by the tool's own build.
struct prebuiltProgram {
    std::string goVersion;   // the Go release that built it, as `go version` names it ("go1.27.3")
    std::string_view bytes;  // the executable
};

// The prebuilt program `name` ("gofront", "wasmrunner") the executable carries; none when its build had no
// usable Go.
std::optional<prebuiltProgram> carriedPrebuilt(std::string_view name);

class frontEnd {
public:
    // Builds the front end when the cache has no build for the carried source and `go version`, then
    // starts it in the module directory. The go command and the environment are env's (PATH, GOROOT and
    // GOTOOLCHAIN as the workspace left them). goRoot is the Go root the workspace chose for the module
    // (`go env GOROOT` in its directory); empty asks the go command. The front end is built with that Go
    // and resolves imports with its go command, so that its type checker reads the export data it wrote.
    // The carried prebuilt front end is used when that Go is the release it was built with; when it cannot
    // read that Go's export data (its answer's step is "read export data"), a front end is built from the
    // carried source and the question asked again, once.
    static std::unique_ptr<frontEnd> start(environment& env, const std::string& moduleDirectory,
                                           const std::string& goRoot = {});
    // The same with the source and the prebuilt program given (tests give their own).
    static std::unique_ptr<frontEnd> start(environment& env, const std::string& moduleDirectory,
                                           const std::string& goRoot, const std::vector<carriedFile>& source,
                                           const std::optional<prebuiltProgram>& prebuilt);
    // Starts a front end already built (frontEndExecutable) in the module directory; goExe resolves imports.
    static std::unique_ptr<frontEnd> open(environment& env, const std::string& moduleDirectory,
                                          const std::string& executable, const std::string& goExe);
    virtual ~frontEnd() = default;

    // Parses the files (absolute paths) with their comments. A parse error throws "parse: <the parser's
    // error>". Files that build constraints leave out of the native build (a //go:build line, a _GOOS or
    // _GOARCH name) are left out of the answer. The parsed files are kept for check().
    virtual std::vector<fileSyntax> parse(const std::vector<std::string>& files) = 0;

    // Type-checks the files of the last parse together with the provisional glue, parsed as
    // <directory>/ostrel_gen.go. Imports resolve as the go command resolves them in module mode in the
    // module directory (go.mod and go.work apply). Throws "parse glue: <error>\n<glue>" when the glue
    // does not parse and "type check: <first type error>" when the package does not check.
    // sdkPackage is the SDK package's import path: identifier uses of its objects are reported in the walk.
    // The imports' export data comes from `go list -export` in the module directory; when the go command
    // itself fails (no package listed), "go list: <its error>" is thrown. A check with no files parsed
    // (or after a failed parse) throws "check: no files were parsed".
    virtual packageFacts check(const std::string& glue, const std::string& sdkPackage) = 0;

    // Formats Go source as gofmt does; a syntax error throws "format: <error>".
    virtual std::string format(const std::string& source) = 0;

    // A file in the go command's -overlay format (JSON: "Replace" maps a path, relative to the module
    // directory, to the file holding its contents, or to "" for a file that is not there) through which
    // the imports of later checks are read: packages that are not written into the module. Empty: the disk.
    void setOverlay(std::string file) { overlay_ = std::move(file); }
    const std::string& overlay() const { return overlay_; }

    // What later parses and checks need to tell, when not everything: only the comments (in files and in
    // methods' doc comments) whose text starts with commentPrefix, and in the walk only the uses of the SDK's
    // objects named in walked ("Name", or "Type.Name" for a method). Telling less lets a check after an edit
    // leave out the function bodies that the edit cannot have changed the meaning of.
    void setFocus(std::string commentPrefix, std::vector<std::string> walked) {
        commentPrefix_ = std::move(commentPrefix);
        walked_ = std::move(walked);
    }
    const std::string& commentPrefix() const { return commentPrefix_; }
    const std::optional<std::vector<std::string>>& walked() const { return walked_; }

    // The overlay and the focus of another front end (one that stands for this one).
    void takeSettings(const frontEnd& from) {
        overlay_ = from.overlay_;
        commentPrefix_ = from.commentPrefix_;
        walked_ = from.walked_;
    }

private:
    std::string overlay_;
    std::string commentPrefix_;
    std::optional<std::vector<std::string>> walked_;
};

// What `go version` calls the Go of this root: the first line of its VERSION file, else go env GOVERSION.
std::string goVersionOf(environment& env, const std::string& goRoot, const std::string& goExe);

// A Go program the tool carries (its files under "<name>/", with its own go.mod) and builds on first use.
struct carriedProgram {
    std::string_view name;   // the carried folder, the cache folder and the executable's name
    std::string_view label;  // how the progress line and failures call it: "the Go front end"
};

inline constexpr carriedProgram frontEndProgram{"gofront", "the Go front end"};

// The path of the program for the go command goExe of version goVersion, in the cache below
// cacheDirectory/<name>/<key>, the key a digest of its files, the Go version and whether it is the prebuilt
// one. When the executable carries a prebuilt build of exactly this source made by that Go release, that
// build is written there; otherwise the program is built from `source` with goExe, with one progress line
// on env.err ("ostrel: building <label> with <version>"); a build that fails throws "build <label>: <the
// go command's standard error>" and leaves nothing. Either way the entry is made in a temporary directory,
// synced, recorded as whole and moved into place by a rename; an entry that is no longer whole (torn,
// truncated, changed) is removed and made again. Requirements come through the environment's module
// proxy, checked against the program's go.sum.
std::string carriedProgramExecutable(environment& env, const std::string& cacheDirectory, const std::string& goExe,
                                     const std::string& goVersion, const std::vector<carriedFile>& source,
                                     const carriedProgram& program);
// The same with the prebuilt program given (none: always built from source).
std::string carriedProgramExecutable(environment& env, const std::string& cacheDirectory, const std::string& goExe,
                                     const std::string& goVersion, const std::vector<carriedFile>& source,
                                     const carriedProgram& program, const std::optional<prebuiltProgram>& prebuilt);
// Where carriedProgramExecutable keeps the build of the program `name` (the prebuilt one or one built
// here); it may not be made yet.
std::string carriedProgramPath(const std::string& cacheDirectory, const std::string& goVersion,
                               const std::vector<carriedFile>& source, std::string_view name, bool prebuilt = false);

// The front end, carriedProgram "gofront" ("the Go front end"): where its build is kept (it may not be
// built yet), and its build.
std::string frontEndPath(const std::string& cacheDirectory, const std::string& goVersion,
                         const std::vector<carriedFile>& source);
std::string frontEndExecutable(environment& env, const std::string& cacheDirectory, const std::string& goExe,
                               const std::string& goVersion, const std::vector<carriedFile>& source);

}  // namespace ostrel::module
