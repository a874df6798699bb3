// The module commands: the dispatcher of the six "module" commands and their results.
#pragma once

#include <string>
#include <vector>

#include "base/process.h"
#include "cli/command.h"
#include "module/generate.h"
#include "module/workspace.h"

namespace ostrel::module {

// Runs a module command: picks the directory (the first argument, "." by default), prepares its Go
// workspace and runs the command in it.
cli::result moduleCommand(cli::invocation& inv);

// {"module", "version"} of the module's manifest.json, read again after the command; a manifest that
// cannot be read is an invalid module (exit 6). Text mode prints nothing.
cli::result moduleResult(const std::string& directory, const environment& env);

// `ostrel module build`: generates (allowing a contract break when asked), compiles NAME.wasm with TinyGo or
// Go for wasip1 (NAME: the directory's last element) and writes NAME.manifest.json beside it. Gives the
// module as generate gave it (all that prepare gave only with `wanted::everything`). An unknown compiler is a
// usage failure; a failed build is exit 7, "build_failed".
pipeline::generatedModule buildModule(environment& env, const std::string& directory, const preparedModule& workspace,
                                      bool allowBreaking, const std::string& compiler,
                                      pipeline::wanted want = pipeline::wanted::manifestFile);

// The directory made absolute against the working directory, without trailing slashes.
std::string absoluteDirectory(const std::string& directory, const environment& env);

// absoluteDirectory of a module directory that must exist: a missing one (or a file) is reported as such,
// exit 6 "invalid_module", before any toolchain is looked for or anything is written.
std::string existingDirectory(const std::string& directory, const environment& env);

// existingDirectory of a directory that must hold a module: one without manifest.json is reported as
// module generate reports it (exit 6 "invalid_module"), before the tree is read, a Go is looked for or
// anything is written.
std::string moduleDirectory(const std::string& directory, const environment& env);

// The analysis of a prepared module directory (nothing written but the packages under requires/).
pipeline::preparedModule prepareIn(environment& env, const std::string& directory, const preparedModule& workspace);

// Generates the glue without allowing a contract break, then runs `go test [-json] <arguments> ./...` in
// the directory with OSTREL naming this executable, its output on the tool's streams. Any failure of the
// tests is "go test: <cause>", exit 1, "tests_failed". With a wasmCompiler ("tinygo" or "go") the module is
// built with it instead and its tests call the build (module/wasm_runner.h).
void testModule(environment& env, const std::string& directory, const preparedModule& workspace,
                const std::vector<std::string>& arguments, bool json, const std::string& wasmCompiler = {});

// The steps of testModule for a caller that runs go test itself: the generation, the go test command
// (output on the tool's streams) and the classification of its end.
void generateForTests(environment& env, const std::string& directory, const preparedModule& workspace);
processSpec goTestCommand(environment& env, const std::string& directory, const std::vector<std::string>& arguments,
                          bool json);
void checkGoTest(const processResult& r);
// Fails (exit 6) when a file of a package that `./...` reaches in the directory is no regular file: go test
// would wait on a named pipe for ever. goTestCommand checks this each time it is called.
void checkPackageFiles(const std::string& directory);
// Whether go test's arguments ask for its own help (-h or -help before -args).
bool asksGoTestHelp(const std::vector<std::string>& arguments);

// `ostrel module new`: writes the carried templates for the new or empty directory named by argument
// (relative to the working directory, or absolute), prepares it and generates its glue, all in a staging
// directory that is moved into place at the end, so that a failure leaves nothing behind. A name that is no
// working Go module path is refused first. Gives the created line and {"module", "version", "directory"}.
cli::result newModule(environment& env, const std::string& argument);

// Writes the module templates, filled for the module name, into directory (created with its parents).
void writeTemplate(const std::string& directory, const std::string& name);

// Registers the module commands this layer runs.
void addCommands(cli::commandTable& table);

}  // namespace ostrel::module
