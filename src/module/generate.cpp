// The generate pipeline. The order of the steps is fixed: each one may rely on what the earlier ones
// checked, and the first failure ends the run before anything but the packages of required modules is
// written, so the generated files of an earlier run stay as they were.
#include "module/generate.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <filesystem>

#include "base/constants.h"
#include "base/diff.h"
#include "base/failure.h"
#include "base/files.h"
#include "base/json.h"
#include "contract/admin.h"
#include "contract/lock.h"
#include "contract/manifest.h"
#include "contract/schema.h"
#include "module/analysis/analysis.h"
#include "module/codegen/generated.h"
#include "module/generate_cache.h"
#include "module/module_files.h"
#include "base/os/path_text.h"

namespace fs = std::filesystem;

namespace ostrel::module::pipeline {

namespace {

using namespace ostrel::contract;

// Label that wrapped puts before every manifest error.
constexpr const char* manifestLabel = "manifest.json";

// The first character must be a to z and the rest a to z or 0 to 9; "shop2" passes, while "2shop",
// "Shop", "my_shop" and the empty name fail.
bool validModuleName(std::string_view name) {
    if (name.empty() || name[0] < 'a' || name[0] > 'z') return false;
    return std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

// Runs f and returns its value; an ostrel error is rethrown wrapped with label, and any other
// exception passes through unchanged.
template <typename F>
auto wrapped(const std::string& label, F&& f) {
    try {
        return f();
    } catch (const error& e) {
        throw e.wrap(label);
    }
}

// Shows the packages of required modules to the go command of the type check without writing them into the
// module: each file is kept in scratch (outside the module) and named in an overlay that replaces the
// module's own file, or hides it where the package has none.
void overlayPackages(frontEnd& front, const std::string& scratch, const moduleFiles& files) {
    json::value replace = json::value::object();
    // Only files with data get a scratch file, numbered 0.go, 1.go and so on; for example, files a
    // (data), b (none) and c (data) give a→0.go, b→"" and c→1.go.
    int n = 0;
    for (const auto& [name, data] : files) {
        std::string file;
        if (data) {
            file = os::utf8Text(os::pathFromUtf8(scratch) / os::pathFromUtf8(fmt::format("{}.go", n++)));
            writeFileAtomic(os::pathFromUtf8(file), *data);
        }
        // The empty string hides the module's own file of that name, because the package has none.
        replace.set(name, json::value::string(file));
    }
    json::value overlay = json::value::object();
    overlay.set("Replace", std::move(replace));
    // The overlay is written before setOverlay, so the front end never points at a file that does
    // not exist yet.
    const std::string file = os::utf8Text(os::pathFromUtf8(scratch) / "overlay.json");
    writeFileAtomic(os::pathFromUtf8(file), json::encode(overlay));
    front.setOverlay(file);
}

// Any exception from prepare is classified as an invalid module (exit 6). The lock is compared
// only after a successful prepare, and only when breaking changes are not allowed; failures of
// checkLock are not reclassified here.
preparedModule checkedModule(frontEnd& front, const std::string& given, const std::string& directory,
                             bool allowBreaking, const std::string& workingDirectory, const std::string& scratch) {
    preparedModule prepared;
    try {
        prepared = prepare(front, given, workingDirectory, scratch);
    } catch (const std::exception& e) {
        throw classify(asError(e), 6, "invalid_module");
    }
    if (!allowBreaking) checkLock(directory, prepared.lock);
    return prepared;
}

}  // namespace

// The manifest is checked first, then the glue names, samples and dependencies; then the module is
// loaded against the provisional glue, and the manifest, lock and generated files are built from
// it. Nothing but dependency packages is written here.
preparedModule prepare(frontEnd& front, const std::string& given, const std::string& workingDirectory,
                       const std::string& scratch) {
    // Messages name the directory as it was given; everything else works in the absolute one.
    const std::string directory = ostrel::contract::absoluteDirectory(given, workingDirectory);
    source src = readManifest(given, workingDirectory);

    // The name is checked before the types and content, and the failure points at the manifest's
    // "module" field.
    if (!validModuleName(src.module))
        throw failureError(6, "invalid_module",
                           fmt::format("{}: {}: {}", manifestLabel,
                                       "a module is named with lowercase letters and digits, starting with a letter",
                                       quote(src.module)),
                           "module");
    wrapped(manifestLabel, [&] { src.types.check(); });
    wrapped(manifestLabel, [&] { checkContent(src); });

    // Everything the glue will declare, checked before anything is written.
    declaredNames names("the glue of the module " + src.module);
    // The glue's own names are declared first, so that a contract name that collides with one of
    // them is reported.
    for (const auto& [goName, what] : glueNames()) names.declare(goName, what);
    wrapped(manifestLabel, [&] { names.contract(src.types, src.content, src.events); });

    preparedModule out;
    out.samples = readSamples(directory, src);

    dependencies deps;
    // The first requirement that fails ends the run as an invalid module, named "requires <name>"
    // with the path requires.<name>.
    for (const auto& [name, range] : src.requirements) {
        try {
            moduleFiles package;
            deps[name] = dependencyPackage(front, directory, name, package);
            // The type check imports the package from the directory (without writing: through the overlay).
            if (scratch.empty()) writeModuleFiles(directory, package);
            out.files.merge(package);
        } catch (const std::exception& e) {
            throw failureError(6, "invalid_module", fmt::format("requires {}: {}", name, asError(e).message()),
                               "requires." + name);
        }
    }

    if (!scratch.empty() && !out.files.empty()) overlayPackages(front, scratch, out.files);

    // The writer produces the provisional glue from the types, content and events, and load
    // type-checks the module against it.
    writer w;
    w.contract(src.types, src.content);
    w.events(src.events);

    module m = load(front, given, w, workingDirectory);
    owners o = findOwners(m);
    // The author's own declarations meet the glue's names only in the final glue: the provisional one
    // declares none of them but the shared constructor's placeholder.
    for (const auto& entry : m.facts.scope)
        for (const auto& [goName, what] : glueNames())
            if (entry.name == goName && !(goName == "ostrelShared" && o.shared >= 0))
                throw errorf("the {} {} of the module's code and {} are both {} in Go, and the glue cannot declare both",
                             entry.object.kind, goName, what, goName);

    manifest& built = out.manifest;
    built.module = src.module;
    built.version = src.version;
    built.title = src.title;
    built.description = src.description;
    built.icon = src.icon;
    built.requirements = src.requirements;
    built.types = src.types;
    built.admin = src.admin;
    // The ABI level comes from the tool, not from the source manifest.
    built.abi = ABILevel;
    lock& locked = out.lock;

    // The lock keeps each event payload in its inline form, so a change to the shape of a named
    // type shows in the lock.
    for (const auto& [name, type] : src.events) {
        typeSchema payload = typeReference(type);
        locked.events[name] = src.types.inlineForm(payload);
        built.events[name] = event{std::move(payload)};
    }
    for (const auto& [name, c] : src.content) {
        catalog k;
        k.row = typeReference(c.row);
        k.key = c.key;
        k.indexes = c.indexes;
        k.window = c.window;
        k.exclusive = c.exclusive;
        k.period = c.period;
        k.single = c.single;
        k.defaultValue = c.defaultValue;
        built.content[name] = std::move(k);
    }

    // collectFields adds to built.primitives and locked.fields as it goes; the shared owner's
    // fields are collected under "project".
    std::vector<field> playerFields = collectFields(src.types, m, o.player, "", "", built.primitives, locked.fields);
    std::vector<field> sharedFields;
    if (o.shared >= 0)
        sharedFields = collectFields(src.types, m, o.shared, "", "project", built.primitives, locked.fields);

    // Timers come from both owners (a negative shared index means there is none), and a wire name
    // may be used only once across both.
    for (auto [owner, fields, ownerName] :
         {std::tuple{o.player, &playerFields, ""}, std::tuple{o.shared, &sharedFields, "project"}}) {
        if (owner < 0) continue;
        for (const auto& f : *fields) {
            if (f.kind != "timer") continue;
            std::string label = m.type(owner).name + "." + f.name;
            if (built.timers.count(f.wire)) throw errorf("{}: timer {} is declared twice", label, quote(f.wire));
            typeSchema payload =
                wrapped(label, [&] { return describe(src.types, m.types(), f.value, m.packagePath()); });
            locked.timers[f.wire] = lockedTimer{ownerName, src.types.inlineForm(payload)};
            built.timers[f.wire] = timer{std::move(payload), ownerName};
        }
    }

    // Methods of kind "on" only add their wire name, and timer methods are skipped because the
    // timers were handled above; every other method becomes a function with a lock entry, where a
    // negative parameter or result means none.
    std::vector<method> methods = collectMethods(m, o.player, o.shared, deps, playerFields, src, sharedFields);
    const std::string& playerName = m.type(o.player).name;
    for (const auto& h : methods) {
        if (h.kind == "on") {
            built.on.push_back(h.wire);
            continue;
        }
        if (h.kind == "timer") continue;
        function f;
        f.kind = h.kind;
        f.server = h.server;
        f.exported = h.exported;
        lockedFunction lf{h.kind, h.server, h.exported, std::nullopt, std::nullopt};
        if (h.parameter >= 0) {
            f.arguments = wrapped(fmt::format("arguments of {}.{}", playerName, h.name),
                                  [&] { return describe(src.types, m.types(), h.parameter, m.packagePath()); });
            lf.arguments = src.types.inlineForm(*f.arguments);
        }
        if (h.result >= 0) {
            f.result = wrapped(fmt::format("result of {}.{}", playerName, h.name),
                               [&] { return describe(src.types, m.types(), h.result, m.packagePath()); });
            lf.result = src.types.inlineForm(*f.result);
        }
        built.functions[h.wire] = std::move(f);
        locked.functions[h.wire] = std::move(lf);
    }

    collectErrors(m, built);

    // An empty icon is allowed; any other must be one of moduleIcons, and the message lists all of
    // them.
    if (!src.icon.empty() &&
        std::find(moduleIcons.begin(), moduleIcons.end(), std::string_view(src.icon)) == moduleIcons.end()) {
        std::string names;
        for (auto icon : moduleIcons) names += (names.empty() ? "" : ", ") + std::string(icon);
        throw errorf("{}: icon {}, want one of {}", manifestLabel, quote(src.icon), names);
    }
    wrapped(manifestLabel, [&] { checkAdmin(deps, src, built); });
    checkCalls(m);

    std::vector<std::string> warm = warmups(w, m, deps, src);
    // The final glue is rendered through the front end, after every check above has passed.
    out.glue = render(front, w, m, o.player, o.shared, playerFields, sharedFields, built, methods, warm);
    out.tests = renderTest(front, m, o.player, o.shared, methods, src);
    // Both generated files join the dependency packages in out.files, so a single writeModuleFiles
    // call writes them all.
    out.files["ostrel_gen.go"] = out.glue;
    out.files["ostrel_gen_test.go"] = out.tests;
    return out;
}

const preparedModule& generatedModule::prepared() const {
    // A generatedModule built from a cache hit without "everything" holds no preparedModule, so
    // asking for it throws.
    if (!prepared_) throw error("generate: the outcome was asked for without what prepare gave");
    return *prepared_;
}

preparedModule generatedModule::take() && {
    // Called only for its check, so that taking from an empty outcome throws instead of
    // dereferencing nothing.
    prepared();
    return std::move(*prepared_);
}

std::string generatedModule::manifestFile() const {
    // The manifest text read from a cache hit is preferred; otherwise it is encoded from the
    // prepared manifest.
    if (manifestFile_) return *manifestFile_;
    return json::encodeFile(ostrel::contract::toJSON(prepared().manifest));
}

generatedModule generate(frontEnd& front, const std::string& given, bool allowBreaking,
                         const std::optional<outcomeCache>& cache, const std::string& workingDirectory, wanted want) {
    const std::string directory = ostrel::contract::absoluteDirectory(given, workingDirectory);
    std::optional<cacheEntry> entry;
    if (cache) {
        entry = cachedOutcome(*cache, directory, allowBreaking);
        if (entry && entry->hit) {
            // Every section it needs is read (and checked) before anything is written: a damaged entry is a
            // miss, and goes.
            try {
                std::optional<generatedModule> out;
                // want decides which sections are read: the whole preparedModule, only the
                // manifest file, or nothing.
                if (want == wanted::everything)
                    out.emplace(entryPrepared(*entry));
                else if (want == wanted::manifestFile)
                    out.emplace(readSection(*entry, entry->manifestFile));
                else
                    out.emplace();
                // The files are restored only after every section was read, so a damaged entry
                // never leaves a half-restored module.
                restoreOutcome(*entry, directory);
                return std::move(*out);
            } catch (const damagedOutcome&) {
                // Marking the entry as a miss sends the run through the full path below, and
                // storeOutcome then replaces the entry.
                entry->hit = false;
            }
        }
    }

    // An empty scratch directory makes prepare write the dependency packages straight into the
    // module.
    preparedModule prepared = checkedModule(front, given, directory, allowBreaking, workingDirectory, {});

    // The files are written only after prepare and the lock check succeed, so a failure leaves the
    // files of an earlier run as they were.
    writeModuleFiles(directory, prepared.files);

    if (entry) storeOutcome(*cache, *entry, directory, prepared, allowBreaking);
    return generatedModule(std::move(prepared));
}

void keepOutcome(const outcomeCache& cache, const std::string& directory, const preparedModule& prepared,
                 const moduleFiles& analysed) {
    // The digest first, then the files: what the digest stands for is what was analysed (storeOutcome takes
    // the digest again and keeps nothing when it moved).
    auto entry = cachedOutcome(cache, directory, false);
    // Nothing is stored without a cache entry or on a hit.
    if (!entry || entry->hit) return;
    std::size_t present = 0;
    for (const auto& item : listDirectory(os::pathFromUtf8(directory))) {
        // Any file in the directory that was not analysed stops the store; for example, analysed
        // {a.go, ostrel_gen.go} with an extra b.go stores nothing.
        if (!analysed.contains(os::utf8Text(item.path().filename()))) return;
        ++present;
    }
    // A count below analysed.size() means an analysed file has gone, and a changed file means the
    // directory no longer matches what was analysed.
    if (present != analysed.size() || !changedFiles(directory, analysed).empty()) return;
    storeOutcome(cache, *entry, directory, prepared, false);
}

std::vector<staleFile> check(frontEnd& front, const std::string& given, bool allowBreaking, const std::string& scratch,
                             const std::optional<outcomeCache>& cache, const std::string& workingDirectory) {
    const std::string directory = ostrel::contract::absoluteDirectory(given, workingDirectory);
    std::optional<cacheEntry> entry;
    if (cache) entry = cachedOutcome(*cache, directory, allowBreaking);
    std::optional<preparedModule> prepared;
    moduleFiles files;
    if (entry && entry->hit) {
        try {
            files = entryFiles(*entry);
        } catch (const damagedOutcome&) {
            entry->hit = false;
        }
    }
    if (!entry || !entry->hit) {
        // Here scratch is passed, so dependency packages are read through the overlay instead of
        // being written into the module.
        prepared = checkedModule(front, given, directory, allowBreaking, workingDirectory, scratch);
        files = prepared->files;
    }
    std::vector<std::string> changed = changedFiles(directory, files);
    // A current module is what generate would leave: the outcome is generate's, and is kept the same way.
    if (changed.empty() && prepared && entry) storeOutcome(*cache, *entry, directory, *prepared, allowBreaking);

    std::vector<staleFile> out;
    // Reads are confined to the module directory; a file that is absent or not regular leaves have
    // empty.
    confinedDirectory dir(os::pathFromUtf8(directory));
    for (const auto& name : changed) {
        std::optional<std::string> have;
        std::string note;
        try {
            if (auto file = dir.readRegular(name)) {
                have = std::move(file->data);
                // For example, a file with mode 0755 gets the note "mode 0755, generate writes
                // 0644" above its diff.
                if (file->mode != 0644) note = fmt::format("mode {:04o}, generate writes 0644\n", file->mode);
            } else if (std::error_code ec; fs::exists(fs::symlink_status(dir.root() / os::pathFromUtf8(name), ec))) {
                note = "not a regular file, generate writes one\n";
            }
        } catch (const std::exception& e) {
            // A read that fails becomes the note, and the diff is then made against an absent
            // file.
            note = asError(e).message() + "\n";
        }
        // An empty have is diffed as a file that does not exist; every changed name comes from
        // files, so at() finds it.
        out.push_back({name, note + unifiedDiff("a/" + name, have, "b/" + name, files.at(name))});
    }
    return out;
}

}  // namespace ostrel::module::pipeline
