/*
 * Builds shell completion scripts for bash, zsh and fish from the command table. completionModel
 * flattens the table once into first words, the second words of each group, commands sorted by
 * name, and the flags that take a value. shCore turns that into shell functions that bash and zsh
 * share, and each shell's script adds its own entry function and a registration for each name in
 * the model. completionScript picks the script by shell name, rejects any other name with a usage
 * error and drops the final newline.
 */
#include "cli/completion.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "base/failure.h"
#include "cli/flags.h"

namespace ostrel::cli {

namespace {

// `run` answers these itself; they are commands to the user all the same.
const char* const frameCommands[] = {"help", "version"};
// Before any command word only the flags of the frame itself mean something.
const char* const frameFlags[] = {"--help", "--json", "--version"};
// What the frame's own commands read: help and version print JSON with --json.
const char* const frameCommandFlags[] = {"--help", "--json"};

// A word in single quotes, for sh and fish alike (the table's names and values hold no backslash, which
// the two read differently inside quotes).
std::string shellWord(std::string_view s) {
    // Each single quote closes the quoted word, adds an escaped quote and reopens it, e.g. it's
    // becomes 'it'\''s'.
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

std::string words(const std::vector<std::string>& list) {
    std::string out;
    for (const auto& w : list) out += (out.empty() ? "" : " ") + shellWord(w);
    return out;
}

// The last element of the path the tool was run by, when it is a plain command name that every shell takes
// as one word (a copy named ostrel-dev, a versioned ostrel1.9); empty otherwise.
std::string programName(std::string_view invokedAs) {
    // Only the last path element counts, e.g. /usr/local/bin/ostrel-dev gives ostrel-dev.
    if (auto slash = invokedAs.rfind('/'); slash != std::string_view::npos) invokedAs.remove_prefix(slash + 1);
    // A leading '-' would read as an option and a leading '.' lets in names like "..", so both
    // give an empty name.
    if (invokedAs.empty() || invokedAs[0] == '-' || invokedAs[0] == '.') return {};
    for (char c : invokedAs)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.' && c != '+') return {};
    return std::string(invokedAs);
}

// The table as completion sees it: the first words, the second words of each group, and for each command
// its flags (with "--help", which the parser answers for every command), in name order.
struct completionModel {
    std::vector<std::string> top;
    std::map<std::string, std::vector<std::string>> groups;
    std::vector<const command*> commands;
    std::vector<std::string> valueFlags;
    // The names the scripts complete: "ostrel", and the name the tool was run by when that is another
    // (written into the scripts as they are: programName lets through no character a shell reads).
    std::vector<std::string> names{"ostrel"};

    completionModel(const commandTable& table, std::string_view invokedAs) {
        // The name the tool was run by is added only when it differs from "ostrel", so names holds
        // no duplicate.
        if (std::string name = programName(invokedAs); !name.empty() && name != "ostrel") names.push_back(name);
        // help and version are seeded here because run answers them without table entries.
        std::set<std::string> first(std::begin(frameCommands), std::end(frameCommands));
        std::map<std::string, std::set<std::string>> second;
        for (const auto& c : table.commands) {
            commands.push_back(&c);
            // A two-word name such as "module test" adds "module" to the first words and "test" to
            // that group; the sets drop duplicates and keep the words sorted.
            auto space = c.name.find(' ');
            first.insert(c.name.substr(0, space));
            if (space != std::string::npos) second[c.name.substr(0, space)].insert(c.name.substr(space + 1));
        }
        // Name order decides the order of the case branches and of the fish lines.
        std::sort(commands.begin(), commands.end(), [](const command* a, const command* b) { return a->name < b->name; });
        top.assign(first.begin(), first.end());
        for (auto& [group, names] : second) groups[group].assign(names.begin(), names.end());
        // The scripts strip a flag's leading dashes before matching it against this list.
        for (std::string_view name : flagNames())
            if (flagTakesValue(name)) valueFlags.emplace_back(name);
        std::sort(valueFlags.begin(), valueFlags.end());
    }

    static std::vector<std::string> flagsOf(const command& c) {
        // --help is added for every command because the parser answers it everywhere; the set
        // removes a duplicate and sorts the flags.
        std::set<std::string> names{"--help"};
        for (const auto& f : c.flags) names.insert("--" + f.name);
        return {names.begin(), names.end()};
    }
};

// The part of the bash and zsh scripts that both shells run alike: given the word being completed and the
// words before it (without the program), it prints the candidates one a line, "@dir" for directories and
// "@file" for files.
std::string shCore(const completionModel& m) {
    std::string out;
    out += "_ostrel_takes_value() {\n    case \"$1\" in\n        ";
    // The value flags become one case pattern joined by '|', e.g. 'a'|'b') return 0.
    for (std::size_t i = 0; i < m.valueFlags.size(); i++) out += (i ? "|" : "") + shellWord(m.valueFlags[i]);
    out += ") return 0 ;;\n    esac\n    return 1\n}\n\n";

    out += "_ostrel_commands() {\n    printf '%s\\n' " + words(m.top) + "\n}\n\n";

    out += "_ostrel_subcommands() {\n    case \"$1\" in\n";
    for (const auto& [group, names] : m.groups)
        out += fmt::format("        {}) printf '%s\\n' {} ;;\n", shellWord(group), words(names));
    out += "    esac\n}\n\n";

    out += "_ostrel_flags() {\n    case \"$1\" in\n";
    // The empty command, before any command word, offers only the frame's own flags.
    out += fmt::format("        '') printf '%s\\n' {} ;;\n",
                       words(std::vector<std::string>(std::begin(frameFlags), std::end(frameFlags))));
    for (const char* name : frameCommands)
        out += fmt::format("        {}) printf '%s\\n' {} ;;\n", shellWord(name),
                           words(std::vector<std::string>(std::begin(frameCommandFlags), std::end(frameCommandFlags))));
    for (const command* c : m.commands)
        out += fmt::format("        {}) printf '%s\\n' {} ;;\n", shellWord(c->name), words(completionModel::flagsOf(*c)));
    out += "    esac\n}\n\n";

    // The case word joins command and flag, e.g. "module test --x", to match patterns built as
    // name + " --" + flag; a flag with no fixed values falls through to @file.
    out += "_ostrel_values() {\n    case \"$1 --$2\" in\n";
    for (const command* c : m.commands)
        for (const auto& f : c->flags)
            if (!f.values.empty())
                out += fmt::format("        {}) printf '%s\\n' {} ;;\n", shellWord(c->name + " --" + f.name),
                                   words(f.values));
    out += "        *) printf '%s\\n' @file ;;\n    esac\n}\n\n";

    out += "_ostrel_arguments() {\n    case \"$1\" in\n";
    for (const command* c : m.commands) {
        if (c->directories)
            out += fmt::format("        {}) printf '%s\\n' @dir ;;\n", shellWord(c->name));
        else if (!c->words.empty())
            out += fmt::format("        {}) [ \"$2\" -eq 0 ] && printf '%s\\n' {} ;;\n", shellWord(c->name), words(c->words));
    }
    out += "    esac\n    return 0\n}\n\n";

    // _ostrel_complete walks the words: after "--" every word is positional, a flag that takes a
    // value marks the next word as its value, a --flag=value word is passed over, and other words
    // count as positionals, keeping the first two. The command is two words when the first names a
    // group. Then a pending value flag lists its values, a word starting with '-' lists flags (or,
    // with '=', values prefixed by the flag), and otherwise commands, subcommands or arguments are
    // listed by count.
    out += R"SH(_ostrel_complete() {
    local cur="$1" w name flag="" pending="" rest="" p1="" p2="" n=0 cmd args
    shift
    for w in "$@"; do
        if [ -n "$pending" ]; then
            pending=""
            continue
        fi
        case "$rest$w" in
            --) rest=1 ;;
            -*=*) ;;
            -?*)
                name="${w#-}"
                name="${name#-}"
                if _ostrel_takes_value "$name"; then
                    pending=1
                    flag="$name"
                fi
                ;;
            *)
                n=$((n + 1))
                if [ "$n" -eq 1 ]; then p1="$w"; elif [ "$n" -eq 2 ]; then p2="$w"; fi
                ;;
        esac
    done
    if [ "$n" -ge 2 ] && [ -n "$(_ostrel_subcommands "$p1")" ]; then
        cmd="$p1 $p2"
        args=$((n - 2))
    else
        cmd="$p1"
        args=$((n - 1))
    fi
    if [ -n "$pending" ]; then
        _ostrel_values "$cmd" "$flag"
        return 0
    fi
    if [ -z "$rest" ]; then
        case "$cur" in
            -*=*)
                name="${cur%%=*}"
                flag="${name#-}"
                flag="${flag#-}"
                _ostrel_takes_value "$flag" || return 0
                _ostrel_values "$cmd" "$flag" | while IFS= read -r w; do
                    case "$w" in
                        @*) printf '%s\n' "$w" ;;
                        *) printf '%s=%s\n' "$name" "$w" ;;
                    esac
                done
                return 0
                ;;
            -*)
                _ostrel_flags "$cmd"
                return 0
                ;;
        esac
    fi
    if [ "$n" -eq 0 ]; then
        _ostrel_commands
    elif [ "$n" -eq 1 ] && [ -n "$(_ostrel_subcommands "$p1")" ]; then
        _ostrel_subcommands "$p1"
    else
        _ostrel_arguments "$cmd" "$args"
    fi
}
)SH";
    return out;
}

