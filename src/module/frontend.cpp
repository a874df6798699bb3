#include "module/frontend.h"

#include <unistd.h>

#include <nlohmann/json.hpp>
#include <ostream>

#include "base/digest.h"
#include "base/environment.h"
#include "base/failure.h"
#include "base/files.h"
#include "base/process.h"
#include "module/facts_json.h"
#include "module/workspace.h"

namespace ostrel::module {
namespace {

using nlohmann::json;

std::string trimmed(std::string s) {
    auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

std::string goVersionOf(environment& env, const std::string& goRoot, const std::string& goExe) {
    if (auto text = readFileIfExists(fs::path(goRoot) / "VERSION")) {
        std::string first = trimmed(text->substr(0, text->find('\n')));
        if (first.rfind("go", 0) == 0) return first;
    }
    processSpec spec;
    spec.program = goExe;
    spec.args = {"env", "GOVERSION"};
    spec.env = env.vars;
    spec.nullInput = true;
    spec.out = outputSink::capture();
    spec.err = outputSink::capture();
    processResult r = runProcess(spec);
    if (r.exitCode != 0) throw errorf("go env GOVERSION: {}", trimmed(r.err));
    return trimmed(r.out);
}

namespace {

std::string statusText(int status) {
    if (status > 128) return fmt::format("signal {}", status - 128);
    return fmt::format("exit status {}", status);
}

class goFrontEnd : public frontEnd {
public:
    explicit goFrontEnd(const processSpec& spec) : child_(spec) {}

    std::vector<fileSyntax> parse(const std::vector<std::string>& files) override {
        json answer = ask({{"op", "parse"}, {"files", files}});
        return fileSyntaxFromJSON(answer.value("files", json::array()));
    }

    packageFacts check(const std::string& glue, const std::string& sdkPackage) override {
        json request = {{"op", "check"}, {"glue", glue}, {"sdk", sdkPackage}};
        if (!overlay().empty()) request["overlay"] = overlay();
        json answer = ask(request, &glue);
        return packageFactsFromJSON(answer.value("package", json::object()));
    }

    std::string format(const std::string& source) override {
        json answer = ask({{"op", "format"}, {"source", source}});
        return answer.value("source", std::string());
    }

private:
    // One question and its answer. A failure the front end reports becomes "<step>: <message>" (the glue
    // follows a glue that does not parse); a front end that stops answering is reported with its standard
    // error.
    json ask(const json& request, const std::string* glue = nullptr) {
        std::string line = request.dump(-1, ' ', false, json::error_handler_t::replace);
        if (!child_.writeLine(line)) died();
        auto answerLine = child_.readLine();
        if (!answerLine) died();
        json answer = json::parse(*answerLine, nullptr, false);
        if (answer.is_discarded() || !answer.is_object())
            throw errorf("read the answer of the Go front end: not a JSON object: {}", answerLine->substr(0, 200));
        if (auto it = answer.find("error"); it != answer.end() && it->is_object()) {
            std::string step = it->value("step", std::string("gofront"));
            std::string message = fmt::format("{}: {}", step, it->value("message", std::string()));
            if (step == "parse glue" && glue) message += "\n" + *glue;
            throw error(message);
        }
        return answer;
    }

    [[noreturn]] void died() {
        int status = child_.finish();
        std::string err = trimmed(child_.errorOutput());
        if (err.empty()) throw errorf("run the Go front end: {}", statusText(status));
        throw errorf("run the Go front end: {}\n{}", statusText(status), err);
    }

    lineProcess child_;
};

}  // namespace

std::string carriedProgramPath(const std::string& cacheDirectory, const std::string& goVersion,
                               const std::vector<carriedFile>& source, std::string_view name) {
    const std::string prefix = std::string(name) + "/";
    std::string key = sha256Hex(carriedDigestText(source, prefix) + goVersion + "\n").substr(0, 16);
    return (fs::path(cacheDirectory) / name / key / name).string();
}

std::string frontEndPath(const std::string& cacheDirectory, const std::string& goVersion,
                         const std::vector<carriedFile>& source) {
    return carriedProgramPath(cacheDirectory, goVersion, source, "gofront");
}

std::string carriedProgramExecutable(environment& env, const std::string& cacheDirectory, const std::string& goExe,
                                     const std::string& goVersion, const std::vector<carriedFile>& source,
                                     const carriedProgram& program) {
    const std::string name(program.name);
    const std::string prefix = name + "/";
    fs::path executable = carriedProgramPath(cacheDirectory, goVersion, source, name);
    fs::path target = executable.parent_path();
    fs::path root = target.parent_path();
    std::string key = target.filename().string();
    if (pathExists(executable)) return executable.string();

    makeDirectories(root);
    fs::path temp = makeTempDirectory(root, "." + key + "-");
    try {
        writeCarried(source, prefix, temp / "src", [](std::string_view) { return true; });
        *env.err << "ostrel: building " << program.label << " with " << goVersion << "\n";
        env.err->flush();
        processSpec spec;
        spec.program = goExe;
        // Plain compiler flags, so that the standard library comes from the go command's build cache as it
        // is; the link leaves out the symbol table and DWARF, which no one reads (a panic still names its
        // functions and lines), and is faster for it.
        spec.args = {"build", "-ldflags=-s -w", "-o", (temp / name).string(), "."};
        spec.dir = (temp / "src").string();
        spec.env = env.vars;
        // The program is our own for this machine, built by exactly this Go: no toolchain switch, no
        // workspace, no flags or target of the user's modules. Its requirements are those its go.sum pins;
        // the module proxy and its settings stay the environment's.
        spec.env["GOTOOLCHAIN"] = "local";
        spec.env["GOWORK"] = "off";
        spec.env["GOFLAGS"] = "-mod=readonly";
        spec.env.erase("GOOS");
        spec.env.erase("GOARCH");
        spec.nullInput = true;
        spec.out = outputSink::capture();
        spec.err = outputSink::capture();
        processResult r = runProcess(spec);
        if (r.exitCode != 0) {
            std::string why = trimmed(r.err + r.out);
            throw errorf("build {}: {}", program.label, why.empty() ? statusText(r.exitCode) : why);
        }
        fs::remove_all(temp / "src");
        std::error_code ec;
        fs::rename(temp, target, ec);
        // Another process may have finished the same build first: its result is as good as ours.
        if (ec && !pathExists(executable))
            throw errorf("rename {} {}: {}", temp.string(), target.string(), ec.message());
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(temp, ignored);
        throw;
    }
    std::error_code ignored;
    fs::remove_all(temp, ignored);
    return executable.string();
}

std::string frontEndExecutable(environment& env, const std::string& cacheDirectory, const std::string& goExe,
                               const std::string& goVersion, const std::vector<carriedFile>& source) {
    return carriedProgramExecutable(env, cacheDirectory, goExe, goVersion, source, {"gofront", "the Go front end"});
}

std::unique_ptr<frontEnd> frontEnd::start(environment& env, const std::string& moduleDirectory,
                                          const std::string& goRoot) {
    std::string root = goRoot.empty() ? goRootFor(env, moduleDirectory) : goRoot;
    std::string goExe = (fs::path(root) / "bin" / "go").string();
    std::string version = goVersionOf(env, root, goExe);
    std::string executable = frontEndExecutable(env, env.cacheDirectory(), goExe, version, carriedUnder("gofront/"));
    return open(env, moduleDirectory, executable, goExe);
}

std::unique_ptr<frontEnd> frontEnd::open(environment& env, const std::string& moduleDirectory,
                                         const std::string& executable, const std::string& goExe) {
    processSpec spec;
    spec.program = executable;
    spec.args = {"-go", goExe};
    // Answers of go list are kept in the tool's cache, keyed on what decides them besides the files the
    // front end records itself; without a cache or a go to look at, every check asks the go command.
    try {
        std::string key = sha256Hex(goCommandInputs(env, moduleDirectory));
        spec.args.insert(spec.args.end(), {"-listcache", (fs::path(env.cacheDirectory()) / "golist").string(), "-listkey", key});
    } catch (const std::exception&) {
    }
    spec.dir = moduleDirectory;
    spec.env = env.vars;
    return std::make_unique<goFrontEnd>(spec);
}

}  // namespace ostrel::module
