/*
 * Tests `run` end to end against a recording command table, plus the pieces it is built on:
 * `splitTestArguments`, the Go-style integer and boolean flag readers, `parseArguments` and the
 * usage and help texts. The `RunTest` fixture points an `environment` at string streams and a
 * temporary working directory. Each handler copies the `invocation` it got into fixture fields,
 * and the notice hooks only count their calls. Each test then runs argument lists and compares the
 * exit code, stdout, stderr and those recorded fields.
 */
#include "cli/run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/failure.h"
#include "base/testing/temp_dir.h"
#include "cli/usage.h"

namespace ostrel::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs `run` in-process against a small command table whose handlers record what they received.
class RunTest : public ::testing::Test {
protected:
    // The working directory and HOME both live in here, so `writeFile` can plant an ostrel.json
    // that `run` finds as the project file, and no real home settings are read.
    testing::tempDir dir;
    std::istringstream in;
    std::ostringstream out, err;
    environment env;
    commandTable table;
    std::optional<invocation> seen;  // copy of the last invocation's data
    std::vector<std::string> seenArgs;
    options seenOpts;
    std::optional<config::settings> seenSettings;
    int releaseNotes = 0, updateNotices = 0;

    // Runs before every test, so each test starts with empty buffers, zero counters and a fresh
    // table.
    void SetUp() override {
        env.in = &in;
        env.out = &out;
        env.err = &err;
        env.cwd = dir.path().string();
        env.platform = "linux";
        // This address is the environment's; the usage text's address comes from elsewhere, as
        // `Usage.ShapeOfTheText` shows.
        env.defaultAddress = "https://api.example.test";
        env.vars["HOME"] = (dir / "home").string();
        // Shared by most commands: it keeps the positionals, options and settings, then returns
        // text "ran <command>" for plain output and {"command": <command>} for --json output.
        auto record = [this](invocation& inv) -> result {
            seenArgs = inv.args;
            seenOpts = inv.opts;
            seenSettings = inv.settings;
            json::value v = json::value::object();
            v.set("command", json::value::string(inv.command));
            return {"ran " + inv.command, v};
        };
        // Only "update" gets false in the second field; `ResultsAndNotices` relies on that command
        // to check that the update notice is skipped.
        for (const char* name : {"whoami", "catalog rows", "catalog get-row", "client generate", "update"})
            table.commands.push_back(command{name, std::string(name) != "update", record, -1, {}, {}, false, {}});
        // "module test" is routed through `splitTestArguments` by `run`, so go test flags never
        // reach this recorder.
        table.commands.push_back(command{"module test", false, record, -1, {}, {}, false, {}});
        table.commands.push_back(command{"logs", true, notBuilt("logs"), -1, {}, {}, false, {}});
        // The 1 and the message make this command take exactly one positional: `UsageErrors` shows
        // the same message for zero and for two positionals, as a usage error with exit 2.
        table.commands.push_back(command{"project use", true, record, 1, "ostrel project use takes the name or the id of one project", {}, false, {}});
        // A coded failure: `FailuresKeepCodeFieldsAndFullMessage` expects exit 5, code
        // "row_changed", path "rows.3" and "problems" at the top level of the JSON. The message is
        // prefixed by the wrap to "update row: stale <row> & more", and the "error" field set here
        // does not replace the error object.
        table.commands.push_back(command{"fail", true, [](invocation&) -> result {
                                             json::value fields = json::value::object();
                                             fields.set("problems", json::parse(R"([{"path":"a"}])"));
                                             fields.set("error", json::value::string("replaced"));
                                             failure f{5, "row_changed", "rows.3", fields, {}};
                                             throw error("stale <row> & more", f).wrap("update row");
                                         }, -1, {}, {}, false, {}});
        // An error with no failure attached comes out as exit 1 with code "failed"; the < and &
        // reach the output unescaped.
        table.commands.push_back(command{"plain", true, [](invocation&) -> result { throw error("read x: <gone> & lost"); }, -1, {}, {}, false, {}});
        // Called for the bare `host` invocation; `HostOnlyAsTheSingleArgument` replaces it with
        // one that throws.
        table.host = [](environment& e) { *e.out << "hosting\n"; };
        // Both hooks only count calls, so tests can check when `run` shows each notice.
        table.notifyReleaseNotes = [this](environment&, const invocation&, const result&) { releaseNotes++; };
        table.notifyUpdate = [this](environment&, const invocation&) { updateNotices++; };
    }

