// ostrel agent init: the served skill in .agents/skills/ostrel/SKILL.md and a marked block in AGENTS.md.
#pragma once

#include <string>

#include "base/environment.h"
#include "cli/command.h"
#include "config/settings.h"

namespace ostrel::service {

cli::result agentInit(const config::settings& s, environment& env);

// The AGENTS.md content with the Ostrel block put in place of an existing one, or appended.
std::string withAgentsBlock(const std::string& content);

// Writes a file unless it already holds the content: "wrote", "updated" or "unchanged".
std::string writeAgentFile(const std::string& path, const std::string& content);

}  // namespace ostrel::service
