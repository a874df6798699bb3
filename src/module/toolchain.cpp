/*
 * Resolves and installs the outside build tools. Three static descriptors pin a name, a version
 * and a command. pinnedArchive turns a descriptor and a Go-style operating system and processor
 * into a download URL, and takes its digest from a table keyed by file name. A toolchain object
 * holds an environment, a directory, a progress stream and a digest table. locate and find choose
 * an executable from an override variable, the search path or the cache, and path() falls back to
 * download(), which streams the archive into a unique temporary directory, checks its digest,
 * unpacks it and renames it into place. tinygoCommand builds a process spec from two find calls.
 */
#include "module/toolchain.h"
#include "module/workspace.h"


#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ostream>

#include "base/digest.h"
#include "base/failure.h"
#include "base/files.h"
#include "module/archive.h"
#include "service/client.h"
#include "base/os/path_text.h"

namespace ostrel::module {

// Each descriptor is a function-local static, built once on first use, so the returned reference
// stays valid for the life of the program; tests bind `const descriptor&` to it.
const descriptor& goToolchain() {
    static const descriptor d{"Go", "1.27.3", "go"};
    return d;
}
const descriptor& tinygoToolchain() {
    static const descriptor d{"TinyGo", "0.42.0", "tinygo"};
    return d;
}
const descriptor& binaryenToolchain() {
    static const descriptor d{"binaryen", "version_133", "wasm-opt"};
    return d;
}

// The SHA-256 of every archive file the tool downloads, as its project publishes the file. A digest is
// entered here only after it was checked against the file itself or the project's own checksum listing;
// an empty one makes that download fail with "no pinned SHA-256 for <url>".
const digestTable& pinnedDigests() {
    // The keys must equal the last URL path element that pinnedArchive forms, so a key that
    // differs from that format is never found; a missing key also leaves archive::sha256 empty.
    static const digestTable table = {
        {"go1.27.3.darwin-amd64.tar.gz", ""},
        {"go1.27.3.darwin-arm64.tar.gz", ""},
        {"go1.27.3.linux-amd64.tar.gz", ""},
        {"go1.27.3.linux-arm64.tar.gz", ""},
        {"go1.27.3.windows-amd64.zip", ""},
        {"tinygo0.42.0.darwin-amd64.tar.gz", ""},
        {"tinygo0.42.0.darwin-arm64.tar.gz", ""},
        {"tinygo0.42.0.linux-amd64.tar.gz", ""},
        {"tinygo0.42.0.linux-arm64.tar.gz", ""},
        {"tinygo0.42.0.windows-amd64.zip", ""},
        {"binaryen-version_133-x86_64-macos.tar.gz", ""},
        {"binaryen-version_133-arm64-macos.tar.gz", ""},
        {"binaryen-version_133-x86_64-linux.tar.gz", ""},
        {"binaryen-version_133-aarch64-linux.tar.gz", ""},
        {"binaryen-version_133-x86_64-windows.tar.gz", ""},
    };
    return table;
}

namespace {

struct platform {
    std::string_view os, processor, binaryen;
};
// The third field is the spelling binaryen's archive names use for the platform, which differs
// from Go's pair, e.g. linux/arm64 becomes aarch64-linux; only these five pairs can be downloaded.
constexpr platform platforms[] = {
    {"darwin", "amd64", "x86_64-macos"}, {"darwin", "arm64", "arm64-macos"},       {"linux", "amd64", "x86_64-linux"},
    {"linux", "arm64", "aarch64-linux"}, {"windows", "amd64", "x86_64-windows"},
};

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast through unsigned char avoids passing a negative char to std::tolower, which is
    // undefined; this turns "TinyGo" into the "tinygo" of "tinygo-0.42.0".
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Strips every trailing slash, so a base ending in "/download/" and one ending in "/download" give
// the same URL with a single slash.
std::string trimSlash(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// The last element of a URL's path.
std::string lastElement(std::string_view url) {
    url = url.substr(0, url.find_first_of("?#"));
    std::size_t slash = url.rfind('/');
    return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

bool isFile(const std::string& path) {
    os::fileInfo st;
    // False for a missing path, a stat error or anything that is not a regular file, so a
    // directory with the executable's name does not count as installed.
    return os::stat(os::pathFromUtf8(path), st) == 0 && st.type == os::fileType::regular;
}

// Removes a temporary directory with all it holds when the download ends, whatever the outcome.
struct removeOnExit {
    std::string path;
    ~removeOnExit() {
        // The error_code overload keeps remove_all from throwing inside a destructor, which would
        // terminate the program while a failed download unwinds.
        std::error_code ec;
        if (!path.empty()) fs::remove_all(os::pathFromUtf8(path), ec);
    }
};

}  // namespace

// Chosen at compile time, so this names the processor the tool was built for; any other processor
// gives "unknown", which pinnedArchive rejects.
std::string hostProcessor() {
#if defined(__x86_64__) || defined(_M_X64)
    return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    return "arm64";
#elif defined(__i386__)
    return "386";
#elif defined(__arm__)
    return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#else
    return "unknown";
#endif
}

std::string wayOut(const descriptor& d) {
    // Any name other than Go or TinyGo gets the wasm-opt text.
    if (d.name == "Go")
        return fmt::format("put {} on PATH, or Go 1.21 or newer, which fetches Go {} itself", suitableGoText(),
                           d.version);
    if (d.name == "TinyGo")
        return fmt::format("install TinyGo {} and put it on PATH or set OSTREL_TINYGO to it, or build with --compiler go",
                           d.version);
    return fmt::format("install wasm-opt of binaryen {} and put it on PATH or set WASMOPT to it, or build with "
                       "--compiler go",
                       d.version);
}

archive pinnedArchive(const environment& env, const descriptor& d, std::string_view os, std::string_view processor,
                      const digestTable& digests) {
    const platform* p = nullptr;
    // No match leaves p null, and the call fails before any URL is formed.
    for (const auto& candidate : platforms)
        if (candidate.os == os && candidate.processor == processor) p = &candidate;
    if (!p)
        throw errorf("ostrel downloads no {} for {}/{}; set OSTREL_TINYGO to tinygo {} and WASMOPT to wasm-opt of "
                     "binaryen version_{}, put go 1.{} to 1.{} on PATH, or build with --compiler go",
                     d.name, os, processor, "0.42.0", "133", 25, 27);
    // Only the Go and TinyGo formats use ext; the binaryen format always ends in .tar.gz, on
    // Windows too.
    std::string ext = os == "windows" ? ".zip" : ".tar.gz";
    std::string plat = fmt::format("{}-{}", os, processor);
    archive a;
    if (d.name == "Go") {
        a.url = fmt::format("{}/go{}.{}{}", trimSlash(env.goDownloadBase), d.version, plat, ext);
    } else if (d.name == "TinyGo") {
        // TinyGo files sit under a "v"-prefixed version directory, and the version repeats in the
        // file name.
        a.url = fmt::format("{}/v{}/tinygo{}.{}{}", trimSlash(env.tinygoDownloadBase), d.version, d.version, plat, ext);
    } else if (d.name == "binaryen") {
        a.url = fmt::format("{}/{}/binaryen-{}-{}.tar.gz", trimSlash(env.binaryenDownloadBase), d.version, d.version,
                            p->binaryen);
    } else {
        throw errorf("ostrel downloads no {}", d.name);
    }
    // Keying on the file name rather than the full URL lets one table serve any download host; a
    // file without an entry keeps an empty sha256, which download() then refuses.
    auto it = digests.find(lastElement(a.url));
    if (it != digests.end()) a.sha256 = it->second;
    return a;
}

std::string compactDuration(long long seconds) {
    // A negative count, such as from a clock that went back, also prints "0s".
    if (seconds <= 0) return "0s";
    // E.g. 3723 gives h=1, m=62%60=2 and s=3, so "1h2m3s"; once h is non-zero, zero minutes and
    // seconds still print, as in "1h0m0s".
    long long h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
    if (h) return fmt::format("{}h{}m{}s", h, m, s);
    if (m) return fmt::format("{}m{}s", m, s);
    return fmt::format("{}s", s);
}

// Only directory is owned; env, progress and digests are kept as pointers, so each must outlive
// the toolchain.
toolchain::toolchain(const environment& env, std::string directory, std::ostream& progress, const digestTable& digests)
    : env_(&env), directory_(std::move(directory)), progress_(&progress), digests_(&digests) {}

toolchain toolchain::inCache(const environment& env) {
    return toolchain(env, os::utf8Text(os::pathFromUtf8(env.cacheDirectory()) / "toolchain"), *env.err);
}

std::string toolchain::installDirectory(const descriptor& d) const {
    // The name is lower-cased, e.g. "go-1.27.3" or "binaryen-version_133".
    return os::utf8Text(os::pathFromUtf8(directory_) / os::pathFromUtf8(lower(d.name) + "-" + d.version));
}

std::string toolchain::executable(const descriptor& d) const {
    // The suffix follows env's platform, not the host, so a test that sets "windows" expects
    // "bin/go.exe".
    std::string suffix = env_->platform == "windows" ? ".exe" : "";
    return os::utf8Text(os::pathFromUtf8(installDirectory(d)) / "bin" / os::pathFromUtf8(d.command + suffix));
}

// An empty directory means there is no cache directory, so nothing can be installed, and no
// relative "bin/..." path is tested.
bool toolchain::installed(const descriptor& d) const { return !directory_.empty() && isFile(executable(d)); }

std::string toolchain::find(std::string_view variable, const descriptor& d) const {
    located l = locate(variable, d);
    // An empty path from locate sends find to path(), which downloads; an exception from locate
    // passes through with no download.
    return l.path.empty() ? path(d) : l.path;
}

located toolchain::locate(std::string_view variable, const descriptor& d) const {
    std::string value = env_->get(std::string(variable));
    // A set variable has no fall-back: it either resolves or locate throws.
    if (!value.empty()) {
        std::string candidate = value;
        // A relative path means the one from where the tool was started, not from the module directory.
        if (candidate.find('/') != std::string::npos && candidate.front() != '/' && !env_->cwd.empty())
            candidate = os::utf8Text(os::pathFromUtf8(env_->cwd) / os::pathFromUtf8(candidate));
        std::string found = lookPath(candidate, env_->get("PATH"));
        if (!found.empty()) return {found, std::string(variable)};
        std::string cause;
        // A value without a slash failed its search of PATH; one with a slash is reported either
        // as a stat failure or as existing but not executable.
        if (candidate.find('/') == std::string::npos) {
            cause = fmt::format("exec: {}: executable file not found in $PATH", quote(value));
        } else {
            os::fileInfo st;
            // A stat error adds the errno text, e.g. "stat /nope/tinygo: no such file or
            // directory".
            if (int e = os::stat(os::pathFromUtf8(candidate), st))
                cause = fmt::format("stat {}: {}", candidate, errnoText(e));
            else
                cause = fmt::format("{}: not an executable file", candidate);
        }
        // The message shows the variable's value as the user gave it, not the candidate joined
        // with cwd.
        throw errorf("{}={}: {}", variable, value, cause);
    }
    std::string onPath = lookPath(d.command, env_->get("PATH"));
    if (!onPath.empty()) return {onPath, "PATH"};
    // Without a toolchain directory (no cache directory) nothing was downloaded before.
    std::string exe = executable(d);
    // Returning an empty located tells find that path() must download.
    if (installed(d)) return {exe, "cache"};
    return {};
}

std::string toolchain::path(const descriptor& d) const {
    std::string exe = executable(d);
    // The file is checked directly, so an installed executable is used without looking at the
    // digest table again.
    if (isFile(exe)) return exe;
    // An unknown platform's message names the way out itself.
    archive a = pinnedArchive(*env_, d, env_->platform, hostProcessor(), *digests_);
    try {
        download(d, a.url, a.sha256);
    } catch (const std::exception& e) {
        // Prefixes "download <name> <version>" and keeps the failure classification when there is
        // one, so callers that test the class see that of the first error.
        error cause = asError(e).wrap(fmt::format("download {} {}", d.name, d.version));
        std::string message = fmt::format("{}; {}", cause.message(), wayOut(d));
        if (const failure* f = cause.classification()) throw error(message, *f);
        throw error(message);
    }
    // An archive that unpacks without bin/<command> gets here and fails with ENOENT's text, then
    // the way out.
    if (!isFile(exe))
        throw errorf("{} {}: stat {}: {}; {}", d.name, d.version, exe, errnoText(ENOENT), wayOut(d));
    return exe;
}

void toolchain::download(const descriptor& d, const std::string& url, const std::string& sha256) const {
    // Checked before any directory is made, so a download with no digest creates nothing.
    if (sha256.empty()) throw errorf("no pinned SHA-256 for {}", url);
    makeDirectories(os::pathFromUtf8(directory_));
    std::string name = lower(d.name) + "-" + d.version;
    // The dot prefix and the XXXXXX suffix give each concurrent download its own hidden directory
    // beside the install directories, on the same file system as them.
    std::string pattern = os::utf8Text(os::pathFromUtf8(directory_) / os::pathFromUtf8("." + name + "-XXXXXX"));
    if (int e = os::makeUniqueDirectory(pattern)) throw errorf("mkdir {}: {}", pattern, errnoText(e));
    // Declared right after the directory is made, so every later throw, a digest mismatch
    // included, removes the partial file and the unpacked tree.
    removeOnExit temporary{pattern};

    auto started = env_->now();
    std::string file = os::utf8Text(os::pathFromUtf8(temporary.path) / os::pathFromUtf8(lastElement(url)));
    std::unique_ptr<hashedFile> out;
    // The header callback returns false for any status but 200, and the file is made only on 200,
    // so an error answer writes nothing; the status it returns is then checked below.
    long status = service::streamGet(
        url,
        [&](long status, long long length) {
            if (status != 200) return false;
            // Rounds to the nearest megabyte, so a file under 500000 bytes shows "(0 MB)"; an
            // unknown length (zero or less) leaves the size out.
            std::string size = length > 0 ? fmt::format(" ({} MB)", (length + 500000) / 1000000) : "";
            *progress_ << fmt::format("ostrel: downloading {} {}{} into {}\n", d.name, d.version, size, directory_)
                       << std::flush;
            out = std::make_unique<hashedFile>(file);
            return true;
        },
        [&](std::string_view piece) { out->write(piece); });
    if (status != 200) {
        std::string_view reason = service::reasonPhrase(status);
        // When no reason phrase is known, only the number shows; otherwise e.g. "404 Not Found".
        throw errorf("{}: {}", url, reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason));
    }
    // finish compares the hash of the written bytes with sha256, so a mismatch throws before
    // anything is unpacked.
    out->finish(sha256);
    // Resetting the pointer closes the file before extract reads it.
    out.reset();

    std::string unpacked = os::utf8Text(os::pathFromUtf8(temporary.path) / os::pathFromUtf8(name));
    // Unpacking into the temporary directory means a rejected entry throws before anything appears
    // under the install name.
    extract(file, unpacked);
    std::string installed = installDirectory(d);
    // The rename is the one step that makes the toolchain visible, so other processes see either
    // no directory or a whole tree.
    if (int err = os::rename(os::pathFromUtf8(unpacked), os::pathFromUtf8(installed))) {
        // Another process installed it meanwhile: its copy is as good as ours.
        if (!pathExists(os::pathFromUtf8(installed))) throw errorf("rename {} {}: {}", unpacked, installed, errnoText(err));
    }
    // Rounded to the nearest second; e.g. 63.4 seconds shows as "1m3s".
    auto seconds = std::chrono::duration<double>(env_->now() - started).count();
    *progress_ << fmt::format("ostrel: {} {} ready in {}\n", d.name, d.version,
                              compactDuration(std::llround(seconds)))
               << std::flush;
}

processSpec tinygoCommand(const environment& env, const toolchain& place, const std::string& dir,
                          const std::string& output) {
    // TinyGo is looked up first, so when both variables are wrong, TinyGo's failure is the one
    // thrown.
    std::string tinygo = place.find("OSTREL_TINYGO", tinygoToolchain());
    std::string wasmopt = place.find("WASMOPT", binaryenToolchain());
    processSpec spec;
    spec.program = tinygo;
    spec.args = {"build", "-target=wasip1", "-buildmode=c-shared", "-no-debug", "-gc=leaking",
                 "-scheduler=none", "-o", output, "."};
    spec.dir = dir;
    spec.env = env.vars;
    // The child's WASMOPT is set to the chosen path even when it came from PATH or the cache.
    spec.env["WASMOPT"] = wasmopt;
    spec.out = outputSink::forwardTo(*env.err);
    spec.err = outputSink::forwardTo(*env.err);
    return spec;
}

processSpec tinygoCommand(const environment& env, const std::string& dir, const std::string& output) {
    // Uses the cache's toolchain directory, the default digests, and progress on env.err.
    return tinygoCommand(env, toolchain::inCache(env), dir, output);
}

}  // namespace ostrel::module
