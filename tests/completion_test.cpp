// `ostrel completion bash|zsh|fish` loaded into the real shells: partial command lines are completed and the
// candidates compared. bash calls the registered function as it would on Tab; fish completes with its own
// `complete -C`; zsh runs the registered function with its builtins for adding candidates recorded (they
// only work inside the line editor), filtered by the typed prefix as compadd filters them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "base/files.h"
#include "base/process.h"
#include "base/testing/temp_dir.h"
#include "support/process_helpers.h"

namespace fs = std::filesystem;

namespace ostrel::testing {
namespace {

// The words of a command line as the shell hands them to completion; a line ending in a space completes
// an empty word. bash also splits at "=" (COMP_WORDBREAKS).
std::vector<std::string> lineWords(const std::string& line, bool splitEquals) {
    std::vector<std::string> words;
    std::istringstream in(line);
    std::string w;
    while (in >> w) {
        auto eq = w.find('=');
        if (splitEquals && eq != std::string::npos) {
            words.push_back(w.substr(0, eq));
            words.push_back("=");
            if (eq + 1 < w.size()) words.push_back(w.substr(eq + 1));
        } else {
            words.push_back(w);
        }
    }
    if (!line.empty() && line.back() == ' ') words.push_back("");
    return words;
}

class Completion : public ::testing::Test {
protected:
    tempDir tmp;
    std::map<std::string, std::string> env;

    void SetUp() override {
        env = cleanEnvironment(tmp / "home");
        for (const char* shell : {"bash", "zsh", "fish"})
            if (lookPath(shell, env["PATH"]).empty()) GTEST_SKIP() << shell << " is not on PATH (scripts/setup installs it)";
        fs::create_directories(tmp / "home");
        fs::create_directories(tmp / "work" / "alpha");
        fs::create_directories(tmp / "work" / "beta");
        writeFileAtomic(tmp / "work" / "gamma.txt", "not a directory\n");
        for (const char* shell : {"bash", "zsh", "fish"}) {
            auto r = runOstrel({"completion", shell}, env, tmp.path());
            ASSERT_EQ(r.code, 0) << r.err;
            ASSERT_EQ(r.err, "");
            writeFileAtomic(tmp / (std::string("script.") + shell), r.out);
        }
    }

    // The sorted candidates the shell offers for the line, directories without their final slash and
    // --flag=value as the value.
    std::vector<std::string> complete(const std::string& shell, const std::string& line) {
        processSpec spec;
        spec.env = env;
        spec.dir = (tmp / "work").string();
        spec.nullInput = true;
        spec.out = outputSink::capture();
        spec.err = outputSink::capture();
        std::string script = (tmp / ("script." + shell)).string();
        if (shell == "bash") {
            spec.program = "bash";
            spec.args = {"--norc", "--noprofile", "-c",
                         "source \"$0\"; f=$(complete -p ostrel | sed -E 's/.*-F ([^ ]+).*/\\1/'); COMP_WORDS=(\"$@\"); "
                         "COMP_CWORD=$(($# - 1)); \"$f\" ostrel \"${COMP_WORDS[COMP_CWORD]}\" \"\"; "
                         "printf '%s\\n' \"${COMPREPLY[@]}\"",
                         script};
            for (auto& w : lineWords(line, true)) spec.args.push_back(w);
        } else if (shell == "zsh") {
            spec.program = "zsh";
            spec.args = {"-f", "-c",
                         "autoload -Uz compinit && compinit -u -D; source \"$0\"; [[ ${_comps[ostrel]} == _ostrel ]] || exit 3; "
                         "compadd() { while [[ $1 == -* && $1 != -- ]]; do shift; done; [[ $1 == -- ]] && shift; "
                         "local c; for c in \"$@\"; do [[ $c == \"${words[CURRENT]}\"* ]] && print -r -- $c; done; }; "
                         "compset() { :; }; _path_files() { print -rl -- ${words[CURRENT]}*(N/); }; "
                         "_files() { print -rl -- ${words[CURRENT]}*(N); }; "
                         "words=(\"$@\"); CURRENT=$#; _ostrel",
                         script};
            for (auto& w : lineWords(line, false)) spec.args.push_back(w);
        } else {
            spec.program = "fish";
            spec.args = {"--no-config", "-c", "source $argv[1]; complete -C $argv[2]", script, line};
        }
        processResult r = runProcess(spec);
        EXPECT_EQ(r.exitCode, 0) << shell << ": " << r.err;
        std::vector<std::string> out;
        std::istringstream in(r.out);
        std::string c;
        while (std::getline(in, c)) {
            c = c.substr(0, c.find('\t'));  // fish: the description after a tab
            if (auto eq = c.find('='); eq != std::string::npos && c.starts_with("-")) c = c.substr(eq + 1);
            if (c.size() > 1 && c.back() == '/') c.pop_back();
            if (!c.empty()) out.push_back(c);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(Completion, EveryShellCompletesCommandsFlagsValuesAndDirectories) {
    using v = std::vector<std::string>;
    struct {
        std::string line;
        v want;
    } cases[] = {
        {"ostrel mod", {"module"}},
        {"ostrel --json com", {"completion"}},
        {"ostrel catalog ", {"add-row", "delete-row", "get-row", "list", "move-row", "rows", "show", "update-row"}},
        {"ostrel module b", {"build"}},
        {"ostrel module build --c", {"--compiler"}},
        {"ostrel module build --compiler ", {"go", "tinygo"}},
        {"ostrel module publish --compiler=t", {"tinygo"}},
        {"ostrel client generate --lang ", {"csharp", "ts"}},
        {"ostrel server generate --lang ", {"csharp", "go", "ts"}},
        {"ostrel logs --env ", {"prod", "staging"}},
        {"ostrel release list --environment ", {"prod", "staging"}},
        {"ostrel whoami --", {"--address", "--env", "--environment", "--help", "--json", "--project"}},
        {"ostrel module test --", {"--compiler", "--help", "--json", "--wasm", "--watch"}},
        // Directories where a command takes one, and only those; not after a flag's value either.
        {"ostrel module generate ", {"alpha", "beta"}},
        {"ostrel module test --watch a", {"alpha"}},
        {"ostrel --json module build --compiler go b", {"beta"}},
        {"ostrel completion ", {"bash", "fish", "zsh"}},
    };
    for (const char* shell : {"bash", "zsh", "fish"})
        for (const auto& c : cases) EXPECT_EQ(complete(shell, c.line), c.want) << shell << ": " << c.line;
}

TEST_F(Completion, UnknownShellIsAUsageError) {
    auto r = runOstrel({"completion", "tcsh"}, env, tmp.path());
    EXPECT_EQ(r.code, 2);
    EXPECT_THAT(r.err, ::testing::StartsWith("ostrel: unknown shell \"tcsh\", want bash, zsh or fish\n"));
    r = runOstrel({"completion"}, env, tmp.path());
    EXPECT_EQ(r.code, 2);
    EXPECT_THAT(r.err, ::testing::StartsWith("ostrel: ostrel completion takes one shell: bash, zsh or fish\n"));
}

}  // namespace
}  // namespace ostrel::testing
