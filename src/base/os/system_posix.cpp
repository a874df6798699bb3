// The POSIX side of base/os/system.h (Linux and macOS).
#include "base/os/system.h"

#include <dlfcn.h>
#include <time.h>
#include <unistd.h>
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <climits>
#include <cstring>

// The C library's array of "NAME=value" strings, ended by a null pointer; unistd.h need not
// declare it, so it is declared here.
extern char** environ;

namespace ostrel::os {

const systemTraits& thisSystem() {
#ifdef __APPLE__
    static const systemTraits traits{"darwin", ':', '/', "", ".tar.gz", "/dev/null", false, false};
#else
    static const systemTraits traits{"linux", ':', '/', "", ".tar.gz", "/dev/null", false, false};
#endif
    return traits;
}

std::map<std::string, std::string> environmentVariables() {
    std::map<std::string, std::string> vars;
    // The `p` test covers an environ that is itself null, which gives an empty map.
    for (char** p = environ; p && *p; ++p) {
        std::string_view kv(*p);
        auto eq = kv.find('=');
        // Entries without '=' or with an empty name are skipped. The value is everything after the
        // first '=', so "A=b=c" gives A with value "b=c". For a duplicate name, emplace keeps the
        // first.
        if (eq == std::string_view::npos || eq == 0) continue;
        vars.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
    return vars;
}

fs::path executablePath() {
#ifdef __APPLE__
    uint32_t size = 0;
    // The first call fails and stores the size the path needs in `size`; the second call fills the
    // buffer. The resize then drops the trailing NUL.
    _NSGetExecutablePath(nullptr, &size);
    std::string path(size, '\0');
    if (_NSGetExecutablePath(path.data(), &size) != 0) return {};
    path.resize(std::strlen(path.c_str()));
    std::error_code ec;
    // Resolves symlinks and "." or ".." parts; if that fails, the unresolved path is returned.
    fs::path real = fs::canonical(path, ec);
    return ec ? fs::path(path) : real;
#else
    std::error_code ec;
    // Empty when the link cannot be read.
    return fs::read_symlink("/proc/self/exe", ec);
#endif
}

std::string hostName() {
#ifdef HOST_NAME_MAX
    char host[HOST_NAME_MAX + 1] = {};
#else
    char host[256] = {};
#endif
    // Passing one byte less keeps the zeroed last byte, so a truncated name still ends in a NUL.
    if (::gethostname(host, sizeof host - 1) != 0) return {};
    return host;
}

int utcOffset(std::time_t t) {
    std::tm tm{};
    ::localtime_r(&t, &tm);
    // Seconds east of UTC, for example 7200 at UTC+2.
    return static_cast<int>(tm.tm_gmtoff);
}

void* loadLibrary(const char* name, std::string& failure) {
    // RTLD_NOW resolves every symbol at load, so a missing one fails here rather than at its first
    // call. When dlerror has no text, the name is reported.
    void* lib = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* why = ::dlerror();
        failure = why ? why : name;
    }
    return lib;
}

void* librarySymbol(void* library, const char* name) { return ::dlsym(library, name); }

}  // namespace ostrel::os