    // Takes the vector by value so brace lists of words can be passed directly.
    int run(std::vector<std::string> args) { return cli::run(args, env, table); }
    void writeFile(const std::string& rel, const std::string& text) {
        // Creates the parent directories first, so nested relative paths work; paths are relative
        // to the temporary working directory.
        std::filesystem::create_directories((dir / rel).parent_path());
        std::ofstream(dir / rel) << text;
    }
};

// Each case is run twice: plain, where stderr gets "ostrel: <message>" followed by the usage text,
// and with --json in front, where only stdout gets a usage-coded error object. Both runs must exit
// 2.
TEST_F(RunTest, UsageErrors) {
    struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{}, "no command"},
        {{"--bogus", "whoami"}, "flag provided but not defined: -bogus"},
        {{"---x"}, "bad flag syntax: ---x"},
        {{"-=x"}, "bad flag syntax: -=x"},
        {{"catalog", "rows", "--limit"}, "flag needs an argument: -limit"},
        {{"--limit", "abc", "whoami"}, R"(invalid value "abc" for flag -limit: parse error)"},
        {{"--limit=99999999999999999999", "whoami"}, R"(invalid value "99999999999999999999" for flag -limit: value out of range)"},
        {{"--json=maybe"}, R"(invalid boolean value "maybe" for -json: parse error)"},
        {{"module"}, R"(unknown command "module")"},
        {{"foo", "bar"}, R"(unknown command "foo bar")"},
        {{"host", "x"}, R"(unknown command "host x")"},
        {{"client", "generate", "--release-version", "0"}, "--release-version must be positive"},
        {{"project", "use"}, "ostrel project use takes the name or the id of one project"},
        {{"project", "use", "a", "b"}, "ostrel project use takes the name or the id of one project"},
        {{"--env", "dev", "whoami"}, R"(unknown environment "dev", want staging or prod)"},
        {{"help", "help"}, R"(no help for "help")"},
        {{"help", "host"}, R"(no help for "host")"},
    };
    // Buffers are cleared before each run because the fixture is shared by all cases in the loop.
    for (const auto& c : cases) {
        out.str("");
        err.str("");
        EXPECT_EQ(run(c.args), 2) << c.message;
        EXPECT_EQ(out.str(), "");
        EXPECT_EQ(err.str(), "ostrel: " + c.message + "\n" + usageText() + "\n");

        out.str("");
        err.str("");
        // --json goes first, so it is read as a global flag before any command word, even for the
        // empty argument list.
        auto withJSON = c.args;
        withJSON.insert(withJSON.begin(), "--json");
        EXPECT_EQ(run(withJSON), 2) << c.message;
        EXPECT_EQ(out.str(), R"({"error":{"code":"usage","message":)" + json::quoteString(c.message, false) + "}}\n");
        EXPECT_EQ(err.str(), "");
    }
    // Neither notice may fire on any usage error, in either output mode.
    EXPECT_EQ(releaseNotes + updateNotices, 0);
}

// A flag typed with two dashes is still reported with one. The later -json still switches the
// error to JSON, so JSON mode is settled even when an earlier flag fails.
TEST_F(RunTest, UndefinedFlagNamedWithOneDashHoweverTyped) {
    EXPECT_EQ(run({"--nope", "-json"}), 2);
    EXPECT_EQ(out.str(), R"({"error":{"code":"usage","message":"flag provided but not defined: -nope"}})" "\n");
}

// The malformed ostrel.json proves that --version neither reads settings nor checks the remaining
// command words. The `version` word with --json gives the same data as an object.
TEST_F(RunTest, VersionFlagWinsAndReadsNoSettings) {
    writeFile("ostrel.json", "{not json");
    EXPECT_EQ(run({"--version", "project", "list"}), 0);
    EXPECT_EQ(out.str(), "ostrel dev, module ABI level 16\n");
    out.str("");
    EXPECT_EQ(run({"version", "--json"}), 0);
    EXPECT_EQ(out.str(), R"({"version":"dev","abi":16})" "\n");
}

