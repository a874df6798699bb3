#include "module/generate_cache.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/digest.h"
#include "base/failure.h"
#include "base/files.h"
#include "base/json.h"
#include "base/unicode.h"
#include "contract/records.h"
#include "contract/schema.h"
#include "module/codegen/generated.h"
#include "module/module_files.h"
#include "base/os/path_text.h"

namespace fs = std::filesystem;

namespace ostrel::module::pipeline {

namespace {

// Bumped whenever what an entry means changes.
constexpr std::string_view entryFormat = "ostrel generate outcome 3";

// An entry is the SHA-256 of its JSON on the first line, then the JSON: a disk or a hand that changed a byte
// of it is caught on reading, and such an entry is removed and counts as a miss.
std::string sealed(const std::string& text) { return sealText(text); }

std::optional<std::string> unsealed(const std::string& path) {
    auto stored = readFileIfExists(os::pathFromUtf8(path));
    if (!stored) return std::nullopt;
    if (auto text = unsealText(*stored)) return text;
    std::error_code ec;
    fs::remove(os::pathFromUtf8(path), ec);
    return std::nullopt;
}

struct unreadable {};

std::string readInput(const fs::path& path) {
    try {
        auto text = readBoundedIfExists(path, moduleInputLimit);
        if (!text) throw unreadable{};
        return *text;
    } catch (const error&) {
        throw unreadable{};
    }
}

std::vector<fs::directory_entry> entries(const fs::path& dir) {
    try {
        return listDirectory(dir);
    } catch (const error&) {
        throw unreadable{};
    }
}

// What an entry of a walked tree is, links followed: a directory, a file, or a link that leads nowhere.
enum class kind { directory, file, dangling };

kind kindOf(const fs::directory_entry& e) {
    std::error_code ec;
    auto st = fs::status(e.path(), ec);
    if (st.type() == fs::file_type::not_found) return kind::dangling;
    if (ec) throw unreadable{};
    return st.type() == fs::file_type::directory ? kind::directory : kind::file;
}

bool isDirectory(const fs::directory_entry& e) { return kindOf(e) == kind::directory; }

// Files of a tree besides the Go source that decide what the go command makes of it.
bool moduleFile(const std::string& name) {
    return name == "go.mod" || name == "go.sum" || name == "go.work" || name == "go.work.sum" || name == "modules.txt";
}

struct digester {
    sha256 hash;
    fs::path root;

    void add(std::string_view tag, std::string_view name, std::string_view content) {
        hash.update(tag);
        hash.update(" ");
        hash.update(name);
        hash.update(" ");
        hash.update(std::to_string(content.size()));
        hash.update("\n");
        hash.update(content);
    }
    // A file that may be missing: its absence is part of the digest.
    void optional(const fs::path& dir, const std::string& name) {
        std::optional<std::string> text;
        try {
            text = readBoundedIfExists(dir / os::pathFromUtf8(name), moduleInputLimit);
        } catch (const error&) {
            throw unreadable{};
        }
        if (text)
            add("file", name, *text);
        else
            add("absent", name, "");
    }

