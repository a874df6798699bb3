// Build-time constants. The tool's version is set by a release build and lives in one translation unit
// (base/version.cpp), so that a build with another version recompiles one file; everything else is fixed here.
#pragma once

#include <string_view>

namespace ostrel {

extern const std::string_view cliVersion;                           // "dev" marks a development build
inline constexpr int ABILevel = 16;                                 // module ABI level of the carried SDK
inline constexpr std::string_view defaultAddress = "https://api.ostrel.dev";
inline constexpr std::string_view releaseSource = "https://releases.ostrel.dev/cli";
inline constexpr std::string_view sdkModulePath = "ostrel.dev/sdk";
inline constexpr std::string_view serverModulePath = "ostrel.dev/server";

}  // namespace ostrel
