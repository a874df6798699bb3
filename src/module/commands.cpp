#include "module/commands.h"

#include <sys/stat.h>

#include <filesystem>

#include "base/constants.h"
#include "base/failure.h"
#include "base/files.h"
#include "contract/manifest.h"
#include "module/frontend.h"
#include "module/generate.h"
#include "module/workspace.h"

namespace fs = std::filesystem;

namespace ostrel::module {

namespace {

std::string absoluteDirectory(const std::string& directory, const environment& env) {
    fs::path p(directory);
    if (p.is_relative()) p = fs::path(env.cwd.empty() ? fs::current_path().string() : env.cwd) / p;
    std::string out = p.lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

// What the outcome of a run depends on besides the module's files: this build of the tool, the Go that
// builds and checks the module, and the variables that steer the go command. Empty when the tool's own
// file cannot be looked at: a run is then never taken from the cache.
std::string outcomeEnvironment(const environment& env, const std::string& goRoot) {
    struct stat st {};
    if (env.executable.empty() || ::stat(env.executable.c_str(), &st) != 0) return {};
    std::string out = "tool " + std::string(cliVersion) + " " + env.executable + " " + std::to_string(st.st_size) +
                      " " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "\n";
    out += "goroot " + goRoot + "\n";
    try {
        if (auto version = readFileIfExists(fs::path(goRoot) / "VERSION")) out += "version " + *version + "\n";
        std::string goEnv = env.get("GOENV");
        if (goEnv.empty() && !env.get("HOME").empty()) goEnv = env.userConfigDir() + "/go/env";
        if (goEnv != "off" && !goEnv.empty())
            if (auto text = readFileIfExists(goEnv)) out += "goenv " + *text + "\n";
    } catch (const std::exception&) {
        return {};
    }
    for (const char* name : {"GOFLAGS", "GOWORK", "GOOS", "GOARCH", "GOEXPERIMENT", "GOTOOLCHAIN", "GO111MODULE",
                             "GOPATH", "GOMODCACHE", "GOROOT"})
        out += std::string(name) + "=" + env.get(name) + "\n";
    return out;
}

cli::result generateCommand(cli::invocation& inv) {
    environment& env = inv.env;
    std::string given = inv.args.empty() || inv.args[0].empty() ? "." : inv.args[0];
    std::string directory = absoluteDirectory(given, env);
    auto workspace = prepareModule(env, directory);

    std::optional<pipeline::outcomeCache> cache;
    try {
        std::string environmentText = outcomeEnvironment(env, workspace.goRoot);
        if (!environmentText.empty())
            cache = pipeline::outcomeCache{(fs::path(cacheDirectory(env)) / "generate").string(), environmentText,
                                           workspace.sdk};
    } catch (const std::exception&) {
        // No cache directory: every run analyses.
    }
    pipeline::lazyFrontEnd front([&] { return frontEnd::start(env, directory, workspace.goRoot); });
    pipeline::generate(front, directory, inv.opts.allowBreaking, cache);
    return moduleResult(given, env);
}

}  // namespace

cli::result moduleResult(const std::string& directory, const environment& env) {
    contract::source src;
    try {
        src = contract::readManifest(directory, env.cwd);
    } catch (const std::exception& e) {
        throw classify(asError(e), 6, "invalid_module");
    }
    json::value v = json::value::map();
    v.set("module", json::value::string(src.module));
    v.set("version", json::value::string(src.version));
    return cli::result{"", std::move(v)};
}

cli::result moduleCommand(cli::invocation& inv) {
    if (inv.command == "module generate") return generateCommand(inv);
    throw errorf("ostrel {} is not built yet", inv.command);
}

void addCommands(cli::commandTable& table) { table.set("module generate", moduleCommand); }

}  // namespace ostrel::module
