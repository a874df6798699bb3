// Build-time constants. CLI_VERSION is set by a release build; everything else is fixed here.
#pragma once

#include <string_view>

namespace ostrel {

#ifndef OSTREL_CLI_VERSION
#define OSTREL_CLI_VERSION "dev"
#endif

inline constexpr std::string_view cliVersion = OSTREL_CLI_VERSION;  // "dev" marks a development build
inline constexpr int ABILevel = 16;                                 // module ABI level of the carried SDK
inline constexpr std::string_view defaultAddress = "https://api.ostrel.dev";
inline constexpr std::string_view releaseSource = "https://releases.ostrel.dev/cli";
inline constexpr std::string_view sdkModulePath = "ostrel.dev/sdk";
inline constexpr std::string_view serverModulePath = "ostrel.dev/server";

}  // namespace ostrel
