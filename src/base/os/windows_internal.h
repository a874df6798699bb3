// Helpers shared by the Windows side of the platform layer (the *_windows.cpp files only).
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace ostrel::os::windows {

// UTF-8 to UTF-16 and back: every name crosses the interface as UTF-8.
std::wstring widen(std::string_view s);
std::string narrow(std::wstring_view s);
// A path as the wide APIs take it (its native form; '/' separators made '\\').
std::wstring native(const std::filesystem::path& p);
// The errno value that stands for a Windows error code; sets errno to it and returns it.
int setErrno(DWORD code);
inline int setErrnoFromLast() { return setErrno(::GetLastError()); }
// The final path of an open file or directory ("\\?\C:\..." stripped to "C:\...").
std::wstring finalPath(HANDLE h);
// Owner-only access for a file or directory: a protected DACL granting the current user alone full access.
DWORD restrictToOwner(HANDLE h);

}  // namespace ostrel::os::windows
