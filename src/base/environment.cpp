#include "base/environment.h"

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <iostream>

#include "base/constants.h"
#include "base/failure.h"

extern char** environ;

namespace ostrel {

std::string environment::get(const std::string& name) const {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
}

namespace {
std::string joinPath(const std::string& a, std::string_view b) {
    return (std::filesystem::path(a) / std::filesystem::path(b)).string();
}
}  // namespace

std::string environment::userConfigDir() const {
    if (platform == "windows") {
        std::string d = get("AppData");
        if (d.empty()) throw error("%AppData% is not defined");
        return d;
    }
    std::string home = get("HOME");
    if (platform == "darwin") {
        if (home.empty()) throw error("$HOME is not defined");
        return joinPath(home, "Library/Application Support");
    }
    std::string d = get("XDG_CONFIG_HOME");
    if (!d.empty()) {
        if (!std::filesystem::path(d).is_absolute()) throw error("path in $XDG_CONFIG_HOME is relative");
        return d;
    }
    if (home.empty()) throw error("neither $XDG_CONFIG_HOME nor $HOME are defined");
    return joinPath(home, ".config");
}

std::string environment::userCacheDir() const {
    if (platform == "windows") {
        std::string d = get("LocalAppData");
        if (d.empty()) throw error("%LocalAppData% is not defined");
        return d;
    }
    std::string home = get("HOME");
    if (platform == "darwin") {
        if (home.empty()) throw error("$HOME is not defined");
        return joinPath(home, "Library/Caches");
    }
    std::string d = get("XDG_CACHE_HOME");
    if (!d.empty()) {
        if (!std::filesystem::path(d).is_absolute()) throw error("path in $XDG_CACHE_HOME is relative");
        return d;
    }
    if (home.empty()) throw error("neither $XDG_CACHE_HOME nor $HOME are defined");
    return joinPath(home, ".cache");
}

std::string environment::cacheDirectory() const { return joinPath(userCacheDir(), "ostrel"); }

environment environment::process() {
    environment e;
    e.in = &std::cin;
    e.out = &std::cout;
    e.err = &std::cerr;
    for (char** p = environ; p && *p; ++p) {
        std::string_view kv(*p);
        auto eq = kv.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        e.vars.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
    std::error_code ec;
    e.cwd = std::filesystem::current_path(ec).string();
    e.executable = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof host) == 0) e.hostname = host;
#if defined(__APPLE__)
    e.platform = "darwin";
#elif defined(_WIN32)
    e.platform = "windows";
#else
    e.platform = "linux";
#endif
    e.defaultAddress = std::string(ostrel::defaultAddress);
    e.releaseSource = std::string(ostrel::releaseSource);
    e.goDownloadBase = "https://go.dev/dl";
    e.tinygoDownloadBase = "https://github.com/tinygo-org/tinygo/releases/download";
    e.binaryenDownloadBase = "https://github.com/WebAssembly/binaryen/releases/download";
    return e;
}

}  // namespace ostrel
