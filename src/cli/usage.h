// The usage text, the help table and `ostrel help <command>`.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/command.h"

namespace ostrel::cli {

// The whole usage text, without a final line end.
const std::string& usageText();
// The three lines about where settings come from.
const std::string& settingsParagraph();
// The help table: command name and its paragraph, in the order of the usage text.
const std::vector<std::pair<std::string_view, std::string_view>>& helpTable();
bool isHelpTopic(std::string_view topic);

// The help of one command, or the whole usage text for an empty topic.
result commandHelp(const std::string& topic);

}  // namespace ostrel::cli
