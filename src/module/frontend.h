// The bridge to the Go front end: builds gofront/ (carried in the executable) with the selected Go into
// the user's cache on first use, starts it once per command and asks it questions over its standard
// streams, one JSON line each way.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "module/facts.h"

namespace ostrel {
struct environment;
}

namespace ostrel::module {

class frontEnd {
public:
    // Builds the front end when the cache has no build for the carried source and `go version`, then
    // starts it in the module directory. The go command and the environment are env's (PATH, GOROOT and
    // GOTOOLCHAIN as the workspace left them).
    static std::unique_ptr<frontEnd> start(environment& env, const std::string& moduleDirectory);
    virtual ~frontEnd() = default;

    // Parses the files (absolute paths) with their comments. A parse error throws "parse: <the parser's
    // error>". The parsed files are kept for check().
    virtual std::vector<fileSyntax> parse(const std::vector<std::string>& files) = 0;

    // Type-checks the files of the last parse together with the provisional glue, parsed as
    // <directory>/ostrel_gen.go. Imports resolve as the go command resolves them in module mode in the
    // module directory (go.mod and go.work apply). Throws "parse glue: <error>\n<glue>" when the glue
    // does not parse and "type check: <first type error>" when the package does not check.
    // sdkPackage is the SDK package's import path: identifier uses of its objects are reported in the walk.
    virtual packageFacts check(const std::string& glue, const std::string& sdkPackage) = 0;

    // Formats Go source as gofmt does; a syntax error throws "format: <error>".
    virtual std::string format(const std::string& source) = 0;
};

}  // namespace ostrel::module
