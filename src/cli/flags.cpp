/*
 * Implements the global flag parser. Each flag name in a table maps to a member pointer of
 * options, and the variant alternative it holds decides how a value is read: bool, string or
 * int64. parseArguments cuts off everything after the first "--", then alternates parseFlags runs
 * with single positionals. parseFlags fills opts through the member pointer and records each name
 * it sets. Integer and boolean values follow Go's base-0 ParseInt and ParseBool rules through
 * parseInt64, underscoreOK and parseBool. Failures go into parseOutcome rather than exceptions,
 * and parsing stops at the first one.
 */
#include "cli/flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <variant>

#include "base/failure.h"

namespace ostrel::cli {

// A linear search over the recorded names. An alias is recorded under its own name, so
// wasSet("environment") is false when only --env was given.
bool options::wasSet(std::string_view name) const { return std::find(set.begin(), set.end(), name) != set.end(); }

namespace {

using target = std::variant<bool options::*, std::string options::*, std::int64_t options::*>;

// One entry of flagTable. "environment" and "env" both point at options::environment, so either
// fills the same string, and the later one on the command line wins.
struct flagDef {
    std::string_view name;
    target field;
};

// In the order the flags are defined.
const flagDef flagTable[] = {
    {"json", &options::json},
    {"version", &options::version},
    {"allow-breaking", &options::allowBreaking},
    {"shared", &options::shared},
    {"release", &options::release},
    {"compiler", &options::compiler},
    {"address", &options::address},
    {"project", &options::project},
    {"environment", &options::environment},
    {"lang", &options::lang},
    {"output", &options::output},
    {"game-address", &options::gameAddress},
    {"namespace", &options::namespaceName},
    {"package", &options::package},
    {"module", &options::module},
    {"function", &options::function},
    {"player", &options::player},
    {"errors", &options::errors},
    {"since", &options::since},
    {"follow", &options::follow},
    {"no-browser", &options::noBrowser},
    {"file", &options::file},
    {"limit", &options::limit},
    {"cursor", &options::cursor},
    {"key", &options::key},
    {"installed", &options::installed},
    {"online", &options::online},
    {"description", &options::description},
    {"day-start", &options::dayStart},
    {"expected-version", &options::expectedVersion},
    {"expected-revision", &options::expectedRevision},
    {"release-version", &options::releaseVersion},
    {"after", &options::after},
    {"note", &options::note},
    {"watch", &options::watch},
    {"env", &options::environment},
    {"check", &options::check},
    {"time-limit", &options::timeLimit},
};

// Returns the first match in table order, or nullptr for any unknown name, including help and h,
// which parseFlags handles itself.
const flagDef* findFlag(std::string_view name) {
    for (const auto& f : flagTable)
        if (f.name == name) return &f;
    return nullptr;
}

// saw tracks the class of the last character: '^' at the start, '0' for a digit or base prefix,
// '_' for an underscore, '!' for anything else. "1__2" fails at the second '_', "0x_1" passes
// because the prefix counts as a digit, and "1_" fails at the end.
bool underscoreOK(std::string_view s) {
    // Underscores must separate digits (or follow the base prefix), as Go requires with base 0.
    char saw = '^';
    std::size_t i = 0;
    // The sign is skipped so that "-1_0" is judged like "1_0".
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0') {
        // OR-ing 0x20 lowercases letters, so "0X", "0B" and "0O" count as prefixes too.
        char c = static_cast<char>(s[1] | 0x20);
        if (c == 'x' || c == 'b' || c == 'o') {
            hex = c == 'x';
            i = 2;
            saw = '0';
        }
    }
    for (; i < s.size(); i++) {
        char c = s[i];
        if ((c >= '0' && c <= '9') || (hex && ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'))) {
            saw = '0';
            continue;
        }
        if (c == '_') {
            if (saw != '0') return false;
            saw = '_';
            continue;
        }
        if (saw == '_') return false;
        saw = '!';
    }
    return saw != '_';
}

}  // namespace

// Names come in flagTable order, and both "environment" and "env" are listed.
std::vector<std::string_view> flagNames() {
    std::vector<std::string_view> out;
    for (const auto& f : flagTable) out.push_back(f.name);
    return out;
}

// Unknown names give false, just as boolean flags do.
bool flagTakesValue(std::string_view name) {
    const flagDef* f = findFlag(name);
    return f && !std::holds_alternative<bool options::*>(f->field);
}

// err is preset so that every early false return carries "parse error". It is cleared only on
// success.
bool parseInt64(std::string_view s, std::int64_t& out, std::string& err) {
    err = "parse error";
    if (s.empty()) return false;
    std::string_view digits = s;
    bool negative = false;
    if (digits[0] == '+' || digits[0] == '-') {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    int base = 10;
    bool prefixed = false;
    // A leading zero followed by another character picks the base. "0x1F" is 16, "0b101" is 2 and
    // "0o17" is 8. For "017" only the "0" is removed, leaving octal digits "17". A lone "0" stays
    // base 10.
    if (digits.size() >= 1 && digits[0] == '0') {
        if (digits.size() >= 2) {
            char c = static_cast<char>(digits[1] | 0x20);
            if (c == 'x') { base = 16; digits.remove_prefix(2); prefixed = true; }
            else if (c == 'b') { base = 2; digits.remove_prefix(2); prefixed = true; }
            else if (c == 'o') { base = 8; digits.remove_prefix(2); prefixed = true; }
            else { base = 8; digits.remove_prefix(1); prefixed = true; }
        }
    }
    // A sign alone, or "0x" or "0b" with nothing after, has no digits and fails.
    if (digits.empty() && !(prefixed && base == 8)) return false;
    bool underscores = false;
    // The 128-bit accumulator holds one step past the uint64 maximum without wrapping, so the
    // overflow test after each digit is exact.
    unsigned __int128 n = 0;
    bool overflow = false;
    for (char c : digits) {
        int d;
        if (c == '_') { underscores = true; continue; }
        if (c >= '0' && c <= '9') d = c - '0';
        else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') d = (c | 0x20) - 'a' + 10;
        else return false;
        if (d >= base) return false;
        n = n * static_cast<unsigned>(base) + static_cast<unsigned>(d);
        // Go stops at the digit that overflows 64 bits: what follows it is never looked at.
        if (n > static_cast<unsigned __int128>(std::numeric_limits<std::uint64_t>::max())) {
            overflow = true;
            break;
        }
    }
    // Overflow is reported before the underscore check, so an overlong number with misplaced
    // underscores still says "value out of range".
    if (overflow) {
        err = "value out of range";
        return false;
    }
    if (underscores && !underscoreOK(s)) return false;
    // The limit is 2^63-1 for positive values and 2^63 for negative ones. "-9223372036854775808"
    // therefore parses, while "9223372036854775808" is out of range.
    const unsigned __int128 limit = static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
    if (n > limit) {
        err = "value out of range";
        return false;
    }
    // Negating in 128 bits turns 2^63 into the int64 minimum without signed overflow.
    out = negative ? static_cast<std::int64_t>(-static_cast<__int128>(n)) : static_cast<std::int64_t>(n);
    err.clear();
    return true;
}

bool parseBool(std::string_view s, bool& out) {
    // Only these exact spellings are accepted. "yes", "TRue" or "true " all fail.
    static const std::string_view yes[] = {"1", "t", "T", "TRUE", "true", "True"};
    static const std::string_view no[] = {"0", "f", "F", "FALSE", "false", "False"};
    for (auto y : yes)
        if (s == y) { out = true; return true; }
    for (auto n : no)
        if (s == n) { out = false; return true; }
    return false;
}

// Returns the index of the first argument not consumed. After an error or help, it is the index
// just past the offending flag.
std::size_t parseFlags(const std::vector<std::string>& args, std::size_t start, options& opts, parseOutcome& outcome) {
    std::size_t i = start;
    while (i < args.size()) {
        const std::string& s = args[i];
        // "-" alone or any word without a leading dash ends the run, and the caller treats it as a
        // positional.
        if (s.size() < 2 || s[0] != '-') break;
        std::size_t dashes = 1;
        if (s[1] == '-') {
            dashes = 2;
            if (s.size() == 2) {  // a lone "--" ends the flags
                i++;
                break;
            }
        }
        std::string name = s.substr(dashes);
        // Rejects forms such as "---x", "--=x" and "-=x".
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            outcome.error = fmt::format("bad flag syntax: {}", s);
            return i;
        }
        i++;
        bool hasValue = false;
        std::string value;
        // For "--lang=elvish" the name becomes "lang" and the value "elvish". "--lang=" gives an
        // empty value that still counts as given.
        if (auto eq = name.find('=', 1); eq != std::string::npos) {
            value = name.substr(eq + 1);
            hasValue = true;
            name.resize(eq);
        }
        const flagDef* def = findFlag(name);
        if (!def) {
            // help and h are recognized only because they are not in the table. Parsing returns at
            // once, and later arguments stay unread.
            if (name == "help" || name == "h") {
                outcome.help = true;
                return i;
            }
            outcome.error = fmt::format("flag provided but not defined: -{}", name);
            return i;
        }
        if (auto b = std::get_if<bool options::*>(&def->field)) {
            // A bare boolean means true, and "--json=false" sets false. With "--json false", the
            // word "false" is not consumed and ends up positional.
            bool v = true;
            if (hasValue && !parseBool(value, v)) {
                outcome.error = fmt::format("invalid boolean value {} for -{}: parse error", quote(value), name);
                return i;
            }
            opts.*(*b) = v;
        } else {
            // A non-boolean flag takes the next argument even if it looks like a flag: "--output
            // --json" sets output to "--json".
            if (!hasValue && i < args.size()) {
                value = args[i++];
                hasValue = true;
            }
            if (!hasValue) {
                outcome.error = fmt::format("flag needs an argument: -{}", name);
                return i;
            }
            if (auto str = std::get_if<std::string options::*>(&def->field)) {
                opts.*(*str) = value;
            } else {
                // Only the int64 alternative remains here, so std::get cannot throw.
                auto num = std::get<std::int64_t options::*>(def->field);
                std::int64_t n = 0;
                std::string err;
                if (!parseInt64(value, n, err)) {
                    outcome.error = fmt::format("invalid value {} for flag -{}: {}", quote(value), name, err);
                    return i;
                }
                opts.*num = n;
            }
        }
        // The name is recorded only after its value was stored, and once for each time the flag
        // appears.
        opts.set.push_back(name);
    }
    return i;
}

// The split happens before parsing, so a "--" is never taken as a flag value. For
// {"a","--json","b","--","-x"}, json is set and the positionals are a, b, -x.
std::vector<std::string> parseArguments(const std::vector<std::string>& args, options& opts, parseOutcome& outcome) {
    std::vector<std::string> flagArgs = args, rest;
    if (auto it = std::find(flagArgs.begin(), flagArgs.end(), "--"); it != flagArgs.end()) {
        rest.assign(it + 1, flagArgs.end());
        flagArgs.erase(it, flagArgs.end());
    }
    std::vector<std::string> positionals;
    std::size_t i = 0;
    while (true) {
        // Each call resumes at i and stops at a non-flag, which is then taken as the next
        // positional.
        i = parseFlags(flagArgs, i, opts, outcome);
        // On failure the positionals found so far are returned, and the caller reads outcome.
        if (outcome.failed()) return positionals;
        if (i >= flagArgs.size()) break;
        positionals.push_back(flagArgs[i++]);
    }
    positionals.insert(positionals.end(), rest.begin(), rest.end());
    return positionals;
}

}  // namespace ostrel::cli