// Exit 1, not 2: the project file is read and rejected before the command words are looked up,
// unlike the --version path.
TEST_F(RunTest, MalformedProjectFileComesBeforeUnknownCommand) {
    writeFile("ostrel.json", "[1,");
    EXPECT_EQ(run({"foo", "bar"}), 1);
    EXPECT_THAT(err.str(), StartsWith("ostrel: " + (dir / "ostrel.json").string() + ": invalid JSON"));
}

// Flags may follow positionals, in both "--limit 5" and "-key=k" forms. After "--", dash-led words
// stay positionals in their order.
TEST_F(RunTest, FlagsAroundPositionalsAndAfterDoubleDash) {
    EXPECT_EQ(run({"catalog", "rows", "inv/items", "--limit", "5", "-key=k"}), 0);
    EXPECT_EQ(seenArgs, (std::vector<std::string>{"inv/items"}));
    EXPECT_EQ(seenOpts.limit, 5);
    EXPECT_EQ(seenOpts.key, "k");

    EXPECT_EQ(run({"catalog", "get-row", "inv/items", "--", "--odd-id", "-x"}), 0);
    EXPECT_EQ(seenArgs, (std::vector<std::string>{"inv/items", "--odd-id", "-x"}));
}

// --env, -env and --environment set the same setting, and the last one given wins.
TEST_F(RunTest, LaterEnvironmentFlagWins) {
    EXPECT_EQ(run({"--env", "prod", "--environment", "staging", "whoami"}), 0);
    EXPECT_EQ(seenSettings->environment, "staging");
    EXPECT_EQ(run({"--environment", "staging", "-env", "prod", "whoami"}), 0);
    EXPECT_EQ(seenSettings->environment, "prod");
}

// "-json" is kept by the tool and rewritten as "--json" in the tool's list; the directory stays
// with the tool and the other flags go to go test in order.
TEST_F(RunTest, ModuleTestPassesGoTestFlagsThrough) {
    auto [cliArgs, goArgs] = splitTestArguments({"module", "test", "dir", "-run", "TestX", "-json", "-v"});
    EXPECT_EQ(cliArgs, (std::vector<std::string>{"module", "test", "dir", "--json"}));
    EXPECT_EQ(goArgs, (std::vector<std::string>{"-run", "TestX", "-v"}));

    // A global flag before "module" stays in the tool's list, and with no directory the first go
    // test flag starts the pass-through.
    auto [noDir, goArgs2] = splitTestArguments({"--json", "module", "test", "-count=1"});
    EXPECT_EQ(noDir, (std::vector<std::string>{"--json", "module", "test"}));
    EXPECT_EQ(goArgs2, (std::vector<std::string>{"-count=1"}));

    // --watch is the tool's wherever it stands, and right after "test" it comes before the directory.
    struct {
        // Only the exact watch flag is the tool's, so "-watchdog" passes through. "dir" after
        // "-count=1" is go test's, because the directory is taken only before the first go test
        // argument.
        std::vector<std::string> args, cli, goTest;
    } watchCases[] = {
        {{"module", "test", "--watch", "dir", "-v"}, {"module", "test", "--watch", "dir"}, {"-v"}},
        {{"module", "test", "-watch"}, {"module", "test", "-watch"}, {}},
        {{"module", "test", "dir", "-run", "X", "--watch"}, {"module", "test", "dir", "--watch"}, {"-run", "X"}},
        {{"module", "test", "--watch", "-count=1", "dir"}, {"module", "test", "--watch"}, {"-count=1", "dir"}},
        {{"module", "test", "dir", "-watch=false", "-watchdog"}, {"module", "test", "dir", "-watch=false"}, {"-watchdog"}},
    };
    for (const auto& c : watchCases) {
        auto [cli, goTest] = splitTestArguments(c.args);
        EXPECT_EQ(cli, c.cli);
        EXPECT_EQ(goTest, c.goTest);
    }
    // Through `run` the watch option is set and the handler sees only the directory as a
    // positional.
    EXPECT_EQ(run({"module", "test", "--watch", "mod", "-v"}), 0);
    EXPECT_TRUE(seenOpts.watch);
    EXPECT_EQ(seenArgs, (std::vector<std::string>{"mod"}));
    out.str("");

    // -json placed after go test flags still selects JSON output for the command's result.
    EXPECT_EQ(run({"module", "test", "mod", "-run", "X", "-json"}), 0);
    EXPECT_EQ(seenArgs, (std::vector<std::string>{"mod"}));
    EXPECT_EQ(out.str(), R"({"command":"module test"})" "\n");
}

