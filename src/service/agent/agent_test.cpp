/*
 * Checks withAgentsBlock directly across line-break styles and marker layouts, then runs agent
 * init against the test service. Those runs check where the files land, what each run reports, and
 * that nothing is written when the skill cannot be fetched.
 */
#include "service/agent/agent.h"

#include <gtest/gtest.h>

#include "service/service_test_support.h"

namespace ostrel::service {
namespace {

using testsupport::serviceTest;
using testsupport::toolRun;

// The LF form of the block that withAgentsBlock writes; crlf gives its CRLF form.
const std::string block =
    "<!-- ostrel:begin -->\n## Ostrel\n\nThis game uses Ostrel for its backend. Read `.agents/skills/ostrel/SKILL.md` "
    "before you change anything: the\nCLI, the modules, the client and the error codes are described there.\nUse the "
    "Ostrel SDK and CLI for all Ostrel operations. Do not call Ostrel HTTP endpoints directly.\n<!-- ostrel:end -->\n";

std::string crlf(std::string s) {
    std::string out;
    for (char c : s) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

TEST(withAgentsBlock, replacesOrAppendsTheBlock) {
    // The cases cover an empty file, each amount of trailing line breaks, and CRLF text. They also
    // cover edited content between the markers, markers on one line with text after the end, and
    // stray markers that leave the block to be appended.
    struct {
        std::string in, want;
    } cases[] = {
        {"", block},
        {"# Game", "# Game\n\n" + block},
        {"# Game\n", "# Game\n\n" + block},
        {"# Game\n\n", "# Game\n\n" + block},
        {"# Game\r\nrules\r\n", "# Game\r\nrules\r\n\r\n" + crlf(block)},
        {"top\n<!-- ostrel:begin -->\nedited\n<!-- ostrel:end -->\nbottom\n", "top\n" + block + "bottom\n"},
        {"top\r\n<!-- ostrel:begin -->\r\nold\r\n<!-- ostrel:end -->\r\nbottom", "top\r\n" + crlf(block) + "bottom"},
        {"<!-- ostrel:begin -->x<!-- ostrel:end -->tail", block + "tail"},
        {"a\n<!-- ostrel:begin -->\nlost end\n", "a\n<!-- ostrel:begin -->\nlost end\n\n" + block},
        {"<!-- ostrel:end -->\n<!-- ostrel:begin -->\n", "<!-- ostrel:end -->\n<!-- ostrel:begin -->\n\n" + block},
    };
    for (const auto& c : cases) EXPECT_EQ(withAgentsBlock(c.in), c.want) << c.in;
}

// Markers the operator left without their partner are text like any other: the first run adds the block,
// every later run finds that block and changes nothing.
TEST(withAgentsBlock, strayMarkersStayAndLaterRunsChangeNothing) {
    const std::string cases[] = {
        "a\n<!-- ostrel:begin -->\nnotes of the operator\n",
        "<!-- ostrel:begin -->\nkeep me\n<!-- ostrel:begin -->\nand me\n",
        "top\n<!-- ostrel:end -->\nmiddle\n<!-- ostrel:begin -->\nbottom\n",
        "<!-- ostrel:end -->\n<!-- ostrel:begin -->",
        "x<!-- ostrel:end -->y<!-- ostrel:begin -->z\r\n",
    };
    for (const auto& in : cases) {
        std::string first = withAgentsBlock(in);
        // Nothing of the input is lost: it survives as a prefix, and later runs return the first
        // result unchanged.
        EXPECT_EQ(first.substr(0, in.size()), in) << in;
        std::string second = withAgentsBlock(first);
        EXPECT_EQ(second, first) << in;
        EXPECT_EQ(withAgentsBlock(second), first) << in;
    }
}

TEST_F(serviceTest, agentInitWritesTheSkillAndTheBlockAtTheGameRoot) {
    service.setSkill("# Skill\r\nbytes \x01 as served\n");
    useProject();
    fs::create_directories(work / "src");
    std::ofstream(work / "AGENTS.md") << "# Rules\n";
    // The tool runs from src, below the folder holding the project config, so the files are
    // expected one level up. The skill's CR and control byte must be saved as served, and its
    // request must carry no Authorization header.
    work = work / "src";
    toolRun r = run({"agent", "init", "--json"});
    ASSERT_EQ(r.exit, 0) << r.err;
    fs::path gameRoot = work.parent_path();
    EXPECT_EQ(r.out, "{\"root\":\"" + gameRoot.string() +
                         "\",\"files\":[{\"path\":\".agents/skills/ostrel/SKILL.md\",\"status\":\"wrote\"},"
                         "{\"path\":\"AGENTS.md\",\"status\":\"updated\"}]}\n");
    EXPECT_EQ(readFile(gameRoot / ".agents/skills/ostrel/SKILL.md"), "# Skill\r\nbytes \x01 as served\n");
    EXPECT_EQ(readFile(gameRoot / "AGENTS.md"), "# Rules\n\n" + block);
    auto reqs = service.requestsTo("/content/v1/skill.md");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_FALSE(reqs[0].hasHeader("Authorization"));

    // Both files now hold the wanted bytes, so the rerun writes nothing.
    r = run({"agent", "init"});
    EXPECT_EQ(r.out, "unchanged .agents/skills/ostrel/SKILL.md\nunchanged AGENTS.md\n");
}

// A stray begin marker, run three times; AGENTS.md and the skill are links into a shared folder, which are
// written through and stay links, and the files keep their permissions.
TEST_F(serviceTest, agentInitKeepsStrayMarkersLinksAndModes) {
    service.setSkill("# Skill\n");
    fs::create_directories(work / "shared");
    fs::create_directories(work / ".agents" / "skills" / "ostrel");
    const std::string notes = "# Rules\n<!-- ostrel:begin -->\nnotes of the operator\n";
    std::ofstream(work / "shared" / "AGENTS.md") << notes;
    std::ofstream(work / "shared" / "SKILL.md") << "old skill\n";
    fs::permissions(work / "shared" / "AGENTS.md", fs::perms(0664));
    fs::create_symlink("shared/AGENTS.md", work / "AGENTS.md");
    fs::create_symlink(work / "shared" / "SKILL.md", work / ".agents" / "skills" / "ostrel" / "SKILL.md");

    toolRun r = run({"agent", "init"});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, "updated .agents/skills/ostrel/SKILL.md\nupdated AGENTS.md\n");
    EXPECT_TRUE(fs::is_symlink(work / "AGENTS.md"));
    // The stray begin marker stays, and the block is appended after a blank line.
    EXPECT_EQ(readFile(work / "shared" / "AGENTS.md"), notes + "\n" + block);
    EXPECT_TRUE(fs::is_symlink(work / ".agents" / "skills" / "ostrel" / "SKILL.md"));
    EXPECT_EQ(readFile(work / "shared" / "SKILL.md"), "# Skill\n");
    EXPECT_EQ(fs::status(work / "shared" / "AGENTS.md").permissions(), fs::perms(0664));
    for (int i = 0; i < 2; i++) {
        r = run({"agent", "init"});
        EXPECT_EQ(r.out, "unchanged .agents/skills/ostrel/SKILL.md\nunchanged AGENTS.md\n");
    }
    EXPECT_EQ(readFile(work / "shared" / "AGENTS.md"), notes + "\n" + block);
}

TEST_F(serviceTest, agentInitTouchesNothingWhenTheSkillCannotBeRead) {
    // A 404 for the skill ends with exit 1, and the message names the address, the path and the
    // reason phrase.
    service.answerNext("/content/v1/skill.md", {404, "gone", "text/plain", {}});
    toolRun r = run({"agent", "init", "--json"});
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.out, "{\"error\":{\"code\":\"failed\",\"message\":\"" + service.address() +
                         "/content/v1/skill.md answered 404 Not Found\"}}\n");
    // The working folder is still empty, so nothing was written before the fetch failed.
    EXPECT_TRUE(fs::is_empty(work));

    // A service started and then stopped leaves a port with no listener, so the request cannot
    // connect.
    testing::testService closed;
    std::string address = "http://127.0.0.1:" + std::to_string(closed.start());
    closed.stop();
    r = run({"agent", "init", "--address", address});
    EXPECT_EQ(r.err.rfind("ostrel: reach " + address + ": ", 0), 0u) << r.err;
    EXPECT_TRUE(fs::is_empty(work));
}

}  // namespace
}  // namespace ostrel::service
