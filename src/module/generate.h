// The generate pipeline: from a module directory to its built manifest, the lock record of this build, the
// generated glue and test client, and its samples (`prepare`); then the lock check and the writing of
// ostrel_gen.go and ostrel_gen_test.go (`generate`).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "contract/records.h"
#include "module/frontend.h"
#include "module/module_files.h"

namespace ostrel::module::pipeline {

// What `prepare` gives: everything a module command needs from the module, in memory.
struct preparedModule {
    ostrel::contract::manifest manifest;
    ostrel::contract::lock lock;
    std::string glue;   // ostrel_gen.go
    std::string tests;  // ostrel_gen_test.go
    // Every file generation writes: the packages of required modules (written by prepare already, since
    // the type check reads them), ostrel_gen.go and ostrel_gen_test.go.
    moduleFiles files;
    std::map<std::string, ostrel::contract::sample> samples;
};

// Reads and checks the module in the directory, writes the packages of its required modules and analyses its
// Go package. Nothing else is written. Errors are returned as they are; generate classifies. A relative
// directory is taken below workingDirectory (else the process's); messages name it as it is given.
// With a scratch directory (outside the module) nothing at all is written into the module: the packages of
// required modules are kept in scratch and shown to the type check through an overlay.
preparedModule prepare(frontEnd& front, const std::string& directory, const std::string& workingDirectory = {},
                       const std::string& scratch = {});

// Where generate keeps the outcome of its last success per module directory, and what besides the module's
// own files that outcome depends on (the tool's build, the Go, the go command's variables).
struct outcomeCache {
    std::string directory;
    std::string environment;
    std::string sdk;  // the unpacked SDK: it never changes in place, so go.work may point at it freely
};

// What a caller of generate needs of a kept outcome: only the files in place (module generate and test), the
// built manifest's file as well (module build), or everything prepare gave (module publish).
enum class wanted { files, manifestFile, everything };

// What generate gives: what prepare gave, or what the caller asked for of the kept outcome that the outcome
// cache answered with.
class generatedModule {
public:
    explicit generatedModule(preparedModule prepared) : prepared_(std::move(prepared)) {}
    explicit generatedModule(std::string manifestFile) : manifestFile_(std::move(manifestFile)) {}
    generatedModule() = default;

    // Everything prepare gave; only when a run of prepare or `wanted::everything` made it.
    const preparedModule& prepared() const;
    preparedModule take() &&;
    // The text of <module>.manifest.json: the built manifest as the tool writes JSON files; not for `wanted::files`.
    std::string manifestFile() const;

private:
    std::optional<preparedModule> prepared_;
    std::optional<std::string> manifestFile_;
};

// prepare, the lock check unless allowBreaking, and the two generated files written (unless they already
// hold those bytes). An error of prepare that carries no classification is an invalid module (exit 6).
// With a cache, a run whose every input is as it was at an earlier success writes that success's files
// again where they differ, without analysing anything. Gives what prepare gave, or the kept outcome that
// holds it (built manifest, lock record, samples, glue and tests), for a command that needs it again.
generatedModule generate(frontEnd& front, const std::string& directory, bool allowBreaking,
                         const std::optional<outcomeCache>& cache = std::nullopt,
                         const std::string& workingDirectory = {}, wanted want = wanted::everything);

// Keeps the outcome of a run in another directory for this one (module new generates in a staging directory
// that then becomes the module): only when the directory holds exactly the files of that run, `analysed`
// (every file by its module-relative name and bytes, the generated ones included), and no outcome is kept for
// its inputs yet.
void keepOutcome(const outcomeCache& cache, const std::string& directory, const preparedModule& prepared,
                 const moduleFiles& analysed);

// A generated file that is not as generate would write it, with the unified diff from the disk ("a/<name>")
// to generate's bytes ("b/<name>"), preceded by a line saying why when the difference is no content's (a
// mode, a link where the file goes).
struct staleFile {
    std::string name;
    std::string diff;
};

// What generate would change, found by the same steps and with the same failures, writing nothing into the
// module (scratch is a directory outside it for the packages of required modules). Empty: all is current.
// A run whose every input is as at an earlier success compares that success's files; a current module's
// outcome is kept in the cache as generate keeps it.
std::vector<staleFile> check(frontEnd& front, const std::string& directory, bool allowBreaking,
                             const std::string& scratch, const std::optional<outcomeCache>& cache = std::nullopt,
                             const std::string& workingDirectory = {});

// A front end started on its first question, so that a run that needs none never starts it.
class lazyFrontEnd : public frontEnd {
public:
    explicit lazyFrontEnd(std::function<std::unique_ptr<frontEnd>()> start) : start_(std::move(start)) {}

    std::vector<fileSyntax> parse(const std::vector<std::string>& files) override {
        frontEnd& front = get();
        front.takeSettings(*this);
        return front.parse(files);
    }
    packageFacts check(const std::string& glue, const std::string& sdkPackage) override {
        frontEnd& front = get();
        front.takeSettings(*this);
        return front.check(glue, sdkPackage);
    }
    std::string format(const std::string& source) override { return get().format(source); }
    bool started() const { return front_ != nullptr; }

private:
    frontEnd& get() {
        if (!front_) front_ = start_();
        return *front_;
    }
    std::function<std::unique_ptr<frontEnd>()> start_;
    std::unique_ptr<frontEnd> front_;
};

}  // namespace ostrel::module::pipeline
