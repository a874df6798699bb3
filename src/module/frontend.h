// The bridge to the Go front end: builds gofront/ (carried in the executable) with the selected Go into
// the user's cache on first use, starts it once per command and asks it questions over its standard
// streams, one JSON line each way.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/carried.h"
#include "module/facts.h"

namespace ostrel {
struct environment;
}

namespace ostrel::module {

class frontEnd {
public:
    // Builds the front end when the cache has no build for the carried source and `go version`, then
    // starts it in the module directory. The go command and the environment are env's (PATH, GOROOT and
    // GOTOOLCHAIN as the workspace left them). goRoot is the Go root the workspace chose for the module
    // (`go env GOROOT` in its directory); empty asks the go command. The front end is built with that Go
    // and resolves imports with its go command, so that its type checker reads the export data it wrote.
    static std::unique_ptr<frontEnd> start(environment& env, const std::string& moduleDirectory,
                                           const std::string& goRoot = {});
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

private:
    std::string overlay_;
};

// What `go version` calls the Go of this root: the first line of its VERSION file, else go env GOVERSION.
std::string goVersionOf(environment& env, const std::string& goRoot, const std::string& goExe);

// A Go program the tool carries (its files under "<name>/", with its own go.mod) and builds on first use.
struct carriedProgram {
    std::string_view name;   // the carried folder, the cache folder and the executable's name
    std::string_view label;  // how the progress line and failures call it: "the Go front end"
};

// The path of the program built from `source` by the go command goExe of version goVersion, in the cache
// below cacheDirectory/<name>/<key>, the key a digest of its files and the Go version. A missing build is
// made in a temporary directory and moved into place by a rename, with one progress line on env.err
// ("ostrel: building <label> with <version>"); a build that fails throws "build <label>: <the go
// command's standard error>" and leaves nothing. Requirements come through the environment's module proxy,
// checked against the program's go.sum.
std::string carriedProgramExecutable(environment& env, const std::string& cacheDirectory, const std::string& goExe,
                                     const std::string& goVersion, const std::vector<carriedFile>& source,
                                     const carriedProgram& program);
// Where carriedProgramExecutable keeps the build of the program `name`; it may not be built yet.
std::string carriedProgramPath(const std::string& cacheDirectory, const std::string& goVersion,
                               const std::vector<carriedFile>& source, std::string_view name);

// The front end, carriedProgram "gofront" ("the Go front end"): where its build is kept (it may not be
// built yet), and its build.
std::string frontEndPath(const std::string& cacheDirectory, const std::string& goVersion,
                         const std::vector<carriedFile>& source);
std::string frontEndExecutable(environment& env, const std::string& cacheDirectory, const std::string& goExe,
                               const std::string& goVersion, const std::vector<carriedFile>& source);

}  // namespace ostrel::module
