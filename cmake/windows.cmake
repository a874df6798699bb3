# The Windows build (ostrel.exe), cross-compiled with MinGW-w64 (cmake/mingw-w64-x86_64.cmake):
# - libcurl (Schannel), libarchive, zlib, utf8proc, fmt and nlohmann-json come from a prefix that
#   scripts/third-party builds from pinned source archives (OSTREL_THIRD_PARTY), and are linked statically;
# - SHA-256 and random bytes come from Windows' BCrypt (src/base/os/crypto_windows.cpp);
# - libstdc++, libgcc and winpthread are linked statically, so that ostrel.exe imports only Windows' own DLLs;
# - the tests run under Wine (scripts/test windows), each program started through tests/windows/wine-run.
set(OSTREL_THIRD_PARTY "" CACHE PATH "The prefix scripts/third-party windows-amd64 built the libraries into")
include("${CMAKE_CURRENT_LIST_DIR}/third_party.cmake")
# UTF-8 text and paths meet only in base/os/path_text.h: the raw conversions are errors in the tool's sources.
include("${CMAKE_CURRENT_LIST_DIR}/path_text_check.cmake")
# The name the tests use on Linux too.
add_library(nlohmann_json::nlohmann_json ALIAS ostrel_tp::json)
# Schannel, the certificate store and Winsock besides what third_party.cmake names.
target_link_libraries(ostrel_tp::curl INTERFACE iphlpapi normaliz)

# One file that needs no DLL of the compiler's: libstdc++, libgcc and winpthread go in statically.
add_link_options(-static -static-libgcc -static-libstdc++)

# The C++ front of ostrel_base on Windows: the libraries linked in instead of loaded, the digests from BCrypt
# (OpenSSL's EVP and RAND functions the tool calls, declared in cmake/windows-include/openssl).
function(ostrel_windows_base target)
  target_include_directories(${target} PUBLIC "${CMAKE_SOURCE_DIR}/cmake/windows-include")
  target_link_libraries(${target} PUBLIC ostrel_tp::fmt ostrel_tp::json ostrel_tp::utf8proc ostrel_tp::archive
                        ostrel_tp::curl Threads::Threads bcrypt advapi32 userenv shell32 ole32)
endfunction()

# The build runs cmake/embed.cpp on this machine: it is built with the machine's own compiler.
find_program(OSTREL_HOST_CXX NAMES c++ g++ clang++ REQUIRED NO_CMAKE_FIND_ROOT_PATH)
set(OSTREL_EMBED "${CMAKE_BINARY_DIR}/host/ostrel_embed")
add_custom_command(OUTPUT "${OSTREL_EMBED}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/host"
  COMMAND "${OSTREL_HOST_CXX}" -std=c++20 -O2 -o "${OSTREL_EMBED}" "${CMAKE_SOURCE_DIR}/cmake/embed.cpp"
  DEPENDS "${CMAKE_SOURCE_DIR}/cmake/embed.cpp"
  COMMENT "Building ostrel_embed for this machine"
  VERBATIM)
add_custom_target(ostrel_embed_host DEPENDS "${OSTREL_EMBED}")

# Tests: googletest from Debian's source package (there is no MinGW build of it), started under Wine
# through a wrapper that gives every program the build's own Wine prefix; test discovery happens when ctest
# runs, not while building.
set(OSTREL_GOOGLETEST_SOURCE "/usr/src/googletest" CACHE PATH "googletest's source (Debian's googletest package)")
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
find_program(OSTREL_WINE NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
set(OSTREL_WINE_RUN "${CMAKE_BINARY_DIR}/wine-run")
configure_file("${CMAKE_SOURCE_DIR}/tests/windows/wine-run.in" "${OSTREL_WINE_RUN}" @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${OSTREL_WINE_RUN}")

# The stand-in for programs the tool starts (tests/windows/standin): a Go program cross-built for Windows,
# so that the tests under Wine start no shell scripts.
find_program(OSTREL_GO_FOR_TESTS go NO_CMAKE_FIND_ROOT_PATH)
set(OSTREL_STANDIN "${CMAKE_BINARY_DIR}/standin.exe")
file(GLOB standin_sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/windows/standin/*")
add_custom_command(OUTPUT "${OSTREL_STANDIN}"
  COMMAND ${CMAKE_COMMAND} -E env GOOS=windows GOARCH=amd64 CGO_ENABLED=0 GOWORK=off GOFLAGS=-mod=readonly
          GOTOOLCHAIN=local "${OSTREL_GO_FOR_TESTS}" build -trimpath -o "${OSTREL_STANDIN}" .
  WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}/tests/windows/standin"
  DEPENDS ${standin_sources}
  COMMENT "Building the stand-in program for Windows"
  VERBATIM)
add_custom_target(ostrel_standin ALL DEPENDS "${OSTREL_STANDIN}")

# The unit test programs that need the loopback test service (tests/CMakeLists.txt says why it is not built
# on Windows yet).
set(OSTREL_WINDOWS_UNBUILT_TESTS ostrel_service_tests ostrel_clients_tests ostrel_module_tests ostrel_update_tests)

# Test sources written against POSIX, left out of the Windows test programs (tests/windows/posix-only.txt).
file(STRINGS "${CMAKE_SOURCE_DIR}/tests/windows/posix-only.txt" posix_only_lines REGEX "^[^#]")
set(OSTREL_POSIX_ONLY_TESTS "")
foreach(line IN LISTS posix_only_lines)
  string(REGEX REPLACE "\t.*" "" source "${line}")
  list(APPEND OSTREL_POSIX_ONLY_TESTS "${CMAKE_SOURCE_DIR}/${source}")
endforeach()
