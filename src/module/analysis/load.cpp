// Loading a module's package: the author's files parsed, and type-checked together with a provisional glue
// that declares what only generated code declares (contract types, catalogs, events and the accessor from
// the player type to the shared type). ostrel_gen.go on disk is never read: it may be missing or stale.
#include <filesystem>

#include "base/failure.h"
#include "base/files.h"
#include "module/analysis/analysis.h"
#include "module/frontend.h"
#include "base/os/path_text.h"

namespace fs = std::filesystem;

namespace ostrel::module {

const goType& module::type(int id) const {
    static const goType invalid = [] {
        goType t;
        t.name = "invalid type";
        t.basicClass = "other";
        t.text = "invalid type";
        return t;
    }();
    if (id < 0 || id >= static_cast<int>(facts.types.size())) return invalid;
    return facts.types[id];
}

std::string module::position(const sourcePosition& p) const {
    return os::utf8Text(os::pathFromUtf8(p.file).filename()) + ":" + std::to_string(p.line);
}

std::pair<std::string, bool> module::stringConstant(const std::vector<argument>& args, std::size_t index) const {
    if (index >= args.size() || !args[index].isString) return {"", false};
    return {args[index].value, true};
}

std::pair<std::string, std::string> ownerNames(const std::vector<fileSyntax>& files) {
    const std::string sdk = sdkPackagePath();
    std::string player, shared;
    for (const auto& f : files) {
        std::string name;
        for (const auto& imp : f.imports)
            if (imp.path == sdk) name = imp.name.empty() ? std::string(sdkPackageName) : imp.name;
        if (name.empty()) continue;
        for (const auto& s : f.structs) {
            // A type declared in a function body has no methods, so it owns no state.
            if (s.local) continue;
            for (const auto& e : s.embedded) {
                if (e.x != name || (e.sel != "Player" && e.sel != "Project")) continue;
                bool isPlayer = e.sel == "Player";
                if (s.generic)
                    throw errorf("{}:{}: {} embeds {}.{} and has type parameters, and the glue's {} cannot make it "
                                 "without type arguments: a {} type is not generic",
                                 os::utf8Text(os::pathFromUtf8(s.pos.file).filename()), s.pos.line, s.typeName, name, e.sel,
                                 isPlayer ? "ostrelOwner" : "ostrelShared", isPlayer ? "player" : "shared");
                (isPlayer ? player : shared) = s.typeName;
            }
        }
    }
    return {player, shared};
}

module load(frontEnd& front, const std::string& directory, writer& w, const std::string& workingDirectory) {
    module m;
    fs::path dir;
    try {
        dir = workingDirectory.empty() ? fs::absolute(os::pathFromUtf8(directory)) : os::pathFromUtf8(workingDirectory) / os::pathFromUtf8(directory);
    } catch (const fs::filesystem_error& e) {
        throw errorf("absolute path: {}", e.code().message());
    }
    dir = dir.lexically_normal();
    if (dir.has_parent_path() && !dir.has_filename()) dir = dir.parent_path();
    m.directory = os::utf8Text(dir);

    std::vector<fs::directory_entry> listed;
    try {
        listed = listDirectory(dir);
    } catch (const error& e) {
        throw e.wrap("read directory");
    }
    std::vector<std::string> paths;
    for (const auto& entry : listed) {
        std::string name = os::utf8Text(entry.path().filename());
        std::error_code ec;
        if (entry.is_directory(ec) || !name.ends_with(".go")) continue;
        // The front end and the go command read these files with a blocking open: a named pipe among them
        // would hold the command for ever.
        checkRegularFile(entry.path());
        if (name.ends_with("_test.go") || name == "ostrel_gen.go") continue;
        paths.push_back(os::utf8Text(entry.path()));
    }
    if (paths.empty()) throw errorf("no Go files in {}", directory);

    // The front end leaves out the files that the module's build does not include.
    front.setFocus(std::string(directivePrefix), walkedSDKObjects());
    m.files = front.parse(paths);
    if (m.files.empty()) throw errorf("no Go files in {}", directory);
    auto [player, shared] = ownerNames(m.files);
    // One type embedding both gets no accessor: named Player or Project, its method would clash with the
    // embedded field and hide the clearer message that findOwners gives about it.
    if (!player.empty() && !shared.empty() && player != shared) {
        w.line("func (%s) %s() *%s {", player, shared, shared);
        w.line("return ostrelShared()");
        w.line("}");
        w.line("");
    }
    std::string glue = w.source(m.files.front().packageName);
    if (!shared.empty()) glue += "\nfunc ostrelShared() *" + shared + " {\nreturn nil\n}\n";

    m.facts = front.check(glue, sdkPackagePath());
    w.local = m.facts.path;
    return m;
}

}  // namespace ostrel::module