// -h and --help are the command's until an argument for go test has come (the directory and the tool's own
// flags are none); after one, or after "--", they are go test's. "--" itself never reaches go test.
TEST_F(RunTest, ModuleTestHelpBeforeAnyGoTestArgument) {
    // `verbatim` defaults to npos, the value expected when neither "--" nor -args appears.
    struct {
        std::vector<std::string> args, cli, goTest;
        std::size_t verbatim = std::string::npos;
    } cases[] = {
        {{"module", "test", "--help"}, {"module", "test", "--help"}, {}},
        {{"module", "test", "-h"}, {"module", "test", "-h"}, {}},
        {{"module", "test", "dir", "-help"}, {"module", "test", "dir", "-help"}, {}},
        {{"module", "test", "--watch", "-h"}, {"module", "test", "--watch", "-h"}, {}},
        {{"module", "test", "--wasm", "--compiler", "go", "--time-limit=5s", "-h"},
         {"module", "test", "-h"}, {"--wasm", "--compiler", "go", "--time-limit=5s"}},
        {{"module", "test", "-v", "-h"}, {"module", "test"}, {"-v", "-h"}},
        {{"module", "test", "dir", "-run", "X", "--help"}, {"module", "test", "dir"}, {"-run", "X", "--help"}},
        {{"module", "test", "--", "-h"}, {"module", "test"}, {"-h"}, 0},
        {{"module", "test", "dir", "--", "-run", "X", "-json"}, {"module", "test", "dir"}, {"-run", "X", "-json"}, 0},
        // From -args on everything is the test binary's: no watch, no JSON, no help of the tool's.
        {{"module", "test", "-run", "X", "-args", "-watch", "--json", "-h", "--wasm"},
         {"module", "test"}, {"-run", "X", "-args", "-watch", "--json", "-h", "--wasm"}, 2},
        {{"module", "test", "--wasm", "--args", "-test.v"}, {"module", "test"}, {"--wasm", "--args", "-test.v"}, 1},
        {{"module", "test", "--", "--wasm", "-watch"}, {"module", "test"}, {"--wasm", "-watch"}, 0},
    };
    for (const auto& c : cases) {
        // Preset to a value no case expects, so every case proves that `splitTestArguments` writes
        // the index, npos included. For "-run X -args ..." the index is 2, the place of "-args" in
        // the go test list; after "--" it is 0, because "--" itself is dropped.
        std::size_t verbatim = 7;
        auto [cli, goTest] = splitTestArguments(c.args, &verbatim);
        EXPECT_EQ(cli, c.cli) << ::testing::PrintToString(c.args);
        EXPECT_EQ(goTest, c.goTest) << ::testing::PrintToString(c.args);
        EXPECT_EQ(verbatim, c.verbatim) << ::testing::PrintToString(c.args);
    }
    // The command's own help is printed and the handler never runs.
    EXPECT_EQ(run({"module", "test", "--help"}), 0);
    EXPECT_THAT(out.str(), StartsWith("ostrel module test [directory] [go test flags]"));
    EXPECT_THAT(out.str(), ::testing::Not(HasSubstr("ran module test")));
}

