# Cross-builds ostrel.exe for 64-bit Windows on Linux with Debian's MinGW-w64 (the posix thread model, which
# std::thread and std::mutex need): the toolchain scripts/third-party builds the libraries with. The
# CMakePresets.json preset `windows` uses it; cmake/windows.cmake holds the rest of the Windows build.
include("${CMAKE_CURRENT_LIST_DIR}/toolchains/windows-amd64.cmake")
