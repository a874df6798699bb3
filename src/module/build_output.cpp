#include "module/build_output.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/digest.h"
#include "base/failure.h"
#include "base/files.h"
#include "base/os/files.h"
#include "base/json.h"
#include "base/os/path_text.h"

namespace fs = std::filesystem;

namespace ostrel::module {

namespace {

fs::path recordPath(const environment& env, const std::string& directory) {
    return os::pathFromUtf8(env.cacheDirectory()) / "build" / os::pathFromUtf8(sha256Hex(directory).substr(0, 32) + ".json");
}

// What stat says of a file, as the record keeps it; empty when no regular file stands there. Not its times:
// the go command touches an output it finds up to date.
std::string identity(const std::string& wasm) {
    os::fileInfo st;
    if (os::stat(os::pathFromUtf8(wasm), st, false) != 0 || st.type != os::fileType::regular) return {};
    return fmt::format("{} {} {}", st.device, st.inode, st.size);
}

std::size_t sizeOf(const std::string& wasm) {
    os::fileInfo st;
    return os::stat(os::pathFromUtf8(wasm), st, false) == 0 ? static_cast<std::size_t>(st.size) : 0;
}

// The digest of a file's last 64 KB: a torn copy is a prefix of some build, so its end is another build's
// middle. Cheap enough for every build, where the whole file's digest is not.
constexpr std::size_t tailSize = 64 * 1024;

std::string tailDigest(std::string_view bytes) {
    return sha256Hex(bytes.substr(bytes.size() > tailSize ? bytes.size() - tailSize : 0));
}

std::string fileTailDigest(const std::string& wasm) {
    std::ifstream in(wasm, std::ios::binary);
    in.seekg(0, std::ios::end);
    auto size = static_cast<std::size_t>(in.tellg());
    std::size_t n = std::min(size, tailSize);
    in.seekg(static_cast<std::streamoff>(size - n));
    std::string tail(n, '\0');
    in.read(tail.data(), static_cast<std::streamsize>(n));
    if (!in) throw error("read " + wasm);
    return sha256Hex(tail);
}

}  // namespace

bool lastBuildLeft(const environment& env, const std::string& directory, const std::string& wasm) {
    try {
        auto text = readFileIfExists(recordPath(env, directory));
        if (!text) return false;
        json::value v = json::parse(*text);
        json::objectReader r(v, "record", false);
        std::string dir, file, digest, tail;
        std::int64_t size = -1;
        r.read("directory", dir);
        r.read("file", file);
        r.read("size", size);
        r.read("sha256", digest);
        r.read("tail", tail);
        if (dir != directory || digest.size() != 64) return false;
        std::string now = identity(wasm);
        if (now.empty()) return false;
        if (now == file) return fileTailDigest(wasm) == tail;
        // Copied back or moved, not necessarily changed: the bytes decide, and a match is remembered under
        // the file's new identity.
        if (static_cast<std::int64_t>(sizeOf(wasm)) != size) return false;
        std::string bytes = readFile(os::pathFromUtf8(wasm));
        if (sha256Hex(bytes) != digest) return false;
        rememberBuild(env, directory, wasm, &bytes);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void rememberBuild(const environment& env, const std::string& directory, const std::string& wasm,
                   const std::string* bytes) {
    try {
        std::string file = identity(wasm);
        if (file.empty()) return;
        std::string read;
        if (!bytes) {
            read = readFile(os::pathFromUtf8(wasm));
            bytes = &read;
        }
        // The bytes hashed must be those the identity describes: a file replaced meanwhile is not recorded.
        std::string digest = sha256Hex(*bytes);
        if (identity(wasm) != file || sizeOf(wasm) != bytes->size()) return;
        json::value v = json::value::object();
        v.set("directory", json::value::string(directory));
        v.set("file", json::value::string(file));
        v.set("size", json::value::number(static_cast<std::int64_t>(bytes->size())));
        v.set("sha256", json::value::string(digest));
        v.set("tail", json::value::string(tailDigest(*bytes)));
        fs::path path = recordPath(env, directory);
        makeDirectories(path.parent_path());
        writeFileAtomic(path, json::encode(v), fs::perms(0644));
    } catch (const std::exception&) {
    }
}

}  // namespace ostrel::module
