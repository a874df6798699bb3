// The Windows side of base/os/system.h.
#include "base/os/system.h"

#include "base/os/windows_internal.h"

#include <cstring>
#include <ctime>

namespace ostrel::os {

using namespace windows;

const systemTraits& thisSystem() {
    static const systemTraits traits{"windows", ';', '\\', ".exe", ".zip", "NUL", true, true};
    return traits;
}

std::map<std::string, std::string> environmentVariables() {
    std::map<std::string, std::string> vars;
    // A run of NUL-ended strings with an empty string at the end. The loop steps past each string
    // and its NUL and stops at the empty one.
    wchar_t* block = ::GetEnvironmentStringsW();
    if (!block) return vars;
    for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) {
        std::wstring_view kv(p);
        // Entries such as "=C:=C:\dir" (the drives' working directories) have no name.
        auto eq = kv.find(L'=');
        if (eq == std::wstring_view::npos || eq == 0) continue;
        // narrow turns both parts back into UTF-8; for a duplicate name, emplace keeps the first.
        vars.emplace(narrow(kv.substr(0, eq)), narrow(kv.substr(eq + 1)));
    }
    ::FreeEnvironmentStringsW(block);
    return vars;
}

fs::path executablePath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        // The function returns the buffer's full size when it truncates the path, so only n < size
        // means the path fit. Otherwise the buffer grows 260, 520, 1040 and so on until it does; a
        // result of 0 gives an empty path.
        if (n < path.size()) {
            path.resize(n);
            return fs::path(path);
        }
        path.resize(path.size() * 2);
    }
}

std::string hostName() {
    wchar_t name[256];
    DWORD size = 256;
    // `size` goes in as the capacity in characters and comes back as the length without the NUL. A
    // name longer than that capacity makes the call fail and gives an empty string.
    if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return {};
    return narrow(std::wstring_view(name, size));
}

int utcOffset(std::time_t t) {
    std::tm local{};
    // Failure gives an offset of 0. At UTC+2, a moment of 10:00 UTC reads 12:00 locally, so
    // _mkgmtime gives t + 7200 and the result is 7200.
    if (::localtime_s(&local, &t) != 0) return 0;
    // The local calendar time read as UTC, less the moment itself.
    return static_cast<int>(::_mkgmtime(&local) - t);
}

void* loadLibrary(const char* name, std::string& failure) {
    // The UTF-8 name is widened for the call. A failure sets errno from the last Windows error and
    // reports "name: text".
    HMODULE lib = ::LoadLibraryW(widen(name).c_str());
    if (!lib) failure = std::string(name) + ": " + errorText(setErrnoFromLast());
    return reinterpret_cast<void*>(lib);
}

void* librarySymbol(void* library, const char* name) {
    // Null when the library has no such symbol.
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name));
}

}  // namespace ostrel::os
