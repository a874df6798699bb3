#include "module/commands.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>

#include "base/carried.h"
#include "base/constants.h"
#include "base/failure.h"
#include "base/files.h"
#include "base/os/files.h"
#include "base/process.h"
#include "contract/manifest.h"
#include "module/build_output.h"
#include "module/doctor.h"
#include "module/frontend.h"
#include "module/generate.h"
#include "module/prebuild.h"
#include "module/module_files.h"
#include "module/module_lock.h"
#include "module/publish.h"
#include "module/require.h"
#include "module/toolchain.h"
#include "module/watch.h"
#include "module/wasm_runner.h"
#include "module/workspace.h"
#include "base/os/path_text.h"

namespace fs = std::filesystem;

namespace ostrel::module {

namespace {


// What the outcome of a run depends on besides the module's files: this build of the tool, the Go that
// builds and checks the module, and what steers the go command. Empty when the tool's own file or the go
// command cannot be looked at: a run is then never taken from the cache.
std::string outcomeEnvironment(const environment& env, const std::string& directory, const std::string& goRoot) {
    os::fileInfo st;
    if (env.executable.empty() || os::stat(os::pathFromUtf8(env.executable), st) != 0) return {};
    std::string out = "tool " + std::string(cliVersion) + " " + env.executable + " " + std::to_string(st.size) +
                      " " + std::to_string(st.modified / 1000000000) + "." + std::to_string(st.modified % 1000000000) +
                      "\n";
    out += "goroot " + goRoot + "\n";
    try {
        if (auto version = readFileIfExists(os::pathFromUtf8(goRoot) / "VERSION")) out += "version " + *version + "\n";
        out += goCommandInputs(env, directory);
    } catch (const std::exception&) {
        return {};
    }
    return out;
}

// Where the outcome of a run in the prepared module directory is kept; nullopt when it cannot be.
std::optional<pipeline::outcomeCache> outcomeCacheFor(environment& env, const std::string& directory,
                                                      const preparedModule& workspace) {
    try {
        std::string environmentText = outcomeEnvironment(env, directory, workspace.goRoot);
        if (!environmentText.empty())
            return pipeline::outcomeCache{os::utf8Text(os::pathFromUtf8(cacheDirectory(env)) / "generate"), environmentText,
                                          workspace.sdk};
    } catch (const std::exception&) {
        // No cache directory: every run analyses.
    }
    return std::nullopt;
}

// Generates the glue of a prepared module directory; the outcome of an unchanged module comes from the
// cache.
pipeline::generatedModule generateWith(pipeline::lazyFrontEnd& front, environment& env, const std::string& directory,
                                       const preparedModule& workspace, bool allowBreaking, pipeline::wanted want,
                                       const std::string& given = {}) {
    // The directory as the command line gave it, for messages ("no Go files in .").
    return pipeline::generate(front, given.empty() ? directory : given, allowBreaking,
                              outcomeCacheFor(env, directory, workspace), env.cwd, want);
}

pipeline::lazyFrontEnd frontEndFor(environment& env, const std::string& directory, const preparedModule& workspace) {
    std::string goRoot = workspace.goRoot;
    return pipeline::lazyFrontEnd(
        [&env, directory, goRoot] { return frontEnd::start(env, directory, goRoot); });
}

void generateIn(environment& env, const std::string& directory, const preparedModule& workspace,
                bool allowBreaking, const std::string& given = {}) {
    auto front = frontEndFor(env, directory, workspace);
    generateWith(front, env, directory, workspace, allowBreaking, pipeline::wanted::files, given);
}

std::string directoryArgument(const cli::invocation& inv) {
    return inv.args.empty() || inv.args[0].empty() ? "." : inv.args[0];
}

// Whether generate would change anything, writing nothing into the module: "stale" (exit 1) names every
// file it would change, with the diffs in the message in text mode and as "files" of the error in JSON mode.
void checkGenerated(cli::invocation& inv, const std::string& directory, const preparedModule& workspace,
                    const std::string& given) {
    auto front = frontEndFor(inv.env, directory, workspace);
    // A directory of the run's own in the cache.
    scratchDirectory scratch(os::pathFromUtf8(cacheDirectory(inv.env)), "check");
    auto stale = pipeline::check(front, given, inv.opts.allowBreaking, scratch.path(),
                                 outcomeCacheFor(inv.env, directory, workspace), inv.env.cwd);
    if (stale.empty()) return;
    std::string names, diffs;
    json::value files = json::value::array();
    for (const auto& f : stale) {
        names += (names.empty() ? "" : ", ") + f.name;
        diffs += f.diff;
        json::value file = json::value::object();
        file.set("name", json::value::string(f.name));
        file.set("diff", json::value::string(f.diff));
        files.push(std::move(file));
    }
    std::string message = "not as ostrel module generate would write them: " + names;
    if (!inv.opts.json && !diffs.empty()) message += "\n" + diffs.substr(0, diffs.size() - 1);
    json::value details = json::value::object();
    details.set("files", std::move(files));
    throw error(message, failure{1, "stale", {}, {}, std::move(details)});
}

cli::result generateCommand(cli::invocation& inv) {
    std::string given = directoryArgument(inv);
    std::string directory = moduleDirectory(given, inv.env);
    auto workspace = prepareModule(inv.env, directory);
    if (inv.opts.check) {
        checkGenerated(inv, directory, workspace, given);
    } else {
        moduleLock lock(inv.env, directory);
        generateIn(inv.env, directory, workspace, inv.opts.allowBreaking, given);
    }
    return moduleResult(given, inv.env);
}

bool validModuleName(const std::string& name) {
    if (name.empty() || name[0] < 'a' || name[0] > 'z') return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

// Why a well-formed name still gives no Go module that builds and tests (it becomes the module path of
// go.mod); empty when it does.
std::string_view unusableModuleName(std::string_view name) {
    // "go" is no valid module path, "std" and "cmd" are the go command's package patterns, a package
    // "main" cannot be imported by its tests, "type" is the compiler's own prefix, and the packages of
    // required modules cannot be imported below "vendor".
    static const std::set<std::string_view> reserved = {"cmd", "go", "main", "std", "type", "vendor"};
    if (reserved.contains(name)) return "Go reserves that name";
    return {};
}

// Refuses a name that is a directory of the standard library of the Go at goRoot: a module of that path
// makes the go command find the package in two places ("ambiguous import"). The directory counts, not what
// go list std shows: packages behind a build constraint or an experiment (arena) clash all the same, and
// each Go release adds its own.
void refuseStandardName(const std::string& goRoot, const std::string& name) {
    const fs::path src = os::pathFromUtf8(goRoot) / "src";
    std::error_code ec;
    if (!fs::is_directory(src, ec))
        throw errorf("read the standard library of {}: {} is not a directory", goRoot, os::utf8Text(src));
    if (fs::is_directory(src / os::pathFromUtf8(name), ec))
        throw usageError("a module cannot be named {}: Go's standard library has a directory of that name", quote(name));
}

cli::result newCommand(cli::invocation& inv) {
    if (inv.args.size() != 1) throw usageError("ostrel module new takes the name of one module");
    // A module made in an existing directory is written into it: no other command writes there meanwhile.
    std::optional<moduleLock> lock;
    if (std::error_code ec; !inv.args[0].empty() && fs::is_directory(os::pathFromUtf8(absoluteDirectory(inv.args[0], inv.env)), ec))
        lock.emplace(inv.env, absoluteDirectory(inv.args[0], inv.env));
    return newModule(inv.env, inv.args[0]);
}

cli::result buildCommand(cli::invocation& inv) {
    std::string given = directoryArgument(inv);
    std::string directory = moduleDirectory(given, inv.env);
    auto workspace = prepareModule(inv.env, directory);
    buildModule(inv.env, directory, workspace, inv.opts.allowBreaking, inv.opts.compiler);
    return moduleResult(given, inv.env);
}

cli::result testCommand(cli::invocation& inv) {
    if (inv.opts.wasSet("time-limit") && inv.opts.timeLimit.empty())
        throw usageError("--time-limit \"\": want a duration such as 30s or 2m, or 0 for no limit");
    auto wasm = takeWasmFlags(inv.goTestArgs, inv.args, inv.opts.compiler, inv.opts.timeLimit, inv.goTestVerbatim);
    if (inv.opts.watch && wasm.wasm) throw usageError("module test takes --watch or --wasm, not both");
    // The runner reads the limit from the variable; a bad one fails here, before anything is built.
    if (std::string limit = wasm.wasm ? wasmTimeLimit(wasm.timeLimit, inv.env) : ""; !limit.empty())
        inv.env.set("OSTREL_WASM_TIME_LIMIT", limit);
    std::string directory = moduleDirectory(directoryArgument(inv), inv.env);
    auto workspace = prepareModule(inv.env, directory);
    if (asksGoTestHelp(inv.goTestArgs)) {
        // go test prints its own usage and exits 2 before it builds anything; so does this command, with
        // nothing generated and nothing of its own added.
        processResult r = runProcess(goTestCommand(inv.env, directory, inv.goTestArgs, inv.opts.json));
        cli::result help;
        help.exitCode = r.exitCode;
        return help;
    }
    if (inv.opts.watch)
        watchTests(inv.env, directory, workspace, inv.goTestArgs, inv.opts.json);
    else
        testModule(inv.env, directory, workspace, inv.goTestArgs, inv.opts.json, wasm.wasm ? wasm.compiler : "");
    return {};
}

cli::result publishCommand(cli::invocation& inv) {
    config::settings s = config::resolve(inv.env, inv.opts.address, inv.opts.project, inv.opts.environment);
    publishOptions options{inv.opts.allowBreaking, inv.opts.compiler, inv.opts.shared, inv.opts.release};
    // Where the module would go is settled before anything is prepared or built.
    uploadPath(s, options);
    std::string directory = moduleDirectory(directoryArgument(inv), inv.env);
    auto workspace = prepareModule(inv.env, directory);
    return publish(inv.env, directory, workspace, options, s);
}

cli::result requireCommand(cli::invocation& inv) {
    if (inv.args.empty() || inv.args.size() > 2) throw requireUsage();
    const std::string& first = inv.args[0];
    const std::string target = inv.args.size() > 1 && !inv.args[1].empty() ? inv.args[1] : ".";
    std::string dependency = absoluteDirectory(first.empty() ? "." : first, inv.env);
    std::error_code ec;
    if (fs::is_directory(os::pathFromUtf8(dependency), ec)) {
        // The module that takes the copy must be there before the dependency is prepared.
        moduleDirectory(target, inv.env);
        moduleDirectory(first.empty() ? "." : first, inv.env);
        auto workspace = prepareModule(inv.env, dependency);
        require(inv.env, first.empty() ? "." : first, workspace, target);
        return moduleResult(first.empty() ? "." : first, inv.env);
    }
    config::settings s = config::resolve(inv.env, inv.opts.address, inv.opts.project, inv.opts.environment);
    return requireByName(inv.env, first, target, s);
}

cli::result installCommand(cli::invocation& inv) { return installModule(inv.args.at(0), *inv.settings); }

}  // namespace

// Named as the manifest's reader names it, without the separator that ends it ("mod/" and, on Windows,
// "mod\" are "mod"): one directory, one name, one lock.
std::string absoluteDirectory(const std::string& directory, const environment& env) {
    return contract::absoluteDirectory(directory, env.cwd.empty() ? os::utf8Text(fs::current_path()) : env.cwd);
}

std::string existingDirectory(const std::string& given, const environment& env) {
    std::string directory = absoluteDirectory(given, env);
    std::error_code ec;
    fs::file_status st = fs::status(os::pathFromUtf8(directory), ec);
    if (!fs::exists(st)) {
        if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
            throw errorf("stat {}: {}", directory, ec.message());
        throw classify(errorf("the module directory {} does not exist", directory), 6, "invalid_module");
    }
    if (!fs::is_directory(st))
        throw classify(errorf("{} is not a directory", directory), 6, "invalid_module");
    return directory;
}

std::string moduleDirectory(const std::string& given, const environment& env) {
    std::string directory = existingDirectory(given, env);
    std::error_code ec;
    if (!fs::exists(fs::status(os::pathFromUtf8(directory) / "manifest.json", ec)))
        throw classify(contract::missingManifest(given, env.cwd), 6, "invalid_module");
    return directory;
}

pipeline::preparedModule prepareIn(environment& env, const std::string& directory, const preparedModule& workspace) {
    auto front = frontEndFor(env, directory, workspace);
    return pipeline::prepare(front, directory);
}

pipeline::generatedModule buildModule(environment& env, const std::string& dir, const preparedModule& workspace,
                                      bool allowBreaking, const std::string& compiler, pipeline::wanted want) {
    const std::string directory = absoluteDirectory(dir, env);
    const std::string name = os::utf8Text(os::pathFromUtf8(directory).filename());
    const std::string wasm = name + ".wasm";
    if (compiler != "tinygo" && compiler != "go")
        throw usageError("unknown compiler {}, want tinygo or go", quote(compiler));

    moduleLock lock(env, directory);
    auto front = frontEndFor(env, directory, workspace);
    // The compiler changes none of the inputs: what generate gave stands for the built module.
    pipeline::generatedModule generated = generateWith(front, env, directory, workspace, allowBreaking,
                                                       want == pipeline::wanted::everything ? want
                                                                                            : pipeline::wanted::manifestFile);

    const std::string output = wasm;
    confinedDirectory moduleDir(os::pathFromUtf8(directory));

    processSpec spec;
    if (compiler == "tinygo") {
        try {
            spec = tinygoCommand(env, directory, output);
        } catch (const std::exception& e) {
            throw classify(asError(e), 7, "build_failed");
        }
    } else {
        spec.program = "go";
        spec.args = {"build", "-buildmode=c-shared", "-o", output, "."};
        spec.env = env.vars;
        spec.env["GOOS"] = "wasip1";
        spec.env["GOARCH"] = "wasm";
    }
    spec.dir = directory;
    spec.out = env.err ? outputSink::forwardTo(*env.err) : outputSink::inherit();
    spec.err = spec.out;

    // What an earlier build left goes first: an external compiler that succeeds without writing its output
    // must not leave the old module beside the new manifest, to be published as this build. The go command
    // keeps a regular file it wrote itself: it checks that file's build ID and skips the link when the file
    // is up to date, and it never exits 0 without its output; the manifest beside it stays too (the old
    // pair, should the build fail; replaced only where it differs). That build ID sits at the head of the
    // file, so a copy torn by a kill passes the go command's check: the file is kept only when it is the one
    // the last good build left (lastBuildLeft). A link standing there always goes (its target untouched), so
    // that the compiler makes a file of its own.
    const fs::path wasmPath = os::pathFromUtf8(directory) / os::pathFromUtf8(output);
    std::vector<fs::path> stale;
    if (std::error_code ec; compiler != "go" || !fs::is_regular_file(fs::symlink_status(wasmPath, ec)) ||
                            !lastBuildLeft(env, directory, os::utf8Text(wasmPath)))
        stale = {wasmPath, os::pathFromUtf8(directory) / os::pathFromUtf8(name + ".manifest.json")};
    for (const fs::path& path : stale) {
        std::error_code ec;
        fs::remove(path, ec);
        if (ec) throw classify(errorf("remove {}: {}", os::utf8Text(path), ec.message()), 7, "build_failed");
    }

    if (env.err) env.err->flush();
    processResult r;
    try {
        r = runProcess(spec);
    } catch (const std::exception& e) {
        throw classify(errorf("{} build: {}", compiler, e.what()), 7, "build_failed");
    }
    if (r.signaled) throw classify(errorf("{} build: signal: {}", compiler, r.exitCode - 128), 7, "build_failed");
    if (r.exitCode != 0)
        throw classify(errorf("{} build: exit status {}", compiler, r.exitCode), 7, "build_failed");

    // The compiler's output, found without following links, and the manifest: both end as the tool's
    // generated files do.
    moduleFiles files;
    auto mode = moduleDir.regularMode(wasm);
    if (!mode) throw classify(errorf("{} build: exited 0 but wrote no {}", compiler, output), 7, "build_failed");
    // A regular file of mode 0644 already ends as the generated files do: it is not even read.
    if (*mode != 0644) {
        auto built = moduleDir.readRegular(wasm);
        if (!built) throw classify(errorf("{} build: exited 0 but wrote no {}", compiler, output), 7, "build_failed");
        files[wasm] = std::move(built->data);
    }
    files[name + ".manifest.json"] = generated.manifestFile();
    writeModuleFiles(directory, files);
    if (compiler == "go" && (!stale.empty() || files.contains(wasm)))
        rememberBuild(env, directory, os::utf8Text(wasmPath), files.contains(wasm) ? &*files[wasm] : nullptr);
    return generated;
}

void testModule(environment& env, const std::string& directory, const preparedModule& workspace,
                const std::vector<std::string>& arguments, bool json, const std::string& wasmCompiler) {
    std::map<std::string, std::string> wasm;
    if (wasmCompiler.empty())
        generateForTests(env, directory, workspace);
    else
        wasm = prepareWasmTest(env, directory, workspace, wasmCompiler);
    processSpec spec = goTestCommand(env, directory, arguments, json);
    for (auto& [name, value] : wasm) spec.env[name] = value;
    if (env.out) env.out->flush();
    if (env.err) env.err->flush();
    processResult r;
    try {
        r = runProcess(spec);
    } catch (const std::exception& e) {
        throw classify(errorf("go test: {}", e.what()), 1, "tests_failed");
    }
    checkGoTest(r);
}

void generateForTests(environment& env, const std::string& directory, const preparedModule& workspace) {
    // A test run never accepts a break of the released contract: that takes an explicit generate. The lock
    // is held while generating only: the tests themselves write nothing into the module.
    moduleLock lock(env, directory);
    generateIn(env, directory, workspace, false);
}

void checkPackageFiles(const std::string& directory) {
    // The directories that ./... reaches: not those named with a leading dot or underscore, testdata or
    // vendor, not another module's and not through a link; of their files, those that the go command opens.
    std::error_code ec;
    fs::recursive_directory_iterator it(os::pathFromUtf8(directory), ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        std::string name = os::utf8Text(entry.path().filename());
        std::error_code kind;
        if (entry.is_symlink(kind) && entry.is_directory(kind)) continue;
        if (entry.is_directory(kind)) {
            if (name.starts_with(".") || name.starts_with("_") || name == "testdata" || name == "vendor" ||
                fs::exists(fs::symlink_status(entry.path() / "go.mod", kind)))
                it.disable_recursion_pending();
            continue;
        }
        if (!name.ends_with(".go") || name.starts_with(".") || name.starts_with("_")) continue;
        // go test opens every one of them with a blocking open: a named pipe would hold it for ever.
        try {
            checkRegularFile(entry.path());
        } catch (const std::exception& e) {
            throw classify(asError(e), 6, "invalid_module");
        }
    }
}

bool asksGoTestHelp(const std::vector<std::string>& arguments) {
    for (const auto& a : arguments) {
        if (a == "-args" || a == "--args") break;
        if (a == "-h" || a == "--h" || a == "-help" || a == "--help") return true;
    }
    return false;
}

processSpec goTestCommand(environment& env, const std::string& directory, const std::vector<std::string>& arguments,
                          bool json) {
    processSpec spec;
    spec.program = "go";
    spec.args = {"test"};
    if (json) spec.args.push_back("-json");
    // The packages come before -args: after it everything is the test binary's, and go test would test the
    // current directory's package alone.
    auto binaryArguments = std::find_if(arguments.begin(), arguments.end(),
                                        [](const std::string& a) { return a == "-args" || a == "--args"; });
    spec.args.insert(spec.args.end(), arguments.begin(), binaryArguments);
    spec.args.push_back("./...");
    spec.args.insert(spec.args.end(), binaryArguments, arguments.end());
    checkPackageFiles(directory);
    spec.dir = directory;
    spec.env = env.vars;
    if (env.executable.empty()) throw errorf("go test: the path of this executable is not known");
    // The module's tests start this same tool as their test host.
    spec.env["OSTREL"] = env.executable;
    // A native run calls the module in the test process, whatever an earlier --wasm run left in a shell;
    // a --wasm run names its build afterwards.
    spec.env.erase("OSTREL_WASM");
    spec.out = env.out ? outputSink::forwardTo(*env.out) : outputSink::inherit();
    spec.err = env.err ? outputSink::forwardTo(*env.err) : outputSink::inherit();
    return spec;
}

void checkGoTest(const processResult& r) {
    if (r.signaled) throw classify(errorf("go test: signal: {}", r.exitCode - 128), 1, "tests_failed");
    if (r.exitCode != 0) throw classify(errorf("go test: exit status {}", r.exitCode), 1, "tests_failed");
}

void writeTemplate(const std::string& directory, const std::string& name) {
    const std::string goVersion = sdkGoVersion();
    std::string sdkVersion = "v0.0.0";
    if (cliVersion != "dev") {
        std::string_view version = cliVersion;
        if (!version.empty() && version[0] == 'v') version.remove_prefix(1);
        sdkVersion = "v" + std::string(version);
    }
    const std::string_view prefix = "template/";
    std::vector<carriedFile> templates;
    for (const auto& file : carriedUnder(prefix))
        if (file.path.ends_with(".tmpl")) templates.push_back(file);
    if (templates.empty()) throw errorf("read the module template: no templates are carried");

    // Fill every template before anything is written, so that a template that cannot be filled leaves
    // nothing behind.
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& file : templates) {
        std::string target(file.path.substr(prefix.size(), file.path.size() - prefix.size() - 5));
        if (target == "gitignore") target = ".gitignore";
        std::string text(file.data);
        for (auto [placeholder, value] : {std::pair<std::string_view, std::string_view>{"{{.Module}}", name},
                                          {"{{.GoVersion}}", goVersion},
                                          {"{{.SDKVersion}}", sdkVersion}}) {
            for (std::size_t at = text.find(placeholder); at != std::string::npos;
                 at = text.find(placeholder, at + value.size()))
                text.replace(at, placeholder.size(), value);
        }
        if (auto at = text.find("{{"); at != std::string::npos) {
            auto end = text.find("}}", at);
            throw errorf("template {}: unknown placeholder {}", target,
                         text.substr(at, end == std::string::npos ? 2 : end + 2 - at));
        }
        files.emplace_back(std::move(target), std::move(text));
    }