std::string bashScript(const completionModel& m) {
    // The entry function rebuilds --flag=value words that bash split at '=', completes with the
    // flag and '=' as a prefix, strips that prefix from the candidates, filters them by the
    // current word, and adds compgen directories or files for @dir or @file. complete -F registers
    // it for every name in the model.
    return "# bash completion for ostrel: source <(ostrel completion bash)\n\n" + shCore(m) + R"SH(
_ostrel() {
    local i cur="${COMP_WORDS[COMP_CWORD]}" prefix="" end=$COMP_CWORD
    # bash splits --flag=value at the "=": complete the value, and join the words before it again.
    if [[ $cur == "=" ]]; then
        prefix="${COMP_WORDS[COMP_CWORD-1]}="
        cur=""
        end=$((COMP_CWORD - 1))
    elif ((COMP_CWORD > 2)) && [[ ${COMP_WORDS[COMP_CWORD-1]} == "=" ]]; then
        prefix="${COMP_WORDS[COMP_CWORD-2]}="
        end=$((COMP_CWORD - 2))
    fi
    local -a before=()
    for ((i = 1; i < end; i++)); do
        if [[ ${COMP_WORDS[i]} == "=" && ${#before[@]} -gt 0 ]]; then
            before[${#before[@]}-1]+="=${COMP_WORDS[i+1]}"
            i=$((i + 1))
        else
            before+=("${COMP_WORDS[i]}")
        fi
    done
    local line list=() dirs="" files=""
    while IFS= read -r line; do
        case "$line" in
            @dir) dirs=1 ;;
            @file) files=1 ;;
            *) [[ $line == "$prefix"* ]] && list+=("${line#"$prefix"}") ;;
        esac
    done < <(_ostrel_complete "$prefix$cur" "${before[@]}")
    COMPREPLY=()
    for line in "${list[@]}"; do
        [[ $line == "$cur"* ]] && COMPREPLY+=("$line")
    done
    if [[ -n $dirs || -n $files ]]; then
        compopt -o filenames 2>/dev/null
        while IFS= read -r line; do
            COMPREPLY+=("$line")
        done < <(if [[ -n $dirs ]]; then compgen -d -- "$cur"; else compgen -f -- "$cur"; fi)
    fi
    return 0
}

)SH" + "\ncomplete -F _ostrel " + fmt::format("{}", fmt::join(m.names, " ")) + "\n";
}

std::string zshScript(const completionModel& m) {
    // zsh passes words[2,CURRENT-1] as the words before the cursor, leaving out the program;
    // compadd -Q adds candidates without quoting them, and for a --flag=value word compset -P
    // moves the part up to '=' into the prefix so file completion sees only the value.
    return "#compdef " + fmt::format("{}", fmt::join(m.names, " ")) +
           "\n# zsh completion for ostrel: source <(ostrel completion zsh) after compinit\n\n" + shCore(m) +
           R"SH(
_ostrel() {
    local cur="${words[CURRENT]}" line dirs="" files=""
    local -a list
    for line in "${(@f)$(_ostrel_complete "$cur" "${(@)words[2,CURRENT-1]}")}"; do
        case "$line" in
            @dir) dirs=1 ;;
            @file) files=1 ;;
            ?*) list+=("$line") ;;
        esac
    done
    (( ${#list} )) && compadd -Q -- "${list[@]}"
    if [[ -n $dirs || -n $files ]]; then
        [[ $cur == -*=* ]] && compset -P '*='
        if [[ -n $dirs ]]; then _path_files -/; else _files; fi
    fi
    return 0
}

)SH" + "\n(( $+functions[compdef] )) && compdef _ostrel " + fmt::format("{}", fmt::join(m.names, " ")) + "\n";
}

