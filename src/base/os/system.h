// The system the tool runs on: its per-system data in one table, the environment, the executable's path,
// the host name, local time, dynamic loading (system_posix.cpp, system_windows.cpp).
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace ostrel::os {

namespace fs = std::filesystem;

// What differs between systems as data.
struct systemTraits {
    std::string_view name;               // "linux", "darwin", "windows"
    char pathListSeparator;              // in PATH: ':' or ';'
    char pathSeparator;                  // the preferred one: '/' or '\\'
    std::string_view executableSuffix;   // "" or ".exe"
    std::string_view archiveSuffix;      // of Go's release archives: ".tar.gz" or ".zip"
    std::string_view nullDevice;         // "/dev/null" or "NUL"
    bool environmentIgnoresCase;         // Windows: "Path" and "PATH" are one variable
};
const systemTraits& thisSystem();

// The lower-case text of an errno value, as Go prints it ("no such file or directory").
std::string errorText(int err);

// The process's environment variables, UTF-8 (on Windows read with GetEnvironmentStringsW).
std::map<std::string, std::string> environmentVariables();
// The running executable's path (/proc/self/exe, _NSGetExecutablePath, GetModuleFileNameW); empty when the
// system cannot tell.
fs::path executablePath();
std::string hostName();
// The local time zone's offset from UTC at a moment, in seconds east (localtime_r's tm_gmtoff; on Windows
// localtime_s against _mkgmtime).
int utcOffset(std::time_t t);

// A shared library loaded for its functions, kept for the life of the process (dlopen; LoadLibraryW).
// Null with `failure` set when it cannot be loaded.
void* loadLibrary(const char* name, std::string& failure);
void* librarySymbol(void* library, const char* name);

}  // namespace ostrel::os