// `helpOf` clears stdout, requires exit 0 and returns what `run` printed.
TEST_F(RunTest, HelpTopics) {
    auto helpOf = [&](std::vector<std::string> args) {
        out.str("");
        EXPECT_EQ(run(args), 0);
        return out.str();
    };
    // "help <topic>" and "<topic> --help" must print identical text.
    std::string rows = helpOf({"help", "catalog", "rows"});
    EXPECT_EQ(rows, helpOf({"catalog", "rows", "--help"}));
    EXPECT_EQ(rows,
              "ostrel catalog rows <module>/<catalog> [--key <key>] [--limit 50] [--cursor <cursor>]\n\n"
              "List one page of draft records in catalog order. --key matches the exact declared key. cursor_expired "
              "requires reading from the first page again.\n\n" + settingsParagraph() + "\n");
    // -h before the command words asks for the general usage, not the topic's help.
    EXPECT_EQ(helpOf({"-h", "catalog", "rows"}), usageText() + "\n");
    EXPECT_EQ(helpOf({"help"}), usageText() + "\n");
    EXPECT_EQ(helpOf({"whoami", "-help"}), helpOf({"help", "whoami"}));

    // A topic can have several synopsis lines; all of them are kept, including later ones that
    // begin with the same prefix.
    std::string publish = helpOf({"help", "module", "publish"});
    EXPECT_THAT(publish, StartsWith("ostrel module publish [--release] [--shared] [--allow-breaking] [--compiler tinygo|go] [directory]\n"
                                    "ostrel module publish puts the module on staging only"));
    EXPECT_THAT(publish, HasSubstr("\nostrel module publish --release writes ostrel.lock.json"));
    EXPECT_THAT(helpOf({"help", "module", "require"}),
                StartsWith("ostrel module require <module>@<range> [directory]      Copy the built manifest"));
    EXPECT_THAT(helpOf({"help", "module", "require"}), HasSubstr("\nostrel module require <dependency directory> [directory]\n\n"));
    EXPECT_THAT(helpOf({"help", "logs"}), StartsWith("ostrel logs [--env staging|prod] [--module <module>] [--function <function>] "
                                                     "[--player <id>] [--errors] [--since <1h or time>]\n\nRead recent calls."));
    EXPECT_THAT(helpOf({"login", "--help"}),
                StartsWith("ostrel login [--address <url>] [--no-browser]           Open the Dashboard in the browser"));

    out.str("");
    // In JSON mode general help is the whole usage text as a string under "usage".
    EXPECT_EQ(run({"help", "--json"}), 0);
    EXPECT_EQ(out.str(), "{\"usage\":" + json::quoteString(usageText(), false) + "}\n");
}

// In plain mode both notices fire after a successful command, while --json suppresses only the
// release notes.
TEST_F(RunTest, ResultsAndNotices) {
    EXPECT_EQ(run({"whoami"}), 0);
    EXPECT_EQ(out.str(), "ran whoami\n");
    EXPECT_EQ(releaseNotes, 1);
    EXPECT_EQ(updateNotices, 1);

    out.str("");
    EXPECT_EQ(run({"whoami", "--json"}), 0);
    EXPECT_EQ(out.str(), R"({"command":"whoami"})" "\n");
    EXPECT_EQ(releaseNotes, 1);  // no release notes in JSON mode
    EXPECT_EQ(updateNotices, 2);

    EXPECT_EQ(run({"update"}), 0);
    EXPECT_EQ(updateNotices, 2);  // update never shows the update notice
}

TEST_F(RunTest, FailuresKeepCodeFieldsAndFullMessage) {
    EXPECT_EQ(run({"fail", "--json"}), 5);
    EXPECT_EQ(out.str(),
              R"({"error":{"code":"row_changed","message":"update row: stale <row> & more","path":"rows.3"},"problems":[{"path":"a"}]})" "\n");
    out.str("");
    EXPECT_EQ(run({"plain", "--json"}), 1);
    EXPECT_EQ(out.str(), R"({"error":{"code":"failed","message":"read x: <gone> & lost"}})" "\n");
    EXPECT_EQ(run({"plain"}), 1);
    EXPECT_EQ(err.str(), "ostrel: read x: <gone> & lost\n");
    err.str("");
    // `notBuilt` turns the command into a plain failure with exit 1 and a message naming the
    // command.
    EXPECT_EQ(run({"logs"}), 1);
    EXPECT_EQ(err.str(), "ostrel: ostrel logs is not built yet\n");
}

