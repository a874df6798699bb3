/*
 * Builds the help texts: the full usage text, the settings paragraph and the table that pairs each
 * help topic's command words with its paragraph. The usage text and the settings paragraph are
 * built once, on first use, with the @ADDRESS@ marker replaced by the built-in default address.
 * `commandHelp` takes those lines of the usage text that belong to one topic, then adds the
 * topic's paragraph and the settings paragraph. It returns that text both as plain text and as a
 * {"usage": text} JSON value.
 */
#include "cli/usage.h"

#include <fmt/format.h>

#include "base/constants.h"
#include "base/failure.h"

namespace ostrel::cli {

namespace {

// Replaces only the first @ADDRESS@; text without the marker comes back unchanged.
std::string withAddress(std::string text) {
    const std::string_view marker = "@ADDRESS@";
    auto at = text.find(marker);
    if (at != std::string::npos) text.replace(at, marker.size(), defaultAddress);
    return text;
}

// Strips only spaces, not tabs. An empty or all-space view gives an empty string; for example "
// ostrel x  " becomes "ostrel x".
std::string trim(std::string_view s) {
    auto b = s.find_first_not_of(' ');
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(' ');
    return std::string(s.substr(b, e - b + 1));
}

}  // namespace

// A function-local static is built once on first call, and C++ makes that start-up safe across
// threads. The returned reference stays valid for the rest of the program. The included file
// supplies the string expression passed to `withAddress`.
const std::string& usageText() {
    static const std::string text = withAddress(
#include "cli/usage_text.inc"
    );
    return text;
}

const std::string& settingsParagraph() {
    // Ends without a newline, so `commandHelp` ends its text with this paragraph and the printer
    // adds the final newline.
    static const std::string text = withAddress(
        "The commands read the address, the project and the environment from the nearest ostrel.json up from the current\n"
        "directory; --address, --project and --environment (or --env) override it, and OSTREL_URL overrides the address. "
        "OSTREL_TOKEN, a\n"
        "personal access token, overrides the token kept by ostrel login. The address is @ADDRESS@ by default.");
    return text;
}

// Keys are the command words after "ostrel", compared exactly by `isHelpTopic` and `commandHelp`.
// "help" and "host" are absent, so asking for help on either is a usage error. The string_views
// refer to string literals, which have static storage, so they never dangle.
const std::vector<std::pair<std::string_view, std::string_view>>& helpTable() {
    static const std::vector<std::pair<std::string_view, std::string_view>> table = {
        {"login", "Approve device sign-in in the browser and keep a personal access token. --no-browser prints the approval URL."},
        {"logout", "Revoke the kept personal access token for this address and forget it."},
        {"whoami", "Show the signed-in operator and service address."},
        {"project list", "List the projects available to the signed-in operator."},
        {"project use", "Select a project by ID or unique name, writing ostrel.json. Staging is the default environment."},
        {"agent init", "Install the served Ostrel skill and update the Ostrel block of AGENTS.md in the game repository."},
        {"module install", "Install a published module version and its required dependencies into the draft. Reports catalog problems. Requires staging."},
        {"module new", "Create a module directory with manifest.json, source, test and author instructions."},
        {"module test", "Generate the module and run its Go tests. Remaining flags are passed to go test. --watch runs them again whenever the module's sources change; --wasm runs them against the module's WebAssembly build. -h and --help show this help unless a go test flag or -- comes before them. Under --wasm a call of a module function that runs longer than --time-limit (else OSTREL_WASM_TIME_LIMIT, else 30s; 0 for none) fails as over the time limit and the other tests go on."},
        {"module generate", "Generate module contract bindings from manifest.json and check compatibility with ostrel.lock.json. --check writes nothing and fails with stale, showing a diff of each generated file that is missing or out of date, so CI can verify the committed bindings are current. (Nothing but go.work, which every module command writes.)"},
        {"module build", "Generate and build the module with its manifest. --compiler selects tinygo or go."},
        {"module require", "Fetch a dependency contract from the service or a local module directory and declare the requirement."},
        {"module publish", "Build, upload and release a module to staging. --release publishes the declared version, otherwise a dev build. Own modules require Pro."},
        {"logs", "Read recent calls. Filter by --env, --module, --function, --player, --errors and --since. --follow keeps reading new calls."},
        {"completion", "Print a completion script for bash, zsh or fish with every command, its flags and their values."},
        {"update", "Download and verify the newest CLI release for this system and replace the binary."},
        {"version", "Show the CLI version and supported module ABI level."},
        {"doctor", "Check which Go, TinyGo and wasm-opt the module commands would use and why, whether the SDK is unpacked and the front end built, and the settings, without changing or downloading anything. One line per check with its status and the fix for each problem; --online also checks that the service answers. Exits 1 when module test or the default module build cannot run."},
        {"project create", "Create a Free project and print its ID. Select it separately with project use <id>."},
        {"project show", "Show the selected project, role, plan and day start."},
        {"module list", "List one page of available published versions, or installed modules with --installed. --module filters available versions by slug."},
        {"module show", "Show the installed version by default, otherwise the compatible version installation would choose, or the exact @version. Includes the manifest, types, dependencies and sample descriptions."},
        {"module apply-sample", "Apply a sample of the installed version. Existing keyed and single rows are skipped. Unkeyed catalogs can append rows on repeated application."},
        {"catalog list", "List one page of catalog declarations of the installed module."},
        {"catalog show", "Show the catalog declaration and the module types needed to interpret its schema."},
        {"catalog rows", "List one page of draft records in catalog order. --key matches the exact declared key. cursor_expired requires reading from the first page again."},
        {"catalog get-row", "Read one draft record with its ID, version and body."},
        {"catalog add-row", "Create a draft record from a JSON object in --file. Use --file - for stdin."},
        {"catalog update-row", "Replace the record body with --file, using --expected-version from the last read. A conflict returns the current row."},
        {"catalog delete-row", "Delete the draft record with the specified ID."},
        {"catalog move-row", "Move a record after --after <id>, or to the beginning when --after is absent."},
        {"currency list", "List the currencies of the draft."},
        {"currency create", "Create a currency from --file containing slug, name and optional icon and clientVisible."},
        {"currency update", "Update the currency from --file containing name, icon and clientVisible. Its slug stays the same."},
        {"currency delete", "Delete a draft currency. The service refuses it while draft content refers to it."},
        {"environment show", "Show the selected environment, readable SDK key and allowed browser origins."},
        {"environment set-origins", "Save the complete staging browser origin list from --file containing allowedOrigins. Read and preserve needed existing origins. Requires owner."},
        {"release check", "Validate the whole draft without publishing. Returns valid, revision and structured problems. Invalid drafts exit 5."},
        {"release publish", "Publish the checked draft revision to staging. --expected-revision is required. A changed draft returns draft_changed."},
        {"release list", "List one page of releases of the selected environment, newest first."},
        {"release show", "Show the modules and content of one release of the selected environment."},
        {"image upload", "Upload a png, jpeg or webp of at most 1 MB from --file. Returns its URL."},
        {"client generate", "Generate the typed game client with --lang csharp|ts and --output <file>. --release-version N selects an exact release, otherwise the newest. Set --game-address to the game API address."},
        {"server generate", "Generate a typed game server client with --lang ts|csharp|go and --output. --release-version N selects an exact release, otherwise the newest."},
    };
    return table;
}

// Linear search over the topics; a topic must match a key exactly, with no trimming or case
// folding.
bool isHelpTopic(std::string_view topic) {
    for (const auto& [name, _] : helpTable())
        if (name == topic) return true;
    return false;
}

result commandHelp(const std::string& topic) {
    // Wraps a help text as {"usage": text}, so JSON output carries the same string as plain
    // output.
    auto usageValue = [](const std::string& text) {
        json::value v = json::value::map();
        v.set("usage", json::value::string(text));
        return v;
    };
    // An empty topic gives the whole usage text; that is what a bare `help` prints.
    if (topic.empty()) return {usageText(), usageValue(usageText())};
    std::string_view paragraph;
    bool found = false;
    // The loop does not stop at a match, so a later duplicate key would supply the paragraph.
    for (const auto& [name, text] : helpTable())
        if (name == topic) {
            paragraph = text;
            found = true;
        }
    // Reported as a usage error; `UsageErrors` shows it as `no help for "help"` with exit 2.
    if (!found) throw usageError("no help for {}", quote(topic));

    const std::string prefix = "ostrel " + topic;
    std::vector<std::string> kept;
    std::string_view all = usageText();
    std::size_t start = 0;
    // The <= makes the last line, which has no newline after it, get read too; after it `start`
    // goes past the end and the loop stops.
    while (start <= all.size()) {
        auto end = all.find('\n', start);
        if (end == std::string_view::npos) end = all.size();
        // Trimming removes the two-space indent of the usage lines before the prefix test.
        std::string line = trim(all.substr(start, end - start));
        // The line must be the bare prefix or continue with a space, so the topic "catalog rows"
        // takes "ostrel catalog rows <module>/<catalog> ...", including any description on that
        // line, but no line for a longer command word. For example, "module show" never takes
        // lines that begin "ostrel module show-x".
        if (line == prefix || line.starts_with(prefix + " ")) kept.push_back(line);
        start = end + 1;
    }
    // With no matching usage line, the bare "ostrel <topic>" serves as the synopsis.
    if (kept.empty()) kept.push_back(prefix);
    std::string text;
    for (const auto& line : kept) text += line + "\n";
    // Layout: the synopsis lines, a blank line, the paragraph, a blank line, the settings
    // paragraph. There is no trailing newline; the printer adds one, as `HelpTopics` expects.
    text += fmt::format("\n{}\n\n{}", paragraph, settingsParagraph());
    return {text, usageValue(text)};
}

}  // namespace ostrel::cli