// fish completes through complete lines with -n conditions: __ostrel_positionals repeats the word
// walk of _ostrel_complete, __ostrel_at tests the number of positionals and the group, and
// __ostrel_is tests the command (two words when the first is a group) and, when given, the
// argument count.
std::string fishScript(const completionModel& m) {
    std::vector<std::string> groupNames;
    // The group names let __ostrel_is take two positionals as the command name.
    for (const auto& [group, _] : m.groups) groupNames.push_back(group);
    std::string out = "# fish completion for ostrel: ostrel completion fish | source\n\n";
    out += "function __ostrel_positionals --description 'The words before the cursor that are not flags or their values'\n";
    out += "    set -l pos\n    set -l pending 0\n    set -l rest 0\n";
    out += "    set -l tokens (commandline -opc)\n    set -e tokens[1]\n";
    out += "    for t in $tokens\n";
    out += R"SH(        if test $pending = 1
            set pending 0
            continue
        end
        if test $rest = 1
            set -a pos $t
            continue
        end
        switch $t
            case --
                set rest 1
            case '-*=*'
            case '-?*'
                if contains -- (string replace -r -- '^--?' '' $t) )SH" +
           words(m.valueFlags) + R"SH(
                    set pending 1
                end
            case '*'
                set -a pos $t
        end
    end
    for p in $pos
        echo $p
    end
