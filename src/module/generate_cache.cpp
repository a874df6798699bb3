#include "module/generate_cache.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/digest.h"
#include "base/failure.h"
#include "base/files.h"
#include "base/json.h"
#include "contract/records.h"
#include "contract/schema.h"
#include "module/codegen/generated.h"
#include "module/module_files.h"
#include "base/os/path_text.h"

namespace fs = std::filesystem;

namespace ostrel::module::pipeline {

namespace {

// Bumped whenever what an entry means changes.
constexpr std::string_view entryFormat = "ostrel generate outcome 4";

// An entry is its head and then the sections the head names, one after another: the generated files, the
// lock record and samples that prepare gave (JSON) and the built manifest's file. The head is the SHA-256 of its JSON on the first line,
// then that JSON on the second; each section is checked against the SHA-256 the head gives it when it is
// read. A disk or a hand that changed a byte is caught on reading: such an entry is removed and counts as a
// miss. A run reads the head and only the sections it needs (a module whose files are in place needs none).
constexpr std::size_t headLimit = 1 << 20;

void removeEntry(const std::string& path) {
    std::error_code ec;
    fs::remove(os::pathFromUtf8(path), ec);
}

struct entryHead {
    std::string json;
    std::uint64_t size = 0;  // of both lines: the first section starts there
};

// The head of the open entry, read from its start; nullopt when there is none that is whole.
std::optional<entryHead> readHead(const os::file& fd) {
    std::string text;
    std::size_t lines = 0, end = 0;
    char buffer[16384];
    while (lines < 2 && text.size() < headLimit) {
        long long n = fd.read(buffer, sizeof buffer);
        if (n <= 0) return std::nullopt;
        std::size_t from = text.size();
        text.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t i = from; i < text.size() && lines < 2; i++)
            if (text[i] == '\n' && ++lines == 2) end = i + 1;
    }
    if (lines < 2) return std::nullopt;
    auto json = unsealText(std::string_view(text).substr(0, end - 1));
    if (!json) return std::nullopt;
    return entryHead{std::move(*json), end};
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

// A damaged entry goes, and the run is a miss that will store a whole one.
cacheEntry dropped(cacheEntry entry) {
    removeEntry(entry.path);
    entry.files.clear();
    entry.absent.clear();
    entry.handle.reset();
    entry.hit = false;
    return entry;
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

namespace {

// A section of the head: {"size", "sha256"}, laid after the ones before it.
cachedSection readSectionHead(const json::value& v, std::uint64_t& offset) {
    json::objectReader r(v, "section", false);
    cachedSection out;
    std::int64_t size = -1;
    r.read("size", size);
    r.read("sha256", out.sha256);
    r.finish();
    if (size < 0 || out.sha256.size() != 64) throw damagedOutcome{};
    out.offset = offset;
    out.size = static_cast<std::uint64_t>(size);
    offset += out.size;
    return out;
}

json::value sectionHead(const std::string& bytes) {
    json::value v = json::value::object();
    v.set("size", json::value::number(static_cast<std::int64_t>(bytes.size())));
    v.set("sha256", json::value::string(sha256Hex(bytes)));
    return v;
}

}  // namespace

std::optional<cacheEntry> cachedOutcome(const outcomeCache& cache, const std::string& directory, bool allowBreaking) {
    auto inputs = inputDigest(cache, directory, allowBreaking);
    if (!inputs) return std::nullopt;
    cacheEntry entry;
    entry.path = entryPath(cache, directory);
    entry.inputs = *inputs;
    try {
        auto fd = std::make_shared<os::file>(os::open(os::pathFromUtf8(entry.path), os::readOnly | os::noFollow));
        if (!*fd) return entry;
        os::fileInfo st;
        if (fd->info(st) != 0 || st.type != os::fileType::regular) throw damagedOutcome{};
        auto head = readHead(*fd);
        if (!head) throw damagedOutcome{};
        json::value v = json::parse(head->json);
        json::objectReader r(v, "entry", false);
        std::string format, dir, digest;
        r.read("format", format);
        r.read("directory", dir);
        r.read("inputs", digest);
        if (format != entryFormat) throw damagedOutcome{};
        if (dir != directory || digest != entry.inputs) return entry;
        const json::value* files = r.take("files");
        const json::value* absent = r.take("absent");
        const json::value* prepared = r.take("prepared");
        const json::value* manifestFile = r.take("manifestFile");
        if (!files || !files->isArray() || !prepared || !manifestFile) throw damagedOutcome{};
        std::uint64_t offset = head->size;
        for (const auto& f : files->items()) {
            json::objectReader fr(f, "file", false);
            std::string name;
            fr.read("name", name);
            if (!generatedFile(name) || entry.files.count(name)) throw damagedOutcome{};
            entry.files[name] = readSectionHead(f, offset);
        }
        if (absent && absent->isArray())
            for (const auto& a : absent->items()) {
                if (!a.isString() || !generatedFile(a.text())) throw damagedOutcome{};
                entry.absent.insert(a.text());
            }
        entry.prepared = readSectionHead(*prepared, offset);
        entry.manifestFile = readSectionHead(*manifestFile, offset);
        if (offset != static_cast<std::uint64_t>(st.size) || !entry.files.count("ostrel_gen.go") ||
            !entry.files.count("ostrel_gen_test.go"))
            throw damagedOutcome{};
        entry.handle = std::move(fd);
        entry.hit = true;
    } catch (const std::exception&) {
        return dropped(std::move(entry));
    } catch (const damagedOutcome&) {
        return dropped(std::move(entry));
    }
    return entry;
}

std::string readSection(const cacheEntry& entry, const cachedSection& section) {
    std::string out(section.size, '\0');
    if (!entry.handle || entry.handle->seek(section.offset) != 0) throw damagedOutcome{};
    std::size_t got = 0;
    while (got < out.size()) {
        long long n = entry.handle->read(out.data() + got, out.size() - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got != out.size() || sha256Hex(out) != section.sha256) {
        removeEntry(entry.path);
        throw damagedOutcome{};
    }
    return out;
}

moduleFiles entryFiles(const cacheEntry& entry) {
    moduleFiles files;
    for (const auto& [name, section] : entry.files) files[name] = readSection(entry, section);
    for (const auto& name : entry.absent) files[name] = std::nullopt;
    return files;
}

preparedModule entryPrepared(const cacheEntry& entry) {
    preparedModule prepared;
    try {
        json::value v = json::parse(readSection(entry, entry.prepared));
        json::objectReader r(v, "prepared", false);
        const json::value* lockRecord = r.take("lock");
        const json::value* samples = r.take("samples");
        if (!lockRecord || !samples || !samples->isObject()) throw damagedOutcome{};
        prepared.manifest = ostrel::contract::decodeManifest(json::parse(readSection(entry, entry.manifestFile)), false);
        prepared.lock = ostrel::contract::decodeLock(*lockRecord);
        for (const auto& m : samples->members()) prepared.samples[m.key] = ostrel::contract::decodeSample(m.val);
    } catch (const std::exception&) {
        removeEntry(entry.path);
        throw damagedOutcome{};
    }
    prepared.files = entryFiles(entry);
    prepared.glue = *prepared.files.at("ostrel_gen.go");
    prepared.tests = *prepared.files.at("ostrel_gen_test.go");
    return prepared;
}

void restoreOutcome(const cacheEntry& entry, const std::string& directory) {
    std::map<std::string, std::optional<std::string>> digests;
    for (const auto& [name, section] : entry.files) digests[name] = section.sha256;
    for (const auto& name : entry.absent) digests[name] = std::nullopt;
    moduleFiles files;
    for (const auto& name : changedFromDigests(directory, digests)) {
        auto it = entry.files.find(name);
        files[name] = it == entry.files.end() ? std::nullopt : std::optional(readSection(entry, it->second));
    }
    if (!files.empty()) writeModuleFiles(directory, files);
}

void storeOutcome(const outcomeCache& cache, const cacheEntry& entry, const std::string& directory,
                  const preparedModule& prepared, bool allowBreaking) {
    try {
        // The go command may have tidied go.mod while the front end ran, and an author may have saved a
        // file: the outcome then belongs to inputs nobody can name, and is not kept.
        auto after = inputDigest(cache, directory, allowBreaking);
        if (!after || *after != entry.inputs) return;

        std::vector<std::pair<std::string, std::string>> files;
        json::value absent = json::value::array();
        files.emplace_back("ostrel_gen.go", prepared.glue);
        files.emplace_back("ostrel_gen_test.go", prepared.tests);
        const fs::path dir = os::pathFromUtf8(directory);
        for (const auto& [name, range] : prepared.manifest.requirements) {
            std::string main = "requires/" + name + "/" + name + "_gen.go";
            std::string stub = "requires/" + name + "/" + name + "_stub_gen.go";
            files.emplace_back(main, readFile(dir / os::pathFromUtf8(main)));
            if (auto text = readFileIfExists(dir / os::pathFromUtf8(stub)))
                files.emplace_back(stub, std::move(*text));
            else
                absent.push(json::value::string(stub));
        }
        // What prepare gave, so that a command that needs it again (module build writes the built manifest
        // after its compiler ran, module publish uploads all of it) does not analyse an unchanged module twice.
        // The built manifest is kept once, as the file module build writes.
        json::value samples = json::value::map();
        for (const auto& [name, sample] : prepared.samples) samples.set(name, ostrel::contract::toJSON(sample));
        json::value kept = json::value::object();
        kept.set("lock", ostrel::contract::toJSON(prepared.lock));
        kept.set("samples", std::move(samples));
        const std::string keptText = json::encode(kept);
        const std::string manifestText = json::encodeFile(ostrel::contract::toJSON(prepared.manifest));

        json::value fileHeads = json::value::array();
        for (const auto& [name, bytes] : files) {
            json::value f = sectionHead(bytes);
            f.set("name", json::value::string(name));
            fileHeads.push(std::move(f));
        }
        json::value head = json::value::object();
        head.set("format", json::value::string(std::string(entryFormat)));
        head.set("directory", json::value::string(directory));
        head.set("inputs", json::value::string(entry.inputs));
        head.set("files", std::move(fileHeads));
        head.set("absent", std::move(absent));
        head.set("prepared", sectionHead(keptText));
        head.set("manifestFile", sectionHead(manifestText));
        std::string text = sealText(json::encode(head)) + "\n";
        for (const auto& [name, bytes] : files) text += bytes;
        text += keptText;
        text += manifestText;
        makeDirectories(os::pathFromUtf8(cache.directory), fs::perms(0755));
        writeFileAtomic(os::pathFromUtf8(entry.path), text, fs::perms(0644));
    } catch (...) {
        // The cache only saves time.
    }
}

}  // namespace ostrel::module::pipeline