// Only the lone word is the host mode; `UsageErrors` shows "host x" as an unknown command. Host
// failures are prefixed "ostrel host:" instead of "ostrel:".
TEST_F(RunTest, HostOnlyAsTheSingleArgument) {
    EXPECT_EQ(run({"host"}), 0);
    EXPECT_EQ(out.str(), "hosting\n");
    table.host = [](environment&) { throw error("stdin closed badly"); };
    EXPECT_EQ(run({"host"}), 1);
    EXPECT_EQ(err.str(), "ostrel host: stdin closed badly\n");
}

// `parseInt64` follows Go's integer syntax: 0x, 0o and 0b prefixes, a leading 0 for octal (so "08"
// fails), and single underscores between digits. It also reports range errors apart from parse
// errors.
TEST(Flags, IntegersAndBooleansAsGoReadsThem) {
    struct {
        std::string in;
        bool ok;
        std::int64_t want;
        std::string err;
    } cases[] = {
        {"42", true, 42, ""},          {"-7", true, -7, ""},          {"+3", true, 3, ""},
        {"0x1f", true, 31, ""},        {"0o17", true, 15, ""},        {"017", true, 15, ""},
        {"0b101", true, 5, ""},        {"1_000", true, 1000, ""},     {"0", true, 0, ""},
        {"9223372036854775807", true, INT64_MAX, ""},
        {"-9223372036854775808", true, INT64_MIN, ""},
        {"9223372036854775808", false, 0, "value out of range"},
        {"", false, 0, "parse error"}, {"1.5", false, 0, "parse error"}, {"08", false, 0, "parse error"},
        {"_1", false, 0, "parse error"}, {"1__0", false, 0, "parse error"}, {"0x", false, 0, "parse error"},
        // Go stops at the digit that overflows: a bad character after it is never reached.
        {"99999999999999999999x", false, 0, "value out of range"},
        {"-99999999999999999999x", false, 0, "value out of range"},
        {"0x1ffffffffffffffffz", false, 0, "value out of range"},
        {"99999999999999999999_", false, 0, "value out of range"},
        {"9223372036854775808x", false, 0, "parse error"},
    };
    for (const auto& c : cases) {
        std::int64_t n = 0;
        std::string err;
        EXPECT_EQ(parseInt64(c.in, n, err), c.ok) << c.in;
        if (c.ok) EXPECT_EQ(n, c.want) << c.in;
        else EXPECT_EQ(err, c.err) << c.in;
    }
    // Case forms like "T" and "False" are accepted as Go's strconv.ParseBool does; words like
    // "yes" are not.
    bool b = false;
    EXPECT_TRUE(parseBool("T", b) && b);
    EXPECT_TRUE(parseBool("False", b) && !b);
    EXPECT_FALSE(parseBool("yes", b));
}

// A boolean flag without "=" never consumes the next word, so "false" becomes a positional.
// `o.set` records each flag's name without dashes, in the order given.
TEST(Flags, BooleanNeverTakesTheNextArgument) {
    options o;
    parseOutcome outcome;
    auto pos = parseArguments({"--follow", "false", "--json=false", "-errors=1"}, o, outcome);
    EXPECT_FALSE(outcome.failed());
    EXPECT_TRUE(o.follow);
    EXPECT_FALSE(o.json);
    EXPECT_TRUE(o.errors);
    EXPECT_EQ(pos, (std::vector<std::string>{"false"}));
    EXPECT_EQ(o.set, (std::vector<std::string>{"follow", "json", "errors"}));
}

TEST(Usage, ShapeOfTheText) {
    const std::string& text = usageText();
    // The usage text must have exactly 148 lines and no trailing newline; callers and tests append
    // the final newline themselves.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n') + 1, 148);
    EXPECT_NE(text.back(), '\n');
    EXPECT_THAT(text, HasSubstr("The address is https://api.ostrel.dev by default."));
    // 44 topics, each needing a synopsis line indented by two spaces in the usage text.
    EXPECT_EQ(helpTable().size(), 44u);
    // Every help topic has a synopsis line of its own.
    for (const auto& [name, _] : helpTable())
        EXPECT_THAT(text, HasSubstr("  ostrel " + std::string(name))) << name;
}

}  // namespace
}  // namespace ostrel::cli