    // The Go source of a package tree, and the go.mod, go.sum and go.work files in it. Every directory is
    // walked, those the go command leaves out of "./..." too (names starting with "." or "_", testdata),
    // and links to directories are followed: a package there can still be imported, replaced or used, and
    // an input too many only costs a miss. A directory reached twice (a cycle of links) is walked once.
    // Generated files of the pipeline itself are left out (they are outputs, made again from the other
    // inputs).
    std::set<fs::path> walked;
    void goFiles(const fs::path& dir, const std::string& rel, bool moduleRoot) {
        std::error_code ec;
        fs::path real = fs::canonical(dir, ec);
        if (ec) throw unreadable{};
        if (!walked.insert(real).second) {
            add("walked", rel, os::utf8Text(real));
            return;
        }
        for (const auto& e : entries(dir)) {
            std::string name = os::utf8Text(e.path().filename());
            std::string path = rel.empty() ? name : rel + "/" + name;
            switch (kindOf(e)) {
            case kind::directory:
                goFiles(e.path(), path, false);
                continue;
            case kind::dangling:
                // A link that leads nowhere yet: a Go file that cannot be read is never trusted, and any
                // other link is an input by its target, so that the tree it may come to name is noticed.
                if (name.ends_with(".go")) throw unreadable{};
                add("dangling", path, os::utf8Text(fs::read_symlink(e.path(), ec)));
                continue;
            case kind::file:
                break;
            }
            if (moduleFile(name)) {
                // The module's own go.mod, go.sum and go.work are inputs of their own (inputDigest).
                if (!moduleRoot) add("module file", path, readInput(e.path()));
                continue;
            }
            if (!name.ends_with(".go") || name.ends_with("_test.go")) continue;
            if (moduleRoot && path == "ostrel_gen.go") continue;
            if (generatedDependency(path)) continue;
            add("go", path, readInput(e.path()));
        }
    }
    static bool generatedDependency(const std::string& path) {
        // requires/<m>/<m>_gen.go and requires/<m>/<m>_stub_gen.go
        if (!path.starts_with("requires/")) return false;
        std::string rest = path.substr(9);
        auto slash = rest.find('/');
        if (slash == std::string::npos || rest.find('/', slash + 1) != std::string::npos) return false;
        std::string m = rest.substr(0, slash), file = rest.substr(slash + 1);
        return file == m + "_gen.go" || file == m + "_stub_gen.go";
    }
};

std::string unquoted(std::string s) {
    if (s.size() >= 2 && (s.front() == '"' || s.front() == '`') && s.back() == s.front()) return s.substr(1, s.size() - 2);
    return s;
}

std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : line) {
        if (c == ' ' || c == '\t' || c == '\r') {
            if (!cur.empty()) out.push_back(std::move(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

bool localPath(const std::string& p) {
    return p == "." || p == ".." || p.starts_with("./") || p.starts_with("../") || p.starts_with("/");
}

// The local directories that go.mod (replace ... => dir) or go.work (use dir) points at.
std::vector<std::string> localDirectories(const std::string& text, std::string_view directive) {
    std::vector<std::string> out;
    bool block = false;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (auto c = line.find("//"); c != std::string::npos) line.erase(c);
        auto w = words(line);
        if (w.empty()) continue;
        std::vector<std::string> spec;
        if (block) {
            if (w[0] == ")") {
                block = false;
                continue;
            }
            spec = w;
        } else if (w[0] == directive) {
            if (w.size() == 2 && w[1] == "(") {
                block = true;
                continue;
            }
            spec.assign(w.begin() + 1, w.end());
        } else {
            continue;
        }
        std::string target;
        if (directive == "replace") {
            for (std::size_t i = 0; i + 1 < spec.size(); i++)
                if (spec[i] == "=>") target = unquoted(spec[i + 1]);
        } else if (!spec.empty()) {
            target = unquoted(spec[0]);
        }
        if (localPath(target)) out.push_back(target);
    }
    return out;
}

bool within(const fs::path& path, const fs::path& root) {
    auto r = root.lexically_normal(), p = path.lexically_normal();
    auto [ri, pi] = std::mismatch(r.begin(), r.end(), p.begin(), p.end());
    return ri == r.end() || (std::next(ri) == r.end() && ri->empty());
}

// The files an entry may name: the module's two generated files and those of requires/<m>/. Anything else
// (an entry written by another version, or tampered with) makes the entry a miss, so that putting files
// back never reaches outside these places.
bool generatedFile(const std::string& rel) {
    if (rel == "ostrel_gen.go" || rel == "ostrel_gen_test.go") return true;
    return digester::generatedDependency(rel) && ostrel::contract::isGoIdentifier(rel.substr(9, rel.find('/', 9) - 9));
}

std::string entryPath(const outcomeCache& cache, const std::string& directory) {
    return os::utf8Text(os::pathFromUtf8(cache.directory) / os::pathFromUtf8(sha256Hex(directory).substr(0, 32) + ".json"));
}

}  // namespace

std::optional<std::string> inputDigest(const outcomeCache& cache, const std::string& directory, bool allowBreaking) {
    try {
        digester d;
        const fs::path dir = os::pathFromUtf8(directory);
        d.add("format", entryFormat, "");
        d.add("directory", directory, "");
        d.add("environment", "", cache.environment);
        d.add("allow-breaking", allowBreaking ? "true" : "false", "");
        for (const char* name : {"manifest.json", "ostrel.lock.json", "go.mod", "go.sum", "go.work", "go.work.sum"})
            d.optional(dir, name);
        if (fs::path samples = dir / "samples"; pathExists(samples))
            for (const auto& e : entries(samples)) {
                std::string name = os::utf8Text(e.path().filename());
                if (isDirectory(e))
                    d.add("directory", "samples/" + name, "");
                else
                    d.add("sample", name, readInput(e.path()));
            }
        if (fs::path requires_ = dir / "requires"; pathExists(requires_))
            for (const auto& e : entries(requires_)) {
                std::string name = os::utf8Text(e.path().filename());
                if (!isDirectory(e) && name.ends_with(".json")) d.add("requires", name, readInput(e.path()));
            }
        d.goFiles(dir, "", true);

        // Directories outside the module that its go.mod or go.work brings in, unless they never change
        // in place (the unpacked SDK of one version).
        std::vector<std::string> local;
        for (auto [name, directive] : {std::pair{"go.mod", "replace"}, std::pair{"go.work", "use"}}) {
            auto text = readFileIfExists(dir / os::pathFromUtf8(name));
            if (!text) continue;
            for (auto& p : localDirectories(*text, directive)) local.push_back(p);
        }
        for (const auto& p : local) {
            fs::path other = os::pathFromUtf8(p).is_absolute() ? os::pathFromUtf8(p) : dir / os::pathFromUtf8(p);
            other = other.lexically_normal();
            if (within(other, dir) || (!cache.sdk.empty() && within(other, os::pathFromUtf8(cache.sdk)))) continue;
            if (!fs::is_directory(other)) throw unreadable{};
            d.add("local", os::utf8Text(other), "");
            d.optional(other, "go.mod");
            d.goFiles(other, "", false);
        }
        return d.hash.hex();
    } catch (const unreadable&) {
        return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<cacheEntry> cachedOutcome(const outcomeCache& cache, const std::string& directory, bool allowBreaking) {
    auto inputs = inputDigest(cache, directory, allowBreaking);
    if (!inputs) return std::nullopt;
    cacheEntry entry;
    entry.path = entryPath(cache, directory);
    entry.inputs = *inputs;
    try {
        auto text = unsealed(entry.path);
        if (!text) return entry;
        json::value v = json::parse(*text);
        json::objectReader r(v, "entry", false);
        std::string dir, digest;
        r.read("directory", dir);
        r.read("inputs", digest);
        if (dir != directory || digest != entry.inputs) return entry;
        const json::value* files = r.take("files");
        const json::value* absent = r.take("absent");
        if (!files || !files->isObject()) return entry;
        std::map<std::string, std::string> found;
        std::set<std::string> gone;
        for (const auto& m : files->members()) {
            if (!m.val.isString() || !generatedFile(m.key)) return entry;
            found[m.key] = m.val.text();
        }
        if (absent && absent->isArray())
            for (const auto& a : absent->items()) {
                if (!a.isString() || !generatedFile(a.text())) return entry;
                gone.insert(a.text());
            }
        const json::value* kept = r.take("prepared");
        if (!kept || !kept->isObject() || !found.count("ostrel_gen.go") || !found.count("ostrel_gen_test.go")) return entry;
        json::objectReader pr(*kept, "prepared", false);
        const json::value* builtManifest = pr.take("manifest");
        const json::value* lockRecord = pr.take("lock");
        const json::value* samples = pr.take("samples");
        if (!builtManifest || !lockRecord || !samples || !samples->isObject()) return entry;
        preparedModule prepared;
        prepared.manifest = ostrel::contract::decodeManifest(*builtManifest, false);
        prepared.lock = ostrel::contract::decodeLock(*lockRecord);
        for (const auto& m : samples->members()) prepared.samples[m.key] = ostrel::contract::decodeSample(m.val);
        prepared.glue = found["ostrel_gen.go"];
        prepared.tests = found["ostrel_gen_test.go"];
        prepared.files = moduleFiles(found.begin(), found.end());
        for (const auto& rel : gone) prepared.files[rel] = std::nullopt;
        entry.files = std::move(found);
        entry.absent = std::move(gone);
        entry.prepared = std::move(prepared);
        entry.hit = true;
    } catch (const std::exception&) {
        entry.files.clear();
        entry.absent.clear();
        entry.prepared = {};
        entry.hit = false;
    }
    return entry;
}

void restoreOutcome(const cacheEntry& entry, const std::string& directory) {
    moduleFiles files(entry.files.begin(), entry.files.end());
    for (const auto& rel : entry.absent) files[rel] = std::nullopt;
    writeModuleFiles(directory, files);
}

void storeOutcome(const outcomeCache& cache, const cacheEntry& entry, const std::string& directory,
                  const preparedModule& prepared, bool allowBreaking) {
    try {
        // The go command may have tidied go.mod while the front end ran, and an author may have saved a
        // file: the outcome then belongs to inputs nobody can name, and is not kept.
        auto after = inputDigest(cache, directory, allowBreaking);
        if (!after || *after != entry.inputs) return;

        // The entry is JSON, which holds only valid UTF-8: anything else would not come back byte for byte.
        auto keep = [](const std::string& text) {
            if (!validUTF8(text)) throw unreadable{};
            return json::value::string(text);
        };
        json::value files = json::value::map();
        json::value absent = json::value::array();
        files.set("ostrel_gen.go", keep(prepared.glue));
        files.set("ostrel_gen_test.go", keep(prepared.tests));
        const fs::path dir = os::pathFromUtf8(directory);
        for (const auto& [name, range] : prepared.manifest.requirements) {
            std::string main = "requires/" + name + "/" + name + "_gen.go";
            std::string stub = "requires/" + name + "/" + name + "_stub_gen.go";
            files.set(main, keep(readFile(dir / os::pathFromUtf8(main))));
            if (auto text = readFileIfExists(dir / os::pathFromUtf8(stub)))
                files.set(stub, keep(*text));
            else
                absent.push(json::value::string(stub));
        }
        // What prepare gave, so that a command that needs the built manifest again (module build after
        // its compiler ran) does not analyse an unchanged module twice.
        json::value samples = json::value::map();
        for (const auto& [name, sample] : prepared.samples) samples.set(name, ostrel::contract::toJSON(sample));
        json::value kept = json::value::object();
        kept.set("manifest", ostrel::contract::toJSON(prepared.manifest));
        kept.set("lock", ostrel::contract::toJSON(prepared.lock));
        kept.set("samples", std::move(samples));
        json::value v = json::value::object();
        v.set("directory", json::value::string(directory));
        v.set("inputs", json::value::string(entry.inputs));
        v.set("files", std::move(files));
        v.set("absent", std::move(absent));
        v.set("prepared", std::move(kept));
        makeDirectories(os::pathFromUtf8(cache.directory), fs::perms(0755));
        writeFileAtomic(os::pathFromUtf8(entry.path), sealed(json::encode(v)), fs::perms(0644));
    } catch (...) {
        // The cache only saves time.
    }
}

}  // namespace ostrel::module::pipeline