    makeDirectories(os::pathFromUtf8(directory));
    std::vector<fs::path> written;
    try {
        for (const auto& [target, text] : files) {
            fs::path path = os::pathFromUtf8(directory) / os::pathFromUtf8(target);
            writeFileAtomic(path, text, fs::perms(0644));
            written.push_back(path);
        }
    } catch (...) {
        std::error_code ec;
        for (const auto& path : written) fs::remove(path, ec);
        throw;
    }
}

namespace {

// The directories from `directory` upwards that do not exist yet, the deepest first.
std::vector<fs::path> missingDirectories(fs::path directory) {
    std::vector<fs::path> missing;
    std::error_code ec;
    while (!directory.empty() && !fs::exists(fs::symlink_status(directory, ec))) {
        missing.push_back(directory);
        if (directory == directory.parent_path()) break;
        directory = directory.parent_path();
    }
    return missing;
}

// In a staging directory whose module is whole and is being moved into an existing directory entry by entry:
// a run killed meanwhile is finished by the next one.
constexpr std::string_view placingMark = ".ostrel-placing";

error notEmpty(const std::string& directory) {
    return classify(errorf("{} is not empty", directory), 5, "directory_not_empty");
}

// Renames `from` to `to` only where nothing stands at `to`; 0 or the errno (EEXIST when something does).
int moveNoReplace(const fs::path& from, const fs::path& to) { return os::placeNew(from, to); }

// Moves the entries of a staging directory into the existing directory, keeping that directory itself (a
// shell standing in it still does). Nothing is ever moved over an entry: one standing there (another
// `module new` of the same directory got there first) is the not-empty failure, and the entries moved
// already go again.
void placeEntries(const fs::path& staging, const fs::path& directory) {
    std::vector<fs::path> moved;
    try {
        for (const auto& entry : listDirectory(staging)) {
            const fs::path name = entry.path().filename();
            if (name == os::pathFromUtf8(placingMark)) continue;
            int e = moveNoReplace(staging / name, directory / name);
            if (e == EEXIST || e == ENOTEMPTY) throw notEmpty(os::utf8Text(directory));
            if (e != 0) throw errorf("rename {} {}: {}", os::utf8Text(staging / name), os::utf8Text(directory / name), errnoText(e));
            moved.push_back(directory / name);
        }
    } catch (...) {
        std::error_code ec;
        for (const auto& path : moved) fs::remove_all(path, ec);
        throw;
    }
    syncDirectory(directory);
}

// Finishes or clears what killed runs of `module new` of this directory left (staging directories beside it
// or inside it, held by no live process): a whole module that was being moved in is moved in the rest of
// the way; anything else is removed. True when a module was put in place.
bool recoverInterrupted(const fs::path& target, const std::string& name, bool exists) {
    bool placed = false;
    for (const fs::path& dir : {target.parent_path(), target}) {
        if (dir == target && !exists) continue;
        for (const auto& leftover : claimLeftovers(dir, true)) {
            const bool marked = pathExists(leftover.path() / os::pathFromUtf8(placingMark));
            if (temporaryOf(os::utf8Text(leftover.path().filename())) != name) {
                // Another directory's: removed unless it holds a whole module, which only a run of module
                // new of that directory may finish.
                if (!marked) {
                    std::error_code ec;
                    fs::remove_all(leftover.path(), ec);
                }
                continue;
            }
            if (exists && marked) {
                placeEntries(leftover.path(), target);
                placed = true;
            }
            std::error_code ec;
            fs::remove_all(leftover.path(), ec);
        }
    }
    return placed;
}

// Where a module is made before it is moved into place: beside the directory, so that the directory stays
// empty until the module is whole; inside an existing one only when its parent cannot take it (another
// file system, no permission).
std::unique_ptr<stagingDirectory> stagingFor(const fs::path& target, const std::string& name, bool exists) {
    os::fileInfo parent, self;
    bool beside = !exists || (os::stat(target.parent_path(), parent) == 0 && os::stat(target, self) == 0 &&
                              parent.device == self.device);
    if (beside) {
        try {
            return std::make_unique<stagingDirectory>(target.parent_path(), name);
        } catch (const error&) {
            if (!exists) throw;
        }
    }
    return std::make_unique<stagingDirectory>(target, name);
}

// The module's manifest; a failure is an invalid module.
contract::source readModuleSource(const std::string& directory, const environment& env) {
    try {
        return contract::readManifest(directory, env.cwd);
    } catch (const std::exception& e) {
        throw classify(asError(e), 6, "invalid_module");
    }
}

cli::result createdResult(const contract::source& src, const std::string& directory) {
    json::value v = json::value::object();
    v.set("module", json::value::string(src.module));
    v.set("version", json::value::string(src.version));
    v.set("directory", json::value::string(directory));
    return cli::result{fmt::format("created the module {} {} in {}; ostrel module test and ostrel module build run in it",
                                   src.module, src.version, directory),
                       std::move(v)};
}

}  // namespace

cli::result newModule(environment& env, const std::string& argument) {
    // An empty argument names no directory; it does not stand for the working directory.
    std::string directory = argument.empty() ? std::string() : absoluteDirectory(argument, env);
    std::string name = os::utf8Text(os::pathFromUtf8(directory).filename());
    if (!validModuleName(name))
        throw usageError("a module is named with lowercase letters and digits, starting with a letter: {}",
                         quote(name));
    if (auto why = unusableModuleName(name); !why.empty())
        throw usageError("a module cannot be named {}: {}", quote(name), why);

    std::error_code ec;
    fs::directory_iterator probe(os::pathFromUtf8(directory), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) throw errorf("read {}: {}", directory, ec.message());
    const bool exists = !ec;
    const fs::path target = os::pathFromUtf8(directory);
    // A run that was killed is finished (its module was whole) or cleared, so that no rerun is stuck.
    if (recoverInterrupted(target, name, exists)) return createdResult(readModuleSource(directory, env), directory);
    if (exists && fs::directory_iterator(os::pathFromUtf8(directory), ec) != fs::directory_iterator()) throw notEmpty(directory);

    // The module is made whole in a staging directory and moved into place only when it generated: a
    // failure leaves nothing behind, not even the parents made for it.
    const std::vector<fs::path> madeParents = exists ? std::vector<fs::path>{} : missingDirectories(target.parent_path());
    std::unique_ptr<stagingDirectory> stagingLock;
    fs::path staging;
    preparedModule workspace;
    pipeline::preparedModule prepared;
    contract::source src;
    moduleFiles analysed;  // every file of the staging directory, when all are regular
    try {
        makeDirectories(target.parent_path());
        stagingLock = stagingFor(target, name, exists);
        staging = stagingLock->path();
        writeTemplate(os::utf8Text(staging), name);
        {
            workspace = prepareModule(env, os::utf8Text(staging));
            refuseStandardName(workspace.goRoot, name);
            // The module's first test will compile the SDK, the testing package and the standard library
            // under them and vet them all; the front end's listing needs part of that at once. One go
            // command that compiles and vets all of it keeps both processors busy where the listing
            // alone and then the test's rest, one after the other, leave one idle.
            prebuildForTests(env, workspace);
            auto front = frontEndFor(env, os::utf8Text(staging), workspace);
            // The staging directory's outcome would never be asked for again: it is kept for the module's
            // own directory once the files are there.
            prepared = pipeline::generate(front, os::utf8Text(staging), false, std::nullopt).take();
        }
        src = readModuleSource(os::utf8Text(staging), env);
        for (const auto& item : listDirectory(staging)) {
            if (!item.is_regular_file(ec) || item.is_symlink(ec)) {
                analysed.clear();
                break;
            }
            analysed[os::utf8Text(item.path().filename())] = readFile(item.path());
        }
        syncDirectory(staging);
        if (!exists) {
            // A directory that appeared meanwhile with anything in it (another module new) is not replaced.
            if (int e = os::rename(staging, target)) {
                if (e == ENOTEMPTY || e == EEXIST) throw notEmpty(directory);
                throw errorf("rename {} {}: {}", os::utf8Text(staging), directory, errnoText(e));
            }
            syncDirectory(target.parent_path());
        } else {
            writeFileAtomic(staging / os::pathFromUtf8(placingMark), "");
            placeEntries(staging, target);
            fs::remove_all(staging, ec);
        }
    } catch (...) {
        if (!staging.empty()) fs::remove_all(staging, ec);
        for (const auto& parent : madeParents) fs::remove(parent, ec);
        throw;
    }

    // The module's first test or build then starts from that outcome: no analysis of files just analysed.
    try {
        if (auto cache = outcomeCacheFor(env, directory, workspace); cache && !analysed.empty())
            pipeline::keepOutcome(*cache, directory, prepared, analysed);
    } catch (const std::exception&) {
        // The cache is an aid: the module stands without it.
    }
    return createdResult(src, directory);
}

cli::result moduleResult(const std::string& directory, const environment& env) {
    contract::source src = readModuleSource(directory, env);
    json::value v = json::value::map();
    v.set("module", json::value::string(src.module));
    v.set("version", json::value::string(src.version));
    return cli::result{"", std::move(v)};
}

cli::result moduleCommand(cli::invocation& inv) {
    if (inv.command == "module generate") return generateCommand(inv);
    if (inv.command == "module test") return testCommand(inv);
    if (inv.command == "module new") return newCommand(inv);
    if (inv.command == "module build") return buildCommand(inv);
    if (inv.command == "module publish") return publishCommand(inv);
    if (inv.command == "module require") return requireCommand(inv);
    if (inv.command == "module install") return installCommand(inv);
    throw errorf("ostrel {} is not built yet", inv.command);
}

void addCommands(cli::commandTable& table) {
    for (const char* name : {"module generate", "module test", "module new", "module build", "module publish",
                             "module require", "module install"})
        table.set(name, moduleCommand);
    table.set("doctor", doctorCommand);
}

}  // namespace ostrel::module
