#include "module/doctor.h"


#include <cerrno>
#include <cstdlib>

#include <optional>
#include <ostream>

#include "base/carried.h"
#include "base/constants.h"
#include "base/environment.h"
#include "base/failure.h"
#include "base/files.h"
#include "base/os/files.h"
#include "base/json.h"
#include "base/process.h"
#include "config/settings.h"
#include "module/frontend.h"
#include "module/workspace.h"
#include "service/client.h"
#include "base/os/path_text.h"

namespace ostrel::module {
namespace {

std::string trimmed(std::string_view s) {
    auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    return std::string(s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1));
}

bool isFile(const std::string& path) {
    os::fileInfo st;
    return os::stat(os::pathFromUtf8(path), st) == 0 && st.type == os::fileType::regular;
}

bool isDirectory(const std::string& path) {
    os::fileInfo st;
    return os::stat(os::pathFromUtf8(path), st) == 0 && st.type == os::fileType::directory;
}

// The first line a program writes for these arguments, or empty when it fails.
std::string firstLine(const environment& env, const std::string& program, const std::vector<std::string>& args) {
    processSpec spec;
    spec.program = program;
    spec.args = args;
    spec.env = env.vars;
    spec.nullInput = true;
    spec.out = outputSink::capture();
    spec.err = outputSink::capture();
    try {
        processResult r = runProcess(spec);
        if (r.exitCode != 0) return {};
        return trimmed(r.out.substr(0, r.out.find('\n')));
    } catch (const std::exception&) {
        return {};
    }
}

// The go on PATH as it is, without any toolchain switch: GOTOOLCHAIN=local keeps `go env` from fetching
// anything, and the file-system root keeps a go.mod of the working directory out of it.
struct goFound {
    std::string path, version, root, moduleCache;
};

goFound goOnPath(const environment& env) {
    goFound go;
    go.path = lookPath("go", env.get("PATH"));
    if (go.path.empty()) return go;
    processSpec spec;
    spec.program = go.path;
    spec.args = {"env", "GOVERSION", "GOROOT", "GOMODCACHE"};
    spec.dir = "/";
    spec.env = env.vars;
    spec.env["GOTOOLCHAIN"] = "local";
    spec.nullInput = true;
    spec.out = outputSink::capture();
    spec.err = outputSink::capture();
    try {
        processResult r = runProcess(spec);
        if (r.exitCode != 0) return go;
        std::vector<std::string> lines;
        std::size_t start = 0;
        while (start < r.out.size()) {
            std::size_t end = r.out.find('\n', start);
            if (end == std::string::npos) end = r.out.size();
            lines.push_back(trimmed(std::string_view(r.out).substr(start, end - start)));
            start = end + 1;
        }
        lines.resize(3);
        go.version = lines[0];
        go.root = lines[1];
        go.moduleCache = lines[2];
    } catch (const std::exception&) {
    }
    return go;
}

const char* sourceName(const std::string& from) {
    if (from == "PATH") return "on PATH";
    if (from == "cache") return "downloaded before";
    return nullptr;
}

// A toolchain that would come from its pinned download: installed already, downloadable with a pinned
// digest, or missing. `why` says why the download would be needed.
doctorCheck pinnedCheck(const environment& env, const toolchain& place, const descriptor& d, const std::string& name,
                        const std::string& why, const digestTable& digests) {
    doctorCheck c{name, "", "", "", true};
    std::string exe = place.executable(d);
    if (place.installed(d)) {
        c.status = "ok";
        c.detail = fmt::format("{} {}, downloaded before, {}", d.name, d.version, exe);
        return c;
    }
    try {
        archive a = pinnedArchive(env, d, env.platform, hostProcessor(), digests);
        std::string file = a.url.substr(a.url.rfind('/') + 1);
        if (a.sha256.empty()) {
            c.status = "missing";
            c.detail = fmt::format("{}, and no pinned SHA-256 for {} to download it with", why, file);
            c.fix = wayOut(d);
        } else {
            c.status = "will download";
            c.detail = fmt::format("{}: {} {} from {}, checked against its pinned SHA-256, into {}", why, d.name,
                                   d.version, a.url, place.directory());
        }
    } catch (const error&) {
        c.status = "missing";
        c.detail = fmt::format("{}, and ostrel downloads no {} for {}/{}", why, d.name, env.platform, hostProcessor());
        c.fix = wayOut(d);
    }
    return c;
}

// TinyGo or wasm-opt: its variable, PATH, the copy downloaded before, else the pinned download.
doctorCheck toolCheck(const environment& env, const toolchain& place, const std::string& variable,
                      const descriptor& d, const std::string& name, const std::vector<std::string>& versionArgs,
                      const digestTable& digests) {
    located l;
    try {
        l = place.locate(variable, d);
    } catch (const error& e) {
        return {name, "missing", e.message(), fmt::format("set {} to an installed {}, or unset it", variable, d.command),
                true};
    }
    if (l.path.empty())
        return pinnedCheck(env, place, d, name, fmt::format("no {} on PATH", d.command), digests);
    std::string version = firstLine(env, l.path, versionArgs);
    const char* source = sourceName(l.from);
    std::string where = source ? source : fmt::format("from {}", l.from);
    std::string other = l.from == "PATH" || l.from == "cache"
                            ? std::string()
                            : fmt::format(", or set {} to a working one", variable);
    if (version.empty())
        return {name, "failed", fmt::format("{}, {}, does not run ({} {} fails)", l.path, where, d.command, versionArgs[0]),
                wayOut(d) + other, true};
    // The version line names the release ("tinygo version 0.42.0 ...", "wasm-opt version 133 ...").
    std::string pinned = d.version.rfind("version_", 0) == 0 ? d.version.substr(8) : d.version;
    // The build takes the one found whatever its release, as doctor reports: a warning, which blocks nothing.
    if (version.find(" " + pinned + " ") == std::string::npos && !version.ends_with(" " + pinned))
        return {name, "warning",
                fmt::format("{}, {}, {}, which module build uses, but ostrel is made for {} {}", l.path, where, version,
                            d.name, d.version),
                wayOut(d) + other, true};
    return {name, "ok", fmt::format("{}, {}, {}", l.path, where, version), "", true};
}

// A toolchain the go command switches to: in its module cache already, or fetched on first use.
doctorCheck switchCheck(const goFound& go, const environment& env, const std::string& version,
                        const std::string& how) {
    std::string cached = fmt::format("{}/golang.org/toolchain@v0.0.1-{}.{}-{}", go.moduleCache, version, env.platform,
                                     hostProcessor());
    bool have = !go.moduleCache.empty() && isDirectory(cached);
    return {"Go", have ? "ok" : "will download",
            fmt::format("{} through {}{}", version, how,
                        have ? "" : " (the go command fetches it through its module proxy and checks it)"),
            "", true};
}

// Whether the module commands can keep their files in the cache directory: it is a directory they can
// write, or the nearest directory above it that exists is one (they make the rest).
doctorCheck cacheCheck(const std::string& cache) {
    const std::string fix = "remove or mend it, or set XDG_CACHE_HOME to another absolute directory";
    fs::path p = os::pathFromUtf8(cache);
    while (true) {
        os::fileInfo st;
        if (os::stat(p, st) == 0) {
            if (st.type != os::fileType::directory)
                return {"cache", "failed", fmt::format("{}: {} is not a directory", cache, os::utf8Text(p)), fix, true};
            if (!os::canWriteDirectory(p))
                return {"cache", "failed", fmt::format("{}: {} is not writable", cache, os::utf8Text(p)), fix, true};
            return {"cache", "ok", p == os::pathFromUtf8(cache) ? cache : cache + " (made by the first module command)", "", true};
        }
        // ENOTDIR: a file stands where a directory above it should be; the walk up finds and names it.
        if (errno != ENOENT && errno != ENOTDIR)
            return {"cache", "failed", fmt::format("{}: stat {}: {}", cache, os::utf8Text(p), errnoText(errno)), fix, true};
        if (p == p.parent_path()) return {"cache", "failed", cache + ": no directory above it exists", fix, true};
        p = p.parent_path();
    }
}

// What `go env GOVERSION GOROOT` answers where a module command asks it, without letting the go command
// download or write anything: in the working directory when it holds a module (manifest.json), else in a
// scratch directory shaped as a new module's (go.mod and go.work with the SDK's go line); no module proxy,
// no telemetry and a module cache of the scratch directory's own, so that a toolchain the user's
// GOTOOLCHAIN would fetch shows as the go command's "toolchain not available".
struct goProbe {
    std::vector<std::string> answer;
    std::string failure;
};

goProbe probeGo(const environment& env, const fs::path& scratch) {
    goProbe probe;
    if (scratch.empty()) {
        probe.failure = "no scratch directory to ask the go command in";
        return probe;
    }
    std::string dir = env.cwd;
    try {
        if (dir.empty() || !isFile(os::utf8Text(os::pathFromUtf8(dir) / "manifest.json"))) {
            dir = os::utf8Text(scratch / "module");
            makeDirectories(os::pathFromUtf8(dir));
            std::string line = "go " + sdkGoVersion() + "\n";
            writeFileAtomic(os::pathFromUtf8(dir) / "go.mod", "module probe\n\n" + line);
            writeFileAtomic(os::pathFromUtf8(dir) / "go.work", line + "\nuse .\n");
        }
        processSpec spec;
        spec.program = "go";
        spec.args = {"env", "GOVERSION", "GOROOT"};
        spec.dir = dir;
        spec.env = env.vars;
        spec.env["GOPROXY"] = "off";
        spec.env["GOMODCACHE"] = os::utf8Text(scratch / "modcache");
        spec.nullInput = true;
        spec.out = outputSink::capture();
        spec.err = outputSink::capture();
        processResult r = runProcess(spec);
        if (r.exitCode != 0) {
            probe.failure = trimmed(r.err);
            if (probe.failure.empty()) probe.failure = fmt::format("exit status {}", r.exitCode);
        } else {
            std::size_t start = 0;
            while (start < r.out.size()) {
                std::size_t end = r.out.find('\n', start);
                if (end == std::string::npos) end = r.out.size();
                probe.answer.push_back(trimmed(std::string_view(r.out).substr(start, end - start)));
                start = end + 1;
            }
        }
    } catch (const std::exception& e) {
        probe.failure = asError(e).message();
    }
    return probe;
}

// The environment doctor runs the go command in. doctor changes nothing on disk, and no variable keeps the
// go command from counting its runs in telemetry files below the user's configuration directory: its
// children get the scratch directory as theirs, with GOENV naming the user's own go env file still.
environment quietGo(const environment& env, const fs::path& scratch) {
    environment quiet = env;
    if (scratch.empty()) return quiet;
    if (quiet.get("GOENV").empty()) {
        try {
            quiet.set("GOENV", os::utf8Text(os::pathFromUtf8(env.userConfigDir()) / "go" / "env"));
        } catch (const std::exception&) {
        }
    }
    quiet.set("XDG_CONFIG_HOME", os::utf8Text(scratch / "config"));
    quiet.set("GOTELEMETRY", "off");
    return quiet;
}

// Which Go the module commands would use: the decision of useGo (planGo) over the answer of the go command
// where a module command asks it; version is set to that Go's version when there is one.
doctorCheck goCheck(const environment& env, const toolchain& place, const goFound& go, const goProbe& probe,
                    const digestTable& digests, std::string& version) {
    const descriptor& d = goToolchain();
    goPlan plan = planGo(probe.answer, probe.failure, place.installed(d));
    if (!plan.failure.empty()) return {"Go", "failed", plan.failure, "", true};
    std::string own = env.get("GOTOOLCHAIN").empty() ? std::string("your GOTOOLCHAIN")
                                                     : "your GOTOOLCHAIN=" + env.get("GOTOOLCHAIN");
    switch (plan.how) {
    case goPlan::source::path:
        version = plan.version;
        if (plan.fetched) return switchCheck(go, env, plan.version, own);
        if (plan.version == go.version) return {"Go", "ok", fmt::format("{}, the go on PATH", plan.version), "", true};
        return {"Go", "ok", fmt::format("{} through {}", plan.version, own), "", true};
    case goPlan::source::switched:
        version = plan.version;
        return switchCheck(go, env, plan.version, fmt::format("GOTOOLCHAIN={}, as {}", plan.version, plan.why));
    case goPlan::source::pinned:
        break;
    }
    std::string why = go.path.empty() ? std::string("no go on PATH") : plan.why;
    if (!go.path.empty() && go.version.empty()) why = fmt::format("the go on PATH ({}) does not work", go.path);
    doctorCheck c = pinnedCheck(env, place, d, "Go", why, digests);
    if (c.status != "missing") version = "go" + d.version;
    return c;
}

std::string goOnPathDetail(const goFound& go) {
    if (go.version.empty()) return fmt::format("{}, but go env fails", go.path);
    return fmt::format("{}, {}", go.path, go.version);
}

void settingsChecks(environment& env, const doctorRequest& request, std::vector<doctorCheck>& out) {
    config::settings s;
    try {
        s = config::resolve(env, request.address, request.project, request.environment);
    } catch (const std::exception& e) {
        out.push_back({"settings", "failed", asError(e).message(), "mend or remove the ostrel.json named", false});
        return;
    }
    std::string from = s.configPath.empty() ? std::string("no ostrel.json") : "from " + s.configPath;
    if (s.project.empty())
        out.push_back({"settings",
                       "missing",
                       fmt::format("address {}, environment {}, no project selected ({})", s.address, s.environment, from),
                       "select one with ostrel project use <name or id>", false});
    else
        out.push_back({"settings", "ok",
                       fmt::format("address {}, project {}, environment {} ({})", s.address, s.project, s.environment, from),
                       "", false});
    // The token itself is never shown, only where it comes from.
    if (!s.token.empty())
        out.push_back({"sign-in", "ok",
                       env.get("OSTREL_TOKEN").empty() ? fmt::format("signed in to {}", s.address)
                                                       : std::string("signed in with OSTREL_TOKEN"),
                       "", false});
    else if (!s.keptTokenProblem.empty())
        out.push_back({"sign-in", "failed", s.keptTokenProblem, "run ostrel login", false});
    else
        out.push_back({"sign-in", "missing", fmt::format("not signed in to {}", s.address), "run ostrel login", false});

    if (!request.online) return;
    service::request req{"GET", s.address + "/content/v1/operator", {}, std::nullopt, {}};
    if (!s.token.empty()) req.headers.emplace_back("Authorization", "Bearer " + s.token);
    req.timeout = std::chrono::seconds(10);
    try {
        service::response r = service::send(req);
        std::string status = fmt::format("{} {}", r.status, service::reasonPhrase(r.status));
        // The service answers JSON; a page of some other server (a portal, a proxy's login page) does not.
        bool json = false;
        try {
            json::parse(r.body);
            json = true;
        } catch (const std::exception&) {
        }
        if (r.status >= 200 && r.status < 300 && !json)
            out.push_back({"service", "failed",
                           fmt::format("{} answers ({}), but not as the service: the answer is not JSON", s.address,
                                       status),
                           "check the address (--address, OSTREL_URL or ostrel.json)", false});
        else if (r.status >= 200 && r.status < 300)
            out.push_back({"service", "ok",
                           fmt::format("{} answers{} ({})", s.address, s.token.empty() ? "" : " and accepts the token",
                                       status),
                           "", false});
        else if ((r.status == 401 || r.status == 403) && !s.token.empty())
            out.push_back({"service", "failed", fmt::format("{} answers but refuses the token ({})", s.address, status),
                           "run ostrel login", false});
        else if (r.status == 401 || r.status == 403)
            out.push_back({"service", "ok", fmt::format("{} answers ({})", s.address, status), "", false});
        else
            out.push_back({"service", "failed", fmt::format("{} answers {}", s.address, status),
                           "check the address (--address, OSTREL_URL or ostrel.json)", false});
    } catch (const std::exception& e) {
        out.push_back({"service", "failed", asError(e).message(),
                       "check the network and the address (--address, OSTREL_URL or ostrel.json)", false});
    }
}

}  // namespace

