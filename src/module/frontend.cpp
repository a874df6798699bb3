#include "module/frontend.h"

#include <algorithm>
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>
#include <ostream>

#include "base/digest.h"
#include "base/environment.h"
#include "base/failure.h"
#include "base/kept.h"
#include "base/os/system.h"
#include "base/files.h"
#include "base/process.h"
#include "module/facts_json.h"
#include "module/workspace.h"
#include "base/os/path_text.h"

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
    if (auto text = readFileIfExists(os::pathFromUtf8(goRoot) / "VERSION")) {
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

// Formatted sources kept between commands: gofmt's answer for a source depends on nothing but the source and
// the front end that formats it (its carried source and the Go that built it, both in its executable's path
// in the cache), so an entry is named by the SHA-256 of both. A module's generated files come out the same
// from one run to the next unless what they declare changed, and formatting them is most of the work
// left after the type check of a large module. An entry is the SHA-256 of the text, a newline and the text:
// a damaged one is a miss and is replaced. The oldest entries go when there are more than keptFormats.
class formatCache {
public:
    formatCache(std::string directory, std::string formatter)
        : directory_(std::move(directory)), formatter_(std::move(formatter)) {}

    std::optional<std::string> find(const std::string& source) {
        if (directory_.empty()) return std::nullopt;
        try {
            auto kept = readFileIfExists(entry(source));
            if (!kept || kept->size() < 65 || (*kept)[64] != '\n') return std::nullopt;
            std::string text = kept->substr(65);
            if (sha256Hex(text) != std::string_view(*kept).substr(0, 64)) return std::nullopt;
            return text;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    // Keeping is best effort: a cache that cannot be written only costs the next run a format.
    void keep(const std::string& source, const std::string& formatted) {
        if (directory_.empty()) return;
        try {
            fs::create_directories(os::pathFromUtf8(directory_));
            writeFileAtomic(entry(source), sha256Hex(formatted) + "\n" + formatted);
            prune();
        } catch (const std::exception&) {
        }
    }

private:
    static constexpr std::size_t keptFormats = 64;

    fs::path entry(const std::string& source) const {
        sha256 h;
        h.update(formatter_);
        h.update("\n");
        h.update(source);
        return os::pathFromUtf8(directory_) / os::pathFromUtf8(h.hex());
    }

    void prune() {
        std::vector<std::pair<fs::file_time_type, fs::path>> entries;
        for (const auto& e : listDirectory(os::pathFromUtf8(directory_))) {
            std::error_code ec;
            auto when = e.last_write_time(ec);
            if (!ec) entries.emplace_back(when, e.path());
        }
        if (entries.size() <= keptFormats) return;
        std::sort(entries.begin(), entries.end());
        for (std::size_t i = 0; i + keptFormats < entries.size(); i++) {
            std::error_code ec;
            fs::remove(entries[i].second, ec);
        }
    }

    std::string directory_;
    std::string formatter_;
};

std::string formatDirectory(const std::string& cacheDirectory) {
    return cacheDirectory.empty() ? std::string() : os::utf8Text(os::pathFromUtf8(cacheDirectory) / "formatted");
}

// Thrown by ask() when a prebuilt front end cannot read the export data of the selected Go and a front end
// built here can be asked instead.
struct retryFromSource {};

class goFrontEnd : public frontEnd {
public:
    goFrontEnd(const processSpec& spec, std::function<processSpec()> fromSource, std::string formatDirectory)
        : child_(std::make_unique<lineProcess>(spec)),
          fromSource_(std::move(fromSource)),
          formats_(std::move(formatDirectory), spec.program) {}

    std::vector<fileSyntax> parse(const std::vector<std::string>& files) override {
        lastParse_ = json{{"op", "parse"}, {"files", files}};
        if (!commentPrefix().empty()) (*lastParse_)["commentPrefix"] = commentPrefix();
        json answer = ask(*lastParse_);
        return fileSyntaxFromJSON(answer.value("files", json::array()));
    }

    packageFacts check(const std::string& glue, const std::string& sdkPackage) override {
        json request = {{"op", "check"}, {"glue", glue}, {"sdk", sdkPackage}};
        if (!overlay().empty()) request["overlay"] = overlay();
        if (walked()) request["walk"] = *walked();
        json answer;
        try {
            answer = ask(request, &glue);
        } catch (const retryFromSource&) {
            // The same questions again, once, to a front end built with the selected Go itself.
            child_ = std::make_unique<lineProcess>(fromSource_());
            fromSource_ = nullptr;
            if (lastParse_) ask(*lastParse_);
            answer = ask(request, &glue);
        }
        return packageFactsFromJSON(answer.value("package", json::object()));
    }

    std::string format(const std::string& source) override {
        if (auto kept = formats_.find(source)) return *kept;
        json answer = ask({{"op", "format"}, {"source", source}});
        std::string formatted = answer.value("source", std::string());
        formats_.keep(source, formatted);
        return formatted;
    }

private:
    // One question and its answer. A failure the front end reports becomes "<step>: <message>" (the glue
    // follows a glue that does not parse); a front end that stops answering is reported with its standard
    // error.
    json ask(const json& request, const std::string* glue = nullptr) {
        std::string line = request.dump(-1, ' ', false, json::error_handler_t::replace);
        if (!child_->writeLine(line)) died();
        auto answerLine = child_->readLine();
        if (!answerLine) died();
        json answer = json::parse(*answerLine, nullptr, false);
        if (answer.is_discarded() || !answer.is_object())
            throw errorf("read the answer of the Go front end: not a JSON object: {}", answerLine->substr(0, 200));
        if (auto it = answer.find("error"); it != answer.end() && it->is_object()) {
            std::string step = it->value("step", std::string("gofront"));
            if (step == "read export data" && fromSource_) throw retryFromSource{};
            std::string message = fmt::format("{}: {}", step, it->value("message", std::string()));
            if (step == "parse glue" && glue) message += "\n" + *glue;
            throw error(message);
        }
        return answer;
    }

    [[noreturn]] void died() {
        int status = child_->finish();
        std::string err = trimmed(child_->errorOutput());
        // Killed from outside (a signal, the kernel's out-of-memory killer): says nothing of the module, so
        // it is a plain failure, not an invalid module.
        if (status > 128)
            throw classify(errorf("the Go front end was killed by signal {}{}{}", status - 128, err.empty() ? "" : "\n", err),
                           1, "failed");
        if (err.empty()) throw errorf("run the Go front end: {}", statusText(status));
        throw errorf("run the Go front end: {}\n{}", statusText(status), err);
    }

    std::unique_ptr<lineProcess> child_;
    std::function<processSpec()> fromSource_;  // set while the running front end is a prebuilt one
    std::optional<json> lastParse_;
    formatCache formats_;
};

processSpec frontEndSpec(environment& env, const std::string& moduleDirectory, const std::string& executable,
                         const std::string& goExe) {
    processSpec spec;
    spec.program = executable;
    spec.args = {"-go", goExe};
    // Answers of go list are kept in the tool's cache, keyed on what decides them besides the files the
    // front end records itself; without a cache or a go to look at, every check asks the go command.
    try {
        std::string key = sha256Hex(goCommandInputs(env, moduleDirectory));
        spec.args.insert(spec.args.end(), {"-listcache", os::utf8Text(os::pathFromUtf8(env.cacheDirectory()) / "golist"), "-listkey", key});
    } catch (const std::exception&) {
    }
    spec.dir = moduleDirectory;
    spec.env = env.vars;
    return spec;
}

// Whether source is the program's carried source itself, the one its prebuilt build was made from.
bool isCarriedSource(const std::vector<carriedFile>& source, std::string_view name) {
    auto carried = carriedUnder(std::string(name) + "/");
    if (carried.size() != source.size()) return false;
    for (std::size_t i = 0; i < source.size(); i++)
        if (carried[i].path != source[i].path || carried[i].data != source[i].data) return false;
    return true;
}

}  // namespace

std::optional<prebuiltProgram> carriedPrebuilt(std::string_view name) {
    const std::string path = "prebuilt/" + std::string(name);
    auto bytes = readCarried(path);
    auto version = readCarried(path + ".version");
    if (!bytes || bytes->empty() || !version || trimmed(std::string(*version)).empty()) return std::nullopt;
    return prebuiltProgram{trimmed(std::string(*version)), *bytes};
}

std::string carriedProgramPath(const std::string& cacheDirectory, const std::string& goVersion,
                               const std::vector<carriedFile>& source, std::string_view name, bool prebuilt) {
    const std::string prefix = std::string(name) + "/";
    // A prebuilt program and one built here from the same source are kept apart: only the latter is asked
    // for again when the former cannot read what this machine's Go wrote.
    std::string key = sha256Hex(carriedDigestText(source, prefix) + goVersion + "\n" + (prebuilt ? "prebuilt\n" : ""))
                          .substr(0, 16);
    // "gofront.exe" on Windows, where a program is found by its suffix.
    return os::utf8Text(os::pathFromUtf8(cacheDirectory) / os::pathFromUtf8(name) / os::pathFromUtf8(key) /
                        os::pathFromUtf8(std::string(name) + std::string(os::thisSystem().executableSuffix)));
}

std::string frontEndPath(const std::string& cacheDirectory, const std::string& goVersion,
                         const std::vector<carriedFile>& source) {
    auto prebuilt = isCarriedSource(source, "gofront") ? carriedPrebuilt("gofront") : std::nullopt;
    return carriedProgramPath(cacheDirectory, goVersion, source, "gofront", prebuilt && prebuilt->goVersion == goVersion);
}

namespace {

// Moves a damaged entry out of the way (another process may be replacing it too) and removes it. A
// failure names the directory and how to remove it by hand.
void discardEntry(const fs::path& target, const carriedProgram& program) {
    std::error_code ec;
    // Named as a temporary, so that a run killed before the removal leaves a leftover the next one clears.
    fs::path aside = target.parent_path() / os::pathFromUtf8(temporaryName(os::utf8Text(target.filename())));
    fs::rename(target, aside, ec);
    if (ec && pathExists(target))
        throw errorf("{} kept in {} is damaged and cannot be removed ({}); remove that directory", program.label,
                     os::utf8Text(target), ec.message());
    fs::remove_all(aside, ec);
}

// Puts a complete temporary directory in place of target (synced first). Another process may have put a
// whole entry there first: its result is as good as ours.
void installEntry(const fs::path& temp, const fs::path& target, const fs::path& executable) {
    syncDirectory(temp);
    std::error_code ec;
    fs::rename(temp, target, ec);
    if (ec && !keptWhole(executable))
        throw errorf("rename {} {}: {}", os::utf8Text(temp), os::utf8Text(target), ec.message());
    syncDirectory(target.parent_path());
}

}  // namespace

std::string carriedProgramExecutable(environment& env, const std::string& cacheDirectory, const std::string& goExe,
                                     const std::string& goVersion, const std::vector<carriedFile>& source,
                                     const carriedProgram& program) {
    std::optional<prebuiltProgram> prebuilt;
    if (isCarriedSource(source, program.name)) prebuilt = carriedPrebuilt(program.name);
    return carriedProgramExecutable(env, cacheDirectory, goExe, goVersion, source, program, prebuilt);
}

std::string carriedProgramExecutable(environment& env, const std::string& cacheDirectory, const std::string& goExe,
                                     const std::string& goVersion, const std::vector<carriedFile>& source,
                                     const carriedProgram& program, const std::optional<prebuiltProgram>& prebuilt) {
    const std::string name(program.name);
    const std::string prefix = name + "/";
    // A prebuilt program is used only with the Go release that built it: the front end's type checker
    // reads export data that only the same release writes.
    const bool usePrebuilt = prebuilt && prebuilt->goVersion == goVersion;
    fs::path executable = os::pathFromUtf8(carriedProgramPath(cacheDirectory, goVersion, source, name, usePrebuilt));
    fs::path target = executable.parent_path();
    fs::path root = target.parent_path();
    std::string key = os::utf8Text(target.filename());
    // A kept prebuilt program must also be the one this executable carries (another build of the tool may
    // carry another): their sizes tell.
    std::error_code sizeError;
    if (keptWhole(executable) &&
        (!usePrebuilt || fs::file_size(executable, sizeError) == prebuilt->bytes.size()))
        return os::utf8Text(executable);
    if (pathExists(target)) discardEntry(target, program);

    makeDirectories(root);
    // Staging directories of runs that were killed go first; a live run's is locked.
    removeLeftovers(root, true, [&](std::string_view of) { return of == key; });
    stagingDirectory staging(root, key);
    const fs::path temp = staging.path();
    try {
        if (usePrebuilt) {
            writeFileAtomic(temp / executable.filename(), prebuilt->bytes, fs::perms(0755));
        } else {
            writeCarried(source, prefix, os::utf8Text(temp / "src"), [](std::string_view) { return true; });
            *env.err << "ostrel: building " << program.label << " with " << goVersion << "\n";
            env.err->flush();
            processSpec spec;
            spec.program = goExe;
            // Plain compiler flags (no -trimpath, unlike the tool's own build of the prebuilt programs), so
            // that the standard library comes from the go command's build cache as the user's builds left
            // it; the link leaves out the symbol table and DWARF, which no one reads (a panic still names
            // its functions and lines), and is faster for it.
            spec.args = {"build", "-ldflags=-s -w", "-o", os::utf8Text(temp / executable.filename()), "."};
            spec.dir = os::utf8Text(temp / "src");
            spec.env = env.vars;
            // The program is our own for this machine, built by exactly this Go: no toolchain switch, no
            // workspace, no flags or target of the user's modules. Its requirements are those its go.sum
            // pins; the module proxy and its settings stay the environment's.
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
        }
        recordWhole(temp / executable.filename());
        installEntry(temp, target, executable);
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(temp, ignored);
        throw;
    }
    std::error_code ignored;
    fs::remove_all(temp, ignored);
    return os::utf8Text(executable);
}

std::string frontEndExecutable(environment& env, const std::string& cacheDirectory, const std::string& goExe,
                               const std::string& goVersion, const std::vector<carriedFile>& source) {
    return carriedProgramExecutable(env, cacheDirectory, goExe, goVersion, source, frontEndProgram);
}

std::unique_ptr<frontEnd> frontEnd::start(environment& env, const std::string& moduleDirectory,
                                          const std::string& goRoot) {
    return start(env, moduleDirectory, goRoot, carriedUnder("gofront/"), carriedPrebuilt("gofront"));
}

std::unique_ptr<frontEnd> frontEnd::start(environment& env, const std::string& moduleDirectory,
                                          const std::string& goRoot, const std::vector<carriedFile>& source,
                                          const std::optional<prebuiltProgram>& prebuilt) {
    std::string root = goRoot.empty() ? goRootFor(env, moduleDirectory) : goRoot;
    std::string goExe = os::utf8Text(os::pathFromUtf8(root) / "bin" / "go");
    std::string version = goVersionOf(env, root, goExe);
    std::string cache = env.cacheDirectory();
    std::string executable = carriedProgramExecutable(env, cache, goExe, version, source, frontEndProgram, prebuilt);
    std::function<processSpec()> fromSource;
    if (prebuilt && prebuilt->goVersion == version)
        fromSource = [&env, moduleDirectory, goExe, version, cache, source] {
            std::string built =
                carriedProgramExecutable(env, cache, goExe, version, source, frontEndProgram, std::nullopt);
            return frontEndSpec(env, moduleDirectory, built, goExe);
        };
    return std::make_unique<goFrontEnd>(frontEndSpec(env, moduleDirectory, executable, goExe), std::move(fromSource),
                                        formatDirectory(cache));
}

std::unique_ptr<frontEnd> frontEnd::open(environment& env, const std::string& moduleDirectory,
                                         const std::string& executable, const std::string& goExe) {
    std::string cache;
    try {
        cache = env.cacheDirectory();
    } catch (const std::exception&) {
    }
    return std::make_unique<goFrontEnd>(frontEndSpec(env, moduleDirectory, executable, goExe), nullptr,
                                        formatDirectory(cache));
}

}  // namespace ostrel::module