end

function __ostrel_at --argument-names n group --description 'n words so far, the first of them group'
    set -l pos (__ostrel_positionals)
    test (count $pos) -eq $n; or return 1
    test -z "$group"; or test "$pos[1]" = "$group"
end

function __ostrel_is --argument-names cmd args --description 'The command is cmd, with args arguments so far'
    set -l pos (__ostrel_positionals)
    set -l n 1
    if test (count $pos) -ge 2; and contains -- "$pos[1]" )SH" +
           words(groupNames) + R"SH(
        set n 2
    end
    test (count $pos) -ge $n; or return 1
    test "$pos[1..$n]" = "$cmd"; or return 1
    test -z "$args"; or test (math (count $pos) - $n) -eq $args
end

)SH";
    // Every line completes each name the tool goes by.
    std::string complete = "complete";
    // complete -c is repeated for each name, so a single line covers every name the tool goes by.
    for (const auto& name : m.names) complete += " -c " + name;
    // -e erases earlier completions for the names, -f turns off file completion by default, help
    // is offered everywhere, and --json and --version only before any command word.
    for (const char* line : {" -e", " -f", " -l help", " -n '__ostrel_at 0' -l json", " -n '__ostrel_at 0' -l version"})
        out += complete + line + "\n";
    // The first words go in one quoted argument, which fish splits at spaces into candidates.
    out += complete + " -n '__ostrel_at 0' -a " + shellWord(fmt::format("{}", fmt::join(m.top, " "))) + "\n";
    for (const char* name : frameCommands)
        out += fmt::format("{} -n {} -l json\n", complete, shellWord(std::string("__ostrel_is ") + name));
    for (const auto& [group, names] : m.groups)
        out += fmt::format("{} -n {} -a {}\n", complete, shellWord("__ostrel_at 1 " + group),
                           shellWord(fmt::format("{}", fmt::join(names, " "))));
    for (const command* c : m.commands) {
        std::string is = "__ostrel_is " + shellWord(c->name);
        for (const auto& f : c->flags) {
            // -x completes from the fixed values only; -r -F makes a value flag without fixed
            // values take an argument completed as a file.
            out += fmt::format("{} -n {} -l {}", complete, shellWord(is), shellWord(f.name));
            if (!f.values.empty())
                out += " -x -a " + shellWord(fmt::format("{}", fmt::join(f.values, " ")));
            else if (flagTakesValue(f.name))
                out += " -r -F";
            out += "\n";
        }
        // Directories come from the current token; fixed words are offered only when the
        // condition's argument count is 0.
        if (c->directories)
            out += fmt::format("{} -n {} -a '(__fish_complete_directories (commandline -ct))'\n", complete,
                               shellWord(is));
        else if (!c->words.empty())
            out += fmt::format("{} -n {} -a {}\n", complete, shellWord(is + " 0"),
                               shellWord(fmt::format("{}", fmt::join(c->words, " "))));
    }
    return out;
}

}  // namespace

result completionScript(const commandTable& table, const std::string& shell, std::string_view invokedAs) {
    completionModel model(table, invokedAs);
    std::string script;
    if (shell == "bash") script = bashScript(model);
    else if (shell == "zsh") script = zshScript(model);
    else if (shell == "fish") script = fishScript(model);
    else throw usageError("unknown shell {}, want bash, zsh or fish", quote(shell));
    // The script is printed with a final line end of its own.
    if (!script.empty() && script.back() == '\n') script.pop_back();
    // The script is only text, with no JSON value.
    return {script, std::nullopt};
}

}  // namespace ostrel::cli
