#include "module/workspace.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <ostream>

#include "base/constants.h"
#include "base/digest.h"
#include "base/environment.h"
#include "base/failure.h"
#include "base/files.h"
#include "base/os/files.h"
#include "base/json.h"
#include "base/process.h"
#include "module/module_files.h"
#include "module/toolchain.h"
#include "base/os/path_text.h"

namespace ostrel::module {
namespace {

std::string trimSpace(std::string_view s) {
    auto first = s.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string_view::npos) return {};
    return std::string(s.substr(first, s.find_last_not_of(" \t\r\n\v\f") - first + 1));
}

std::vector<std::string> lines(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        out.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Runs `go env <names...>` in the directory and gives its output lines.
std::vector<std::string> runGoEnv(environment& env, const std::string& directory, const std::vector<std::string>& names) {
    processSpec spec;
    spec.program = "go";
    spec.args = {"env"};
    spec.args.insert(spec.args.end(), names.begin(), names.end());
    spec.dir = directory;
    spec.env = env.vars;
    spec.nullInput = true;
    spec.out = outputSink::capture();
    spec.err = outputSink::capture();
    processResult r = runProcess(spec);
    if (r.exitCode != 0) {
        std::string why = trimSpace(r.err);
        throw error(why.empty() ? fmt::format("exit status {}", r.exitCode) : why);
    }
    std::vector<std::string> out = lines(r.out);
    for (auto& l : out) l = trimSpace(l);
    return out;
}

// The answers of `go env` are kept per directory and question in <cache>/goenv, with a digest of
// everything that decides them (goCommandInputs); an answer is used again only while that digest holds and
// a Go root it names is still there. Only successful answers are kept, and only when nothing changed while
// the go command ran. Entries are sealed with a digest of their text: a damaged one (a changed byte, cut
// short, not an entry, something else in its place) is asked again and written anew. The cache only saves
// time: any failure of it runs the go command.
std::vector<std::string> goEnv(environment& env, const std::string& directory, const std::vector<std::string>& names) {
    std::string question = directory;
    for (const auto& n : names) question += "\n" + n;
    fs::path entry;
    std::string key;
    auto inputs = [&] { return sha256Hex(question + "\n" + goCommandInputs(env, directory)); };
    try {
        entry = os::pathFromUtf8(env.cacheDirectory()) / "goenv" / os::pathFromUtf8(sha256Hex(question).substr(0, 32) + ".json");
        key = inputs();
    } catch (const std::exception&) {
        key.clear();
    }
    bool damaged = false;
    try {
        auto stored = key.empty() ? std::nullopt : readFileIfExists(entry);
        if (stored) damaged = true;
        if (auto text = stored ? unsealText(*stored) : std::nullopt) {
            damaged = false;
            json::value v = json::parse(*text);
            json::objectReader r(v, "entry", false);
            std::string stored;
            std::vector<std::string> answer;
            r.read("inputs", stored);
            const json::value* out = r.take("lines");
            bool valid = stored == key && out && out->isArray();
            if (valid)
                for (const auto& l : out->items()) {
                    if (!l.isString()) valid = false;
                    else answer.push_back(l.text());
                }
            for (std::size_t i = 0; valid && i < names.size(); i++)
                if (names[i] == "GOROOT" && (i >= answer.size() || !pathExists(os::pathFromUtf8(answer[i]) / "bin" / "go")))
                    valid = false;
            if (valid && answer.size() >= names.size()) return answer;
        }
    } catch (const std::exception&) {
        // Unreadable (a directory in its place) or not an entry of this form.
        damaged = !key.empty();
    }

    std::vector<std::string> out = runGoEnv(env, directory, names);
    if (!key.empty()) {
        try {
            if (inputs() == key) {
                json::value v = json::value::object();
                v.set("inputs", json::value::string(key));
                json::value items = json::value::array();
                for (const auto& l : out) items.push(json::value::string(l));
                v.set("lines", std::move(items));
                makeDirectories(entry.parent_path());
                std::error_code ec;
                if (damaged) fs::remove_all(entry, ec);
                writeFileAtomic(entry, sealText(json::encode(v)), fs::perms(0644));
            }
        } catch (const std::exception&) {
        }
    }
    return out;
}

// Variables that decide what the go command answers besides those named GO... and CGO_...: where it
// finds its settings, caches and tools.
constexpr std::string_view goReadsAlso[] = {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "PATH", "CC", "CXX", "AR",
                                            "FC", "PKG_CONFIG", "GCCGO", "TMPDIR"};

// The minor version of "go1.<minor>..." or -1.
int goMinor(std::string_view version) {
    if (version.rfind("go1.", 0) != 0) return -1;
    std::size_t i = 4;
    int minor = 0;
    if (i >= version.size() || version[i] < '0' || version[i] > '9') return -1;
    while (i < version.size() && version[i] >= '0' && version[i] <= '9' && minor < 1000)
        minor = minor * 10 + (version[i++] - '0');
    return minor;
}


}  // namespace

bool suitableGoVersion(std::string_view version) {
    int minor = goMinor(version);
    return minor >= goMinor("go" + sdkGoVersion()) && minor <= 27;
}

std::string unsuitableGoText(std::string_view version) {
    int minor = goMinor(version);
    if (minor >= 0 && minor < goMinor("go" + sdkGoVersion()))
        return fmt::format("the go on PATH is {}, older than the SDK's go {}", version, sdkGoVersion());
    return fmt::format("the go on PATH is {}, not {}", version, suitableGoText());
}

std::string suitableGoText() {
    int oldest = goMinor("go" + sdkGoVersion());
    return oldest >= 27 ? std::string("Go 1.27") : fmt::format("Go 1.{} to 1.27", oldest);
}

std::string sdkDirectory(const std::string& root, std::string_view version, const std::vector<carriedFile>& files) {
    std::string name(version);
    if (version == "dev") name = "dev-" + sha256Hex(carriedDigestText(files, "sdk/")).substr(0, 12);
    return os::utf8Text(os::pathFromUtf8(root) / os::pathFromUtf8(name));
}

std::string cacheDirectory(const environment& env) { return env.cacheDirectory(); }

std::string goCommandInputs(const environment& env, const std::string& directory) {
    std::string out;
    auto file = [&](std::string_view tag, const fs::path& path) {
        auto text = readFileIfExists(path);
        out += fmt::format("{} {} {}\n", tag, os::utf8Text(path), text ? std::to_string(text->size()) : "absent");
        if (text) out += *text + "\n";
    };
    for (const auto& [name, value] : env.vars)
        if (name.starts_with("GO") || name.starts_with("CGO_") ||
            std::find(std::begin(goReadsAlso), std::end(goReadsAlso), name) != std::end(goReadsAlso))
            out += fmt::format("var {}={}\n", name, value);

    std::string go = lookPath("go", env.get("PATH"));
    out += "go " + go;
    if (!go.empty()) {
        std::error_code ec;
        fs::path real = fs::canonical(os::pathFromUtf8(go), ec);
        os::fileInfo st;
        if (ec) throw errorf("stat {}: {}", go, ec.message());
        if (int e = os::stat(real, st)) throw errorf("stat {}: {}", go, errnoText(e));
        out += fmt::format(" {} {} {}.{} {}", os::utf8Text(real), st.size, st.modified / 1000000000,
                           st.modified % 1000000000, st.inode);
    }
    out += "\n";

    std::string goEnvFile = env.get("GOENV");
    if (goEnvFile.empty()) {
        try {
            goEnvFile = os::utf8Text(os::pathFromUtf8(env.userConfigDir()) / "go" / "env");
        } catch (const std::exception&) {
        }
    }
    if (!goEnvFile.empty() && goEnvFile != "off") file("goenv", os::pathFromUtf8(goEnvFile));
    std::string work = env.get("GOWORK");
    if (!work.empty() && work != "off" && work != "auto") file("gowork", os::pathFromUtf8(directory) / os::pathFromUtf8(work));
    // The go command looks for go.work and go.mod from the directory upwards.
    for (fs::path d = os::pathFromUtf8(directory).lexically_normal();; d = d.parent_path()) {
        file("work", d / "go.work");
        file("mod", d / "go.mod");
        if (d == d.parent_path() || d.empty()) break;
    }
    return out;
}

preparedModule prepareModule(environment& env, const std::string& directory) {
    std::string cache = cacheDirectory(env);
    preparedModule prepared;
    prepared.sdk = unpackSDK(os::utf8Text(os::pathFromUtf8(cache) / "sdk"), cliVersion);
    wireSDK(directory, prepared.sdk);
    prepared.goRoot = useGo(env, directory, cache);
    return prepared;
}

std::string carriedDigestText(const std::vector<carriedFile>& files, std::string_view prefix) {
    std::string text;
    for (const auto& f : files) {
        if (f.path.substr(0, prefix.size()) != prefix) continue;
        text += fmt::format("{} {}\n", f.path.substr(prefix.size()), f.data.size());
        text += f.data;
    }
    return text;
}

void writeCarried(const std::vector<carriedFile>& files, std::string_view prefix, const std::string& destination,
                  const std::function<bool(std::string_view)>& keep) {
    for (const auto& f : files) {
        if (f.path.substr(0, prefix.size()) != prefix) continue;
        std::string_view rel = f.path.substr(prefix.size());
        if (!keep(rel)) continue;
        fs::path target = os::pathFromUtf8(destination) / os::pathFromUtf8(std::string(rel));
        makeDirectories(target.parent_path());
        writeFileAtomic(target, f.data, fs::perms(0644));
    }
}

std::string unpackSDK(const std::string& root, std::string_view version) {
    return unpackSDK(root, version, carriedUnder("sdk/"));
}

namespace {

bool sdkFile(std::string_view rel) { return !endsWith(rel, "_test.go"); }

// Whether the SDK directory holds exactly the carried files, byte for byte: a copy missing a file, with a
// torn or changed one, or with a file of its own (the go command would compile it into the package) is
// damaged. The SDK is small; reading it costs less than a millisecond.
bool sdkIsWhole(const fs::path& target, const std::vector<carriedFile>& files) {
    try {
        std::vector<std::string> expected;
        for (const auto& f : files) {
            if (!f.path.starts_with("sdk/")) continue;
            std::string rel(f.path.substr(4));
            if (!sdkFile(rel)) continue;
            auto text = readFileIfExists(target / os::pathFromUtf8(rel));
            if (!text || *text != f.data) return false;
            expected.push_back(rel);
        }
        std::vector<std::string> found = walkFiles(target);
        std::sort(expected.begin(), expected.end());
        std::sort(found.begin(), found.end());
        return found == expected;
    } catch (const std::exception&) {
        return false;
    }
}

// Puts the directory `from` in place of a damaged `to` in one step where the system can (the damaged copy
// then stands at `from`, for the caller to remove), else by moving the damaged one aside first.
bool replaceDirectory(const fs::path& from, const fs::path& to) {
    if (os::exchange(from, to) == 0) return true;
    fs::path aside = to.parent_path() / os::pathFromUtf8(temporaryName(os::utf8Text(to.filename())));
    std::error_code ec;
    fs::rename(to, aside, ec);
    if (ec) return false;
    fs::rename(from, to, ec);
    std::error_code ignored;
    fs::remove_all(aside, ignored);
    return !ec;
}

}  // namespace

std::string unpackSDK(const std::string& root, std::string_view version, const std::vector<carriedFile>& files) {
    const fs::path rootPath = os::pathFromUtf8(root);
    fs::path target = os::pathFromUtf8(sdkDirectory(root, version, files));
    std::string name = os::utf8Text(target.filename());
    if (sdkIsWhole(target, files)) return os::utf8Text(target);
    makeDirectories(rootPath);
    // Staging directories of unpacks that were killed go first.
    removeLeftovers(rootPath, true, [&](std::string_view of) { return of == name; });
    stagingDirectory staging(rootPath, name);
    const fs::path tempPath = staging.path();
    const std::string temp = os::utf8Text(tempPath);
    try {
        writeCarried(files, "sdk/", temp, sdkFile);
    } catch (const error& e) {
        std::error_code ignored;
        fs::remove_all(tempPath, ignored);
        throw e.wrap("unpack the SDK");
    }
    std::error_code ec;
    fs::rename(tempPath, target, ec);
    // Another process may have unpacked the same version meanwhile; else what stands there is damaged (a
    // copy missing a file, a torn one) and the new copy takes its place.
    if (ec && !sdkIsWhole(target, files) && !replaceDirectory(tempPath, target)) {
        std::error_code ignored;
        fs::remove_all(tempPath, ignored);
        throw errorf("rename {} {}: {}", temp, os::utf8Text(target), errnoText(ec.value()));
    }
    std::error_code ignored;
    fs::remove_all(tempPath, ignored);
    syncDirectory(rootPath);
    return os::utf8Text(target);
}

void wireSDK(const std::string& directory, const std::string& sdk) {
    auto goMod = readFileIfExists(os::pathFromUtf8(directory) / "go.mod");
    if (!goMod) return;
    std::string prefix = std::string(sdkModulePath) + " ";
    for (const auto& raw : lines(*goMod)) {
        std::string line = trimSpace(raw);
        if (line.rfind("replace ", 0) == 0) line = line.substr(8);
        if (line.rfind(prefix, 0) == 0 && line.find("=>") != std::string::npos) return;
    }
    std::string text = fmt::format("go {}\n\nuse (\n\t.\n\t{}\n)\n", sdkGoVersion(), quote(sdk));
    writeModuleFiles(directory, {{"go.work", text}});
}

std::string sdkGoVersion() {
    auto goMod = readCarried("sdk/go.mod");
    if (!goMod) throw error("read the go.mod of the SDK: not carried");
    for (const auto& raw : lines(*goMod)) {
        std::string line = trimSpace(raw);
        if (line.rfind("go ", 0) == 0) return line.substr(3);
    }
    throw error("the go.mod of the SDK has no go line");
}

bool suitableGo(environment& env, const std::string& directory) {
    try {
        auto out = goEnv(env, directory, {"GOVERSION"});
        return !out.empty() && suitableGoVersion(out[0]);
    } catch (const error&) {
        return false;
    }
}

std::string useGo(environment& env, const std::string& directory, const std::string& cache) {
    std::ostream discard(nullptr);
    toolchain place(env, os::utf8Text(os::pathFromUtf8(cache) / "toolchain"), env.err ? *env.err : discard);
    return useGo(env, directory, place);
}

goPlan planGo(const std::vector<std::string>& answer, const std::string& failure, bool pinnedInstalled) {
    goPlan plan;
    if (!answer.empty() && suitableGoVersion(answer[0])) {
        plan.how = goPlan::source::path;
        plan.version = answer[0];
        plan.root = answer.size() > 1 ? answer[1] : std::string();
        if (plan.root.empty()) plan.failure = "go env GOROOT: the go command names no Go root";
        return plan;
    }
    // The go command refuses the user's GOTOOLCHAIN itself: no other Go would mend that.
    if (failure.find("GOTOOLCHAIN") != std::string::npos && failure.find("invalid") != std::string::npos) {
        plan.failure = fmt::format("go env GOVERSION: {}; unset GOTOOLCHAIN, or set it to local, auto, path or a Go "
                                   "release such as {}",
                                   failure, switchedGo());
        return plan;
    }
    // The toolchain the user's GOTOOLCHAIN has the go command fetch: "toolchain not available" from a probe
    // that does not let it download, or the download's own failure (a release that does not exist, no
    // module proxy) from one that does.
    static const std::string download = "go: download ";
    if (auto at = failure.find(download); at != std::string::npos) {
        std::string version = failure.substr(at + download.size());
        version = version.substr(0, version.find_first_of(" :"));
        if (suitableGoVersion(version)) {
            plan.how = goPlan::source::path;
            plan.version = version;
            plan.fetched = true;
            return plan;
        }
        // The go on PATH can switch (it tried), only not to a release that fits.
        plan.why = failure.find("toolchain not available") != std::string::npos
                       ? fmt::format("your GOTOOLCHAIN asks for {}, not {}", version, suitableGoText())
                       : fmt::format("your GOTOOLCHAIN asks for {}, which the go command cannot download", version);
        plan.how = pinnedInstalled ? goPlan::source::pinned : goPlan::source::switched;
        plan.version = switchedGo();
        return plan;
    }
    // GOTOOLCHAIN=path: the go on PATH would switch to the release the module's go line needs, and may not.
    static const std::string cannotFind = "go: cannot find \"";
    if (auto at = failure.find(cannotFind); at != std::string::npos && failure.find("\" in PATH") != std::string::npos) {
        std::string version = failure.substr(at + cannotFind.size());
        version = version.substr(0, version.find('"'));
        plan.why = fmt::format("your GOTOOLCHAIN=path keeps the go command from switching to {}, which the module's "
                               "go line needs, and no go on PATH is {}",
                               version, version);
        plan.how = goPlan::source::pinned;
        plan.version = switchedGo();
        return plan;
    }
    std::string onPath = answer.empty() ? std::string() : answer[0];
    // Say why another Go is used at all: the user may well have a Go, only not one that fits.
    plan.why = onPath.empty() ? std::string("no working go on PATH") : unsuitableGoText(onPath);
    // A go that can switch fetches the pinned release through its module proxy, unless that release is in
    // the tool's cache already: then it is used as it is, and nothing needs the network.
    if (canSwitchGo(onPath) && !pinnedInstalled) {
        plan.how = goPlan::source::switched;
        plan.version = switchedGo();
        return plan;
    }
    plan.how = goPlan::source::pinned;
    plan.version = switchedGo();
    return plan;
}

std::string useGo(environment& env, const std::string& directory, const toolchain& place) {
    // One go command answers both questions: whether the Go on the search path is suitable and where its
    // root is. A go that is missing or fails is as unsuitable as an old one.
    std::vector<std::string> out;
    std::string failure;
    try {
        out = goEnv(env, directory, {"GOVERSION", "GOROOT"});
    } catch (const error& e) {
        failure = e.message();
    }
    goPlan plan = planGo(out, failure, place.installed(goToolchain()));
    if (!plan.failure.empty()) throw failureError(7, "build_failed", plan.failure);
    switch (plan.how) {
    case goPlan::source::path:
        // The user's GOTOOLCHAIN names a suitable release the go command could not fetch.
        if (plan.fetched)
            throw failureError(7, "build_failed",
                               fmt::format("go env GOVERSION: {}; let the go command reach its module proxy (GOPROXY), "
                                           "or unset GOTOOLCHAIN",
                                           failure));
        return plan.root;
    case goPlan::source::switched:
        return switchGo(env, directory, plan.why);
    case goPlan::source::pinned:
        break;
    }
    std::string go;
    try {
        go = place.path(goToolchain());
    } catch (const std::exception& e) {
        throw classify(asError(e).wrap(plan.why), 7, "build_failed");
    }
    fs::path bin = os::pathFromUtf8(go).parent_path();
    env.set("GOROOT", os::utf8Text(bin.parent_path()));
    // An empty element of PATH would stand for the working directory, so none is added to an empty PATH.
    std::string path = env.get("PATH");
    std::string separator = env.platform == "windows" ? ";" : ":";
    env.set("PATH", path.empty() ? os::utf8Text(bin) : os::utf8Text(bin) + separator + path);
    return goRootFor(env, directory);
}

bool canSwitchGo(std::string_view version) { return goMinor(version) >= 21; }

std::string switchedGo() { return "go" + goToolchain().version; }

std::string switchGo(environment& env, const std::string& directory, const std::string& why) {
    // The go command fetches the toolchain GOTOOLCHAIN names through the module proxy and checks it against
    // the checksum database. Every go the tool starts gets it through env, so all of them run that Go.
    std::string wanted = switchedGo();
    auto before = env.vars.find("GOTOOLCHAIN") == env.vars.end() ? std::nullopt
                                                                 : std::optional<std::string>(env.vars["GOTOOLCHAIN"]);
    env.set("GOTOOLCHAIN", wanted);
    auto fail = [&](const std::string& cause) {
        if (before)
            env.set("GOTOOLCHAIN", *before);
        else
            env.unset("GOTOOLCHAIN");
        return failureError(7, "build_failed",
                            fmt::format("{}: GOTOOLCHAIN={} go env GOVERSION: {}; let the go command reach its "
                                        "module proxy (GOPROXY), or put {} on PATH",
                                        why, wanted, cause, suitableGoText()));
    };
    std::vector<std::string> out;
    try {
        out = goEnv(env, directory, {"GOVERSION", "GOROOT"});
    } catch (const error& e) {
        throw fail(e.message());
    }
    if (out.empty() || out[0] != wanted) throw fail(fmt::format("the go command runs {}", out.empty() ? "" : out[0]));
    if (out.size() < 2 || out[1].empty()) throw fail("the go command names no Go root");
    return out[1];
}

std::string goRootFor(environment& env, const std::string& directory) {
    try {
        auto out = goEnv(env, directory, {"GOROOT"});
        if (out.empty() || out[0].empty()) throw error("the go command names no Go root");
        return out[0];
    } catch (const error& e) {
        throw classify(e.wrap("go env GOROOT"), 7, "build_failed");
    }
}

}  // namespace ostrel::module