bool doctorReport::ready() const {
    for (const auto& c : checks)
        if (c.blocks && (c.status == "missing" || c.status == "failed")) return false;
    return true;
}

doctorReport diagnose(environment& env, const doctorRequest& request, const digestTable& digests) {
    doctorReport report;
    auto& out = report.checks;
    out.push_back({"ostrel", "ok", fmt::format("version {}, module ABI level {}", cliVersion, ABILevel), "", false});

    std::string cache;
    try {
        cache = cacheDirectory(env);
        out.push_back(cacheCheck(cache));
        if (out.back().status != "ok") cache.clear();
    } catch (const std::exception& e) {
        out.push_back({"cache", "missing", asError(e).message(), "set XDG_CACHE_HOME to an absolute directory, or HOME", true});
    }

    // doctor's scratch directory, removed when it is done; without one the go command is asked as it is.
    std::optional<scratchDirectory> scratch;
    try {
        scratch.emplace(fs::temp_directory_path(), "ostrel-doctor");
    } catch (const std::exception&) {
    }
    const fs::path scratchPath = scratch ? os::pathFromUtf8(scratch->path()) : fs::path();
    environment goEnv = quietGo(env, scratchPath);
    goFound go = goOnPath(goEnv);
    if (go.path.empty())
        out.push_back({"go on PATH", "missing", "no go on PATH", wayOut(goToolchain()), false});
    else
        out.push_back({"go on PATH", go.version.empty() ? "failed" : "ok", goOnPathDetail(go), "", false});

    std::ostream quiet(nullptr);
    toolchain place(env, cache.empty() ? std::string() : os::utf8Text(os::pathFromUtf8(cache) / "toolchain"), quiet, digests);
    std::string goVersion;
    out.push_back(goCheck(env, place, go, probeGo(goEnv, scratchPath), digests, goVersion));
    out.push_back(toolCheck(env, place, "OSTREL_TINYGO", tinygoToolchain(), "TinyGo", {"version"}, digests));
    out.push_back(toolCheck(env, place, "WASMOPT", binaryenToolchain(), "wasm-opt", {"--version"}, digests));

    if (!cache.empty()) {
        std::string sdk = sdkDirectory(os::utf8Text(os::pathFromUtf8(cache) / "sdk"), cliVersion, carriedUnder("sdk/"));
        if (pathExists(os::pathFromUtf8(sdk) / "go.mod"))
            out.push_back({"SDK", "ok", sdk, "", false});
        else
            out.push_back({"SDK", "will unpack", fmt::format("into {} by the first module command", sdk), "", false});
        if (goVersion.empty()) {
            out.push_back({"front end", "missing", "it is built with the Go above, which is missing", "", false});
        } else {
            std::string front = frontEndPath(cache, goVersion, carriedUnder("gofront/"));
            auto prebuilt = carriedPrebuilt("gofront");
            bool carried = prebuilt && prebuilt->goVersion == goVersion;
            if (isFile(front))
                out.push_back({"front end", "ok", fmt::format("{} with {}, {}", carried ? "carried, built" : "built",
                                                              goVersion, front), "", false});
            else if (carried)
                out.push_back({"front end", "will write",
                               fmt::format("the one carried, built with {}, by the first module command into {}",
                                           goVersion, os::utf8Text(os::pathFromUtf8(front).parent_path())),
                               "", false});
            else
                out.push_back({"front end", "will build",
                               fmt::format("with {} by the first module command, into {}", goVersion,
                                           os::utf8Text(os::pathFromUtf8(front).parent_path())),
                               "", false});
        }
    }
    settingsChecks(env, request, out);
    return report;
}

