// Compiling ahead what a new module's first test needs from outside the module.
#pragma once

#include <string>

#include "module/workspace.h"

namespace ostrel {
struct environment;
}

namespace ostrel::module {

// Compiles into the go command's build cache what the first `go test ./...` of a module made from the
// template needs besides the module's own package: the SDK, the testing package and the standard library
// beneath them, each with the facts go vet keeps for the packages that import it, and the test binary's
// runtime support. It is one go command on a throw-away package (in the tool's cache) that imports what the
// template imports, compiled as `go test` compiles a dependency and linked to the null device: nothing of
// the module is compiled, nothing is run, nothing is written but entries of the build cache, whose keys are
// the go command's own. Only time is at stake: a failure of any kind is ignored, and the front end's
// listing of the SDK then finds its packages in the cache. Skipped while an earlier prebuild under the same
// settings is recent (see markLifetime in prebuild.cpp). The go command is the one of `workspace.goRoot`,
// the Go the module's commands use.
void prebuildForTests(environment& env, const preparedModule& workspace);

}  // namespace ostrel::module
