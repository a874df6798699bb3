/*
 * Provides environment's variable lookup and per-platform user directories, and builds the
 * environment of the real process. get, set and unset all go through findVariable, so one case
 * rule governs reading, replacing and removing. userConfigDir and userCacheDir follow the same
 * order of precedence. cacheDirectory only appends the tool's name to the cache directory.
 */
#include "base/environment.h"

#include <algorithm>
#include <filesystem>
#include <iostream>

#include "base/constants.h"
#include "base/failure.h"
#include "base/files.h"
#include "base/os/system.h"
#include "base/os/path_text.h"

namespace ostrel {

namespace {
// The variable `name` as the system matches names.
template <typename Map>
auto findVariable(Map& vars, const std::string& name) {
    // An exact match is tried first on every system. Only where the system ignores case does a
    // failed exact lookup fall back to a linear scan.
    auto it = vars.find(name);
    if (it != vars.end() || !os::thisSystem().environmentIgnoresCase) return it;
    // Only ASCII A–Z are folded, so "Path" finds "PATH", but non-ASCII letters that differ in case
    // do not match.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // The scan follows the map's byte order, so when several stored names differ only in case, the
    // first of them in that order is returned.
    for (auto i = vars.begin(); i != vars.end(); ++i)
        if (std::equal(i->first.begin(), i->first.end(), name.begin(), name.end(),
                       [&](char a, char b) { return lower(a) == lower(b); }))
            return i;
    return vars.end();
}
}  // namespace

std::string environment::get(const std::string& name) const {
    auto it = findVariable(vars, name);
    return it == vars.end() ? std::string() : it->second;
}

void environment::set(const std::string& name, std::string value) {
    auto it = findVariable(vars, name);
    // Replacing keeps the stored spelling: where case is ignored, set("Path", v) overwrites the
    // value under "PATH" rather than adding a second entry.
    if (it != vars.end())
        it->second = std::move(value);
    else
        vars[name] = std::move(value);
}

void environment::unset(const std::string& name) {
    auto it = findVariable(vars, name);
    if (it != vars.end()) vars.erase(it);
}

namespace {
std::string joinPath(const std::string& a, std::string_view b) {
    return os::utf8Text(os::pathFromUtf8(a) / os::pathFromUtf8(b));
}
}  // namespace

// Windows uses AppData alone, and darwin always uses HOME. Other platforms prefer an absolute
// XDG_CONFIG_HOME and fall back to HOME/.config. A variable set to "" counts as unset, since get
// returns "" for both.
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
        // A relative value is an error; it does not fall back to HOME.
        if (!os::pathFromUtf8(d).is_absolute()) throw error("path in $XDG_CONFIG_HOME is relative");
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
        if (!os::pathFromUtf8(d).is_absolute()) throw error("path in $XDG_CACHE_HOME is relative");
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
    e.vars = os::environmentVariables();
    std::error_code ec;
    // The error_code overload does not throw. On failure it returns an empty path, so cwd is empty
    // and cwdError records the reason.
    e.cwd = os::utf8Text(std::filesystem::current_path(ec));
    if (ec) e.cwdError = "getwd: " + errnoText(ec.value());
    e.executable = os::utf8Text(os::executablePath());
    e.hostname = os::hostName();
    e.platform = std::string(os::thisSystem().name);
    e.defaultAddress = std::string(ostrel::defaultAddress);
    e.releaseSource = std::string(ostrel::releaseSource);
    e.goDownloadBase = "https://go.dev/dl";
    e.tinygoDownloadBase = "https://github.com/tinygo-org/tinygo/releases/download";
    e.binaryenDownloadBase = "https://github.com/WebAssembly/binaryen/releases/download";
    return e;
}

}  // namespace ostrel
