// `ostrel completion bash|zsh|fish` loaded into the real shells: partial command lines are completed and the
// candidates compared. bash calls the registered function as it would on Tab; fish completes with its own
// `complete -C`; zsh runs the registered function with its builtins for adding candidates recorded (they
// only work inside the line editor), filtered by the typed prefix as compadd filters them.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "app/commands.h"
#include "base/files.h"
#include "base/process.h"
#include "cli/flags.h"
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

    // For each line, the sorted candidates the shell offers, directories without their final slash and
    // --flag=value as the value; all lines in one run of the shell. A line's first word is the program,
    // registered by the script (script.<shell>, or <scriptName>.<shell>).
    std::vector<std::vector<std::string>> completeAll(const std::string& shell, const std::vector<std::string>& lines,
                                                      const std::string& scriptName = "") {
        processSpec spec;
        spec.env = env;
        spec.dir = (tmp / "work").string();
        spec.nullInput = true;
        spec.out = outputSink::capture();
        spec.err = outputSink::capture();
        std::string script = (tmp / ((scriptName.empty() ? "script." : scriptName + ".") + shell)).string();
        // One block per line, each ended by a line of its own.
        const std::string end = "@@end";
        std::string run;
        for (const auto& line : lines) {
            std::string program = line.substr(0, line.find(' '));
            if (shell == "bash") {
                std::vector<std::string> words = lineWords(line, true);
                run += "COMP_WORDS=(";
                for (const auto& w : words) run += " " + quoted(w);
                run += fmt::format(" ); COMP_CWORD={}; COMPREPLY=(); "
                                   "f=$(complete -p {} | sed -E 's/.*-F ([^ ]+).*/\\1/'); "
                                   "\"$f\" {} \"${{COMP_WORDS[COMP_CWORD]}}\" \"\"; "
                                   "(( ${{#COMPREPLY[@]}} )) && printf '%s\\n' \"${{COMPREPLY[@]}}\"; echo {}\n",
                                   words.size() - 1, program, program, end);
            } else if (shell == "zsh") {
                run += fmt::format("[[ ${{_comps[{}]}} == _ostrel ]] || exit 3; words=(", program);
                for (const auto& w : lineWords(line, false)) run += " " + quoted(w);
                run += fmt::format(" ); CURRENT=${{#words}}; _ostrel; print -r -- {}\n", end);
            } else {
                run += fmt::format("complete -C {}; echo {}\n", quoted(line), end);
            }
        }
        if (shell == "bash") {
            spec.program = "bash";
            spec.args = {"--norc", "--noprofile", "-c", "source \"$0\"\n" + run, script};
        } else if (shell == "zsh") {
            spec.program = "zsh";
            spec.args = {"-f", "-c",
                         "autoload -Uz compinit && compinit -u -D; source \"$0\"; "
                         "compadd() { while [[ $1 == -* && $1 != -- ]]; do shift; done; [[ $1 == -- ]] && shift; "
                         "local c; for c in \"$@\"; do [[ $c == \"${words[CURRENT]}\"* ]] && print -r -- $c; done; }; "
                         "compset() { :; }; _path_files() { print -rl -- ${words[CURRENT]}*(N/); }; "
                         "_files() { print -rl -- ${words[CURRENT]}*(N); }\n" + run,
                         script};
        } else {
            spec.program = "fish";
            spec.args = {"--no-config", "-c", "source $argv[1]\n" + run, script};
        }
        processResult r = runProcess(spec);
        EXPECT_EQ(r.exitCode, 0) << shell << ": " << r.err;
        std::vector<std::vector<std::string>> all(1);
        std::istringstream in(r.out);
        std::string c;
        while (std::getline(in, c)) {
            if (c == end) {
                std::sort(all.back().begin(), all.back().end());
                all.emplace_back();
                continue;
            }
            c = c.substr(0, c.find('\t'));  // fish: the description after a tab
            if (auto eq = c.find('='); eq != std::string::npos && c.starts_with("-")) c = c.substr(eq + 1);
            if (c.size() > 1 && c.back() == '/') c.pop_back();
            if (!c.empty()) all.back().push_back(c);
        }
        all.pop_back();
        EXPECT_EQ(all.size(), lines.size()) << shell << ": " << r.out << r.err;
        all.resize(lines.size());
        return all;
    }

    // A word in single quotes for all three shells.
    static std::string quoted(const std::string& w) {
        std::string out = "'";
        for (char ch : w) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
        return out + "'";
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
        {"ostrel module test --", {"--compiler", "--help", "--json", "--time-limit", "--wasm", "--watch"}},
        {"ostrel module generate --", {"--allow-breaking", "--check", "--help", "--json"}},
        // Directories where a command takes one, and only those; not after a flag's value either.
        {"ostrel module generate ", {"alpha", "beta"}},
        {"ostrel module test --watch a", {"alpha"}},
        {"ostrel --json module build --compiler go b", {"beta"}},
        {"ostrel completion ", {"bash", "fish", "zsh"}},
        // The frame's own commands read flags too.
        {"ostrel version --", {"--help", "--json"}},
        {"ostrel help --", {"--help", "--json"}},
    };
    std::vector<std::string> lines;
    for (const auto& c : cases) lines.push_back(c.line);
    for (const char* shell : {"bash", "zsh", "fish"}) {
        auto got = completeAll(shell, lines);
        for (std::size_t i = 0; i < lines.size(); i++) EXPECT_EQ(got[i], cases[i].want) << shell << ": " << lines[i];
    }
}

