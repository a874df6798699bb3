// `ostrel update` and the two notices shown after a successful command: a newer release exists, and the
// release notes of the version that runs, once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/constants.h"
#include "cli/command.h"

namespace ostrel::update {

// The embedded changelog.
std::string_view changelog();

// `ostrel update` for the version that runs: replaces the executable with a newer release.
cli::result updateCommand(environment& env, std::string_view current = cliVersion);
// Whether an update's result says that it replaced the executable.
bool replacedExecutable(const cli::result& r);

// After a successful command: "ostrel: <newest> is available, …" on the error stream when a newer release
// exists. Checks at most every 15 minutes; never fails.
void notifyUpdate(environment& env, std::string_view current = cliVersion) noexcept;
// After a successful text-mode command: the changelog's section of this version, once per version. Never fails.
void notifyReleaseNotes(environment& env, std::string_view current = cliVersion,
                        std::string_view changelogText = changelog()) noexcept;
// The section of the changelog headed by this version, from "## " to its end without surrounding space.
std::optional<std::string> releaseNotes(std::string_view changelogText, std::string_view version);

// Registers `update` and the two notices.
void addCommands(cli::commandTable& table);

}  // namespace ostrel::update
