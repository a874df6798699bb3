/*
 * Checks that the completion scripts are built from a commandTable alone. A throwaway table holds
 * a two-word command with flags, flag values and directory completion, plus a command that takes
 * no arguments. Its bash script is run by a real bash with hand-set COMP_WORDS, and the printed
 * COMPREPLY is compared word for word. The zsh and fish scripts are checked for one telltale line
 * each, and an unknown shell must fail with the exact usage message.
 */
#include "cli/completion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/failure.h"
#include "base/process.h"
#include "cli/run.h"

namespace ostrel::cli {
namespace {

// The scripts come from the table alone: a command, a flag and its values that only this table knows
// are completed by bash without anything else written for them.
TEST(Completion, ScriptsFollowTheTable) {
    commandTable table;
    // The name "widget tune" has a space, so its script must handle a two-word command. "doctor"
    // gets no flags, and its empty completion is checked below.
    for (const char* name : {"widget tune", "doctor"}) {
        command c;
        c.name = name;
        c.needsSettings = false;
        c.run = notBuilt(name);
        table.commands.push_back(std::move(c));
    }
    table.commands[0].flags = {{"json", {}}, {"lang", {"klingon", "elvish"}}};
    table.commands[0].directories = true;
    std::string script = completionScript(table, "bash").text;

    // Defines the shell function from the script, sets COMP_WORDS to the given words and
    // COMP_CWORD to the last index, calls _ostrel and prints one COMPREPLY entry per line.
    auto complete = [&](std::vector<std::string> words) {
        processSpec spec;
        spec.program = "bash";
        // The trailing "bash" becomes $0, so the words appended after it are exactly the
        // positional parameters "$@".
        spec.args = {"--norc", "--noprofile", "-c",
                     script + "\nCOMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); _ostrel; printf '%s\\n' \"${COMPREPLY[@]}\"",
                     "bash"};
        spec.args.insert(spec.args.end(), words.begin(), words.end());
        // PATH and the working directory are pinned so directory completion of "ro" sees / and
        // finds only "root".
        spec.env["PATH"] = "/usr/bin:/bin";
        spec.dir = "/";
        spec.out = outputSink::capture();
        spec.err = outputSink::capture();
        auto r = runProcess(spec);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return r.out;
    };
    if (lookPath("bash", "/usr/bin:/bin").empty()) GTEST_SKIP() << "bash is not installed";
    EXPECT_EQ(complete({"ostrel", "d"}), "doctor\n");
    EXPECT_EQ(complete({"ostrel", "widget", ""}), "tune\n");
    EXPECT_EQ(complete({"ostrel", "widget", "tune", "--"}), "--help\n--json\n--lang\n");
    EXPECT_EQ(complete({"ostrel", "widget", "tune", "--lang", ""}), "klingon\nelvish\n");
    // bash splits "--lang=e" at "=" into separate words, so the value is completed from the word
    // after "=".
    EXPECT_EQ(complete({"ostrel", "widget", "tune", "--lang", "=", "e"}), "elvish\n");
    EXPECT_EQ(complete({"ostrel", "widget", "tune", "ro"}), "root\n");  // a directory of /
    // An empty COMPREPLY still prints one newline, because printf runs its format once with no
    // arguments.
    EXPECT_EQ(complete({"ostrel", "doctor", "ro"}), "\n");             // no arguments

    EXPECT_THAT(completionScript(table, "zsh").text, ::testing::HasSubstr("'widget tune --lang') printf '%s\\n' 'klingon' 'elvish'"));
    EXPECT_THAT(completionScript(table, "fish").text,
                ::testing::HasSubstr("complete -c ostrel -n '__ostrel_is '\\''widget tune'\\''' -l 'lang' -x -a 'klingon elvish'"));
    try {
        completionScript(table, "csh");
        FAIL() << "no error";
    } catch (const error& e) {
        EXPECT_EQ(e.message(), "unknown shell \"csh\", want bash, zsh or fish");
    }
}

}  // namespace
}  // namespace ostrel::cli
