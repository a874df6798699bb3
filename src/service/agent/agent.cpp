/*
 * Runs ostrel agent init: it fetches the public skill text from the service, then writes it and an
 * updated AGENTS.md under the game root. The root is the folder of the project config found from
 * the working directory, or the working directory itself when none is found. withAgentsBlock
 * splices the fixed marked block into the existing AGENTS.md text, and writeAgentFile skips files
 * that already hold the wanted bytes, so a second run reports both unchanged. The fetch and its
 * status check come before any file is touched.
 */
#include "service/agent/agent.h"

#include <filesystem>

#include "base/failure.h"
#include "base/files.h"
#include "service/client.h"
#include "base/os/path_text.h"

namespace ostrel::service {

namespace {

namespace fs = std::filesystem;

// These must equal the first and last entries of blockLines, or a block once written would not be
// found again.
constexpr std::string_view beginMarker = "<!-- ostrel:begin -->";
constexpr std::string_view endMarker = "<!-- ostrel:end -->";
constexpr std::string_view skillPath = "/content/v1/skill.md";

const char* const blockLines[] = {
    "<!-- ostrel:begin -->",
    "## Ostrel",
    "",
    "This game uses Ostrel for its backend. Read `.agents/skills/ostrel/SKILL.md` before you change anything: the",
    "CLI, the modules, the client and the error codes are described there.",
    "Use the Ostrel SDK and CLI for all Ostrel operations. Do not call Ostrel HTTP endpoints directly.",
    "<!-- ostrel:end -->",
};

}  // namespace

std::string withAgentsBlock(const std::string& content) {
    // One CRLF anywhere makes the whole block use CRLF, so a CRLF file stays consistent.
    const std::string br = content.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    std::string block;
    for (const char* line : blockLines) block += line + br;

    // The tool's block is a begin marker and the first end marker after it with no other begin marker in
    // between. A stray begin marker without an end, or an end marker before any begin, is the operator's
    // text and stays where it is.
    std::size_t begin = std::string::npos, end = std::string::npos;
    // Walks end markers left to right. For each, rfind looks for the nearest begin marker that
    // finishes before it and accepts it only if it lies at or after from, past the previous end
    // marker. For the text end, begin, the end has no begin before it, the search moves past it,
    // and no block is found.
    for (std::size_t from = 0;;) {
        std::size_t e = content.find(endMarker, from);
        if (e == std::string::npos) break;
        // Guards the unsigned subtraction when the end marker sits too near the start for a begin
        // marker to fit before it.
        std::size_t b = e < beginMarker.size() ? std::string::npos : content.rfind(beginMarker, e - beginMarker.size());
        if (b != std::string::npos && b >= from) {
            begin = b;
            end = e;
            break;
        }
        from = e + endMarker.size();
    }
    if (end != std::string::npos) {
        // One line break after the end marker is dropped, since the new block ends with its own.
        std::size_t after = end + endMarker.size();
        if (after < content.size() && content[after] == '\r') after++;
        if (after < content.size() && content[after] == '\n') after++;
        return content.substr(0, begin) + block + content.substr(after);
    }
    if (content.empty()) return block;
    auto endsWith = [&](const std::string& suffix) {
        return content.size() >= suffix.size() && content.compare(content.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    // An appended block always follows one blank line: # Game gets two breaks, while # Game
    // followed by one break gets one more.
    if (endsWith(br + br)) return content + block;
    if (endsWith(br)) return content + br + block;
    return content + br + br + block;
}

std::string writeAgentFile(const std::string& path, const std::string& content) {
    std::optional<std::string> existing = readFileIfExists(os::pathFromUtf8(path));
    if (existing && *existing == content) return "unchanged";
    makeDirectories(os::pathFromUtf8(path).parent_path(), fs::perms(0755));
    writeFileAtomic(os::pathFromUtf8(path), content, fs::perms(0644));
    return existing ? "updated" : "wrote";
}

cli::result agentInit(const config::settings& s, environment& env) {
    // No token: the skill is public, and the request names the configured address if it fails.
    response answer = send(request{"GET", s.address + std::string(skillPath), {}, std::nullopt, s.address});
    if (answer.status != 200)
        throw failureError(1, "failed",
                           fmt::format("{}{} answered {} {}", s.address, skillPath, answer.status, reasonPhrase(answer.status)));

    config::projectConfig found = config::findProjectConfig(env);
    fs::path root = found.path.empty() ? os::pathFromUtf8(env.cwd) : os::pathFromUtf8(found.path).parent_path();
    std::string agents = readFileIfExists(root / "AGENTS.md").value_or("");

    const std::pair<std::string, std::string> files[] = {
        {".agents/skills/ostrel/SKILL.md", answer.body},
        {"AGENTS.md", withAgentsBlock(agents)},
    };
    std::string text;
    json::value list = json::value::array();
    for (const auto& [rel, content] : files) {
        // rel keeps its forward slashes for the report; only the path written to uses the platform
        // separator.
        std::string status = writeAgentFile(os::utf8Text(root / os::pathFromUtf8(rel).make_preferred()), content);
        if (!text.empty()) text += '\n';
        text += status + " " + rel;
        json::value f = json::value::object();
        f.set("path", json::value::string(rel));
        f.set("status", json::value::string(status));
        list.push(std::move(f));
    }
    json::value v = json::value::object();
    v.set("root", json::value::string(os::utf8Text(root)));
    v.set("files", std::move(list));
    return {text, v};
}

}  // namespace ostrel::service
