/*
 * Finds the newest published build of the tool for this platform and architecture, and caches the
 * result of that check. fetchLatest downloads the SHA256SUMS listing from the release source.
 * latest then scans its "digest name" lines, keeps names shaped like
 * "ostrel-<version>-<system>-<arch>", and compares versions with parseVersion and newer. remember
 * writes the found version, the check time and an FNV-1a seal to update.json in the cache
 * directory. cachedLatest accepts that entry only while the seal matches and the check is less
 * than fifteen minutes old.
 */
#include "update/release.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <chrono>

#include "base/failure.h"
#include "base/files.h"
#include "base/json.h"
#include "service/client.h"
#include "service/logs/times.h"
#include "base/os/path_text.h"

namespace ostrel::update {

namespace {

// cachedLatest rejects an entry this old or older, which sends the caller back to a network check.
constexpr auto checkInterval = std::chrono::minutes(15);
// Passed with the SHA256SUMS request in fetchLatest.
constexpr auto checkLimit = std::chrono::seconds(3);

bool isDigest(std::string_view s) {
    // Exactly 64 lowercase hexadecimal characters. Uppercase digits are rejected.
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The white-space separated fields of a line.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
    while (i < line.size()) {
        while (i < line.size() && space(line[i])) i++;
        std::size_t start = i;
        while (i < line.size() && !space(line[i])) i++;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

}  // namespace

// Every dot-separated part must be a non-empty run of digits that fits in 64 bits. "1.2.3" gives
// {1,2,3}, while "", "1.", ".1", "1..2", "v1" and "1.2-rc" give nullopt.
std::optional<std::vector<std::uint64_t>> parseVersion(std::string_view text) {
    std::vector<std::uint64_t> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = text.find('.', start);
        std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty()) return std::nullopt;
        for (char c : part)
            if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t n = 0;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
        if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
        parts.push_back(n);
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

// An unparseable a is never newer, and an unparseable b counts as {0}. Missing parts are zero, so
// "1.2" and "1.2.0" are equal. Parts compare as numbers, so "1.10" is newer than "1.9".
bool newer(std::string_view a, std::string_view b) {
    auto x = parseVersion(a);
    if (!x) return false;
    std::vector<std::uint64_t> y = parseVersion(b).value_or(std::vector<std::uint64_t>{0});
    std::size_t n = std::max(x->size(), y.size());
    for (std::size_t i = 0; i < n; i++) {
        std::uint64_t p = i < x->size() ? (*x)[i] : 0, q = i < y.size() ? y[i] : 0;
        if (p != q) return p > q;
    }
    return false;
}

std::optional<release> latest(std::string_view checksums, std::string_view system, std::string_view architecture) {
    const std::string prefix = "ostrel-";
    // For example, "-linux-amd64", or "-windows-amd64.exe" on Windows. "ostrel-1.4.2-linux-amd64"
    // then yields the version "1.4.2".
    std::string suffix = fmt::format("-{}-{}", system, architecture);
    if (system == "windows") suffix += ".exe";
    std::optional<release> best;
    std::size_t start = 0;
    while (start < checksums.size()) {
        std::size_t end = checksums.find('\n', start);
        if (end == std::string_view::npos) end = checksums.size();
        auto f = fields(checksums.substr(start, end - start));
        // After the last line, end+1 can pass the size, which ends the loop. A final line without
        // '\n' is still read.
        start = end + 1;
        if (f.size() != 2 || !isDigest(f[0])) continue;
        std::string_view name = f[1];
        // Requiring a longer name than prefix plus suffix keeps the version from being empty.
        if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
            continue;
        std::string_view version = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        // Only plain versions count, so the file name is "ostrel-", digits and dots, and the suffix.
        if (!parseVersion(version)) continue;
        // An equal version does not replace the best one, so the first line listing it is kept.
        if (best && !newer(version, best->version)) continue;
        best = release{std::string(version), std::string(f[0]), std::string(name)};
    }
    return best;
}

std::string_view runningArchitecture() {
#if defined(__x86_64__) || defined(_M_X64)
    return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    return "arm64";
#else
    // No published name ends in "-unknown", so fetchLatest then throws "no release".
    return "unknown";
#endif
}

std::string statusLine(long status) {
    std::string_view phrase = service::reasonPhrase(status);
    // Gives "404 Not Found" when reasonPhrase knows the code, or just "404" when it returns
    // nothing.
    return phrase.empty() ? std::to_string(status) : fmt::format("{} {}", status, phrase);
}

release fetchLatest(const environment& env) {
    service::request req{"GET", env.releaseSource + "/SHA256SUMS", {}, std::nullopt, {}, checkLimit};
    service::response r = service::send(req);
    // Any status other than 200 fails, naming the release source.
    if (r.status != 200)
        throw errorf("{}: {}", env.releaseSource, statusLine(r.status));
    auto found = latest(r.body, env.platform, runningArchitecture());
    if (!found) throw errorf("no release for {}/{} at {}", env.platform, runningArchitecture(), env.releaseSource);
    return *found;
}

std::string updateCachePath(const environment& env) {
    return os::utf8Text(os::pathFromUtf8(env.cacheDirectory()) / "update.json");
}

namespace {

// The seal of an entry: a digest of what it says, FNV-1a of 64 bits, which any one changed byte changes. Not
// SHA-256: the check that finds a fresh entry runs before every command and loads no library.
std::string entrySum(const std::string& checked, const std::string& version) {
    // The standard 64-bit FNV-1a offset basis and prime. The '\n' between the two texts keeps
    // ("a","bc") and ("ab","c") apart. The sum is 16 zero-padded lowercase hex digits.
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : checked + "\n" + version) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return fmt::format("{:016x}", h);
}

}  // namespace

// Any missing file, bad JSON, missing or wrong-typed member, empty version, mismatched sum,
// unparseable time or thrown exception gives nullopt, which means check again.
std::optional<std::string> cachedLatest(const environment& env) {
    try {
        auto text = readFileIfExists(os::pathFromUtf8(updateCachePath(env)));
        if (!text) return std::nullopt;
        json::value v = json::parse(*text);
        const json::value* checked = v.isObject() ? v.find("checked") : nullptr;
        const json::value* version = v.isObject() ? v.find("version") : nullptr;
        const json::value* sum = v.isObject() ? v.find("sum") : nullptr;
        if (!checked || !checked->isString() || !version || !version->isString() || version->text().empty())
            return std::nullopt;
        // A changed byte would announce a release that does not exist, or silence the notice.
        if (!sum || !sum->isString() || sum->text() != entrySum(checked->text(), version->text())) return std::nullopt;
        // The text must be exactly what remember wrote, since the sum covers that text byte for
        // byte.
        auto t = service::parseRFC3339(checked->text());
        if (!t) return std::nullopt;
        clock_time at = clock_time(std::chrono::duration_cast<clock_time::duration>(
            std::chrono::seconds(t->seconds) + std::chrono::nanoseconds(t->nanos)));
        auto age = env.now() - at;
        // A check dated in the future (a clock set back) would otherwise silence every check until then.
        if (age < clock_time::duration::zero() || age >= checkInterval) return std::nullopt;
        return version->text();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void remember(const environment& env, std::string_view version) {
    auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(env.now().time_since_epoch()).count();
    // Integer division truncates toward zero, so a pre-epoch time borrows a second. For -1.5 s,
    // -1,500,000,000 ns gives -1 and -500,000,000, which becomes -2 and 500,000,000.
    std::int64_t seconds = since / 1'000'000'000, nanos = since % 1'000'000'000;
    if (nanos < 0) {
        seconds -= 1;
        nanos += 1'000'000'000;
    }
    json::value v = json::value::object();
    // Offset 0, so the time is written with "Z". The sum below covers this exact text, which
    // cachedLatest recomputes.
    std::string checked = service::formatRFC3339({seconds, static_cast<std::int32_t>(nanos), 0});
    v.set("checked", json::value::string(checked));
    v.set("version", json::value::string(std::string(version)));
    v.set("sum", json::value::string(entrySum(checked, std::string(version))));
    makeDirectories(os::pathFromUtf8(env.cacheDirectory()), fs::perms(0755));
    // Something else in the entry's place (a directory) would fail every write and so every later notice.
    std::error_code ec;
    // symlink_status does not follow links, so only a real directory at the entry's path is
    // removed, and a link to a directory is left alone.
    if (fs::is_directory(fs::symlink_status(os::pathFromUtf8(updateCachePath(env)), ec)))
        fs::remove_all(os::pathFromUtf8(updateCachePath(env)), ec);
    // Written atomically with mode 0644 and a trailing newline, so a reader never sees a
    // half-written entry.
    writeFileAtomic(os::pathFromUtf8(updateCachePath(env)), json::encode(v) + "\n", fs::perms(0644));
}

}  // namespace ostrel::update