cli::result doctorResult(const doctorReport& report) {
    std::string text;
    json::value checks = json::value::array();
    std::vector<std::string> blocking;
    for (const auto& c : report.checks) {
        text += fmt::format("{:<13} {}: {}", c.status, c.name, c.detail);
        if (!c.fix.empty()) text += ". Fix: " + c.fix;
        text += "\n";
        if (c.blocks && (c.status == "missing" || c.status == "failed")) blocking.push_back(c.name);
        json::value v = json::value::object();
        v.set("name", json::value::string(c.name));
        v.set("status", json::value::string(c.status));
        v.set("detail", json::value::string(c.detail));
        if (!c.fix.empty()) v.set("fix", json::value::string(c.fix));
        checks.push(std::move(v));
    }
    bool ready = report.ready();
    if (ready) {
        text += "ready: module test and module build can run";
    } else {
        std::string names;
        bool testBlocked = false;
        for (const auto& n : blocking) {
            names += (names.empty() ? "" : ", ") + n;
            // TinyGo and wasm-opt only stop the default build; Go and the cache stop every module command.
            if (n != "TinyGo" && n != "wasm-opt") testBlocked = true;
        }
        text += fmt::format("not ready: {} cannot run without {}",
                            testBlocked ? "module test and module build" : "the default module build", names);
    }
    json::value v = json::value::object();
    v.set("ready", json::value::boolean(ready));
    v.set("checks", std::move(checks));
    cli::result r{text, std::move(v)};
    r.exitCode = ready ? 0 : 1;
    return r;
}

cli::result doctorCommand(cli::invocation& inv) {
    doctorRequest request{inv.opts.address, inv.opts.project, inv.opts.environment, inv.opts.online};
    return doctorResult(diagnose(inv.env, request));
}

}  // namespace ostrel::module