// Every flag of every command of the table is offered after the command by each shell, and nothing else;
// every flag the tool defines is read by some command, so none is left out of completion.
TEST_F(Completion, EveryFlagOfEveryCommandIsOffered) {
    const auto& table = app::commands();
    std::vector<std::string> lines;
    std::vector<std::vector<std::string>> want;
    std::set<std::string> read;
    for (const auto& c : table.commands) {
        std::set<std::string> flags{"--help"};
        for (const auto& f : c.flags) {
            flags.insert("--" + f.name);
            read.insert(f.name);
        }
        lines.push_back("ostrel " + c.name + " --");
        want.emplace_back(flags.begin(), flags.end());
    }
    for (std::string_view name : cli::flagNames()) {
        if (name != "version") {  // the frame's own, offered before any command
            EXPECT_TRUE(read.contains(std::string(name))) << "no command reads --" << name;
        }
    }
    for (const char* shell : {"bash", "zsh", "fish"}) {
        auto got = completeAll(shell, lines);
        for (std::size_t i = 0; i < lines.size(); i++) EXPECT_EQ(got[i], want[i]) << shell << ": " << lines[i];
    }
}

// A copy of the tool under another name registers that name too; "ostrel" stays registered.
TEST_F(Completion, TheNameTheToolRunsByIsCompletedToo) {
    fs::create_directories(tmp / "bin");
    fs::create_symlink(ostrelBinary(), tmp / "bin" / "ostrel-dev");
    for (const char* shell : {"bash", "zsh", "fish"}) {
        processSpec spec;
        spec.program = (tmp / "bin" / "ostrel-dev").string();
        spec.args = {"completion", shell};
        spec.env = env;
        spec.nullInput = true;
        spec.out = outputSink::capture();
        spec.err = outputSink::capture();
        processResult r = runProcess(spec);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        writeFileAtomic(tmp / (std::string("dev.") + shell), r.out);
        auto got = completeAll(shell, {"ostrel-dev module generate --c", "ostrel module generate --ch"}, "dev");
        EXPECT_EQ(got[0], (std::vector<std::string>{"--check"})) << shell;
        EXPECT_EQ(got[1], (std::vector<std::string>{"--check"})) << shell;
    }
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
