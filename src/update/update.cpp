/*
 * Implements the update command and the two notices run after other commands. updateCommand
 * fetches the newest release. It either remembers that version and reports no change, or replaces
 * the executable through replaceBinary and then remembers the new version. Its result carries a
 * JSON value whose "updated" flag replacedExecutable reads back. notifyUpdate asks the cache
 * before the release source, and notifyReleaseNotes prints the running version's changelog section
 * once, guarded by a marker file.
 */
#include "update/update.h"


#include <fmt/format.h>

#include <ostream>

#include "base/carried.h"
#include "base/failure.h"
#include "base/files.h"
#include "base/os/files.h"
#include "update/release.h"
#include "update/replace.h"
#include "base/os/path_text.h"

namespace ostrel::update {

namespace {

// Only the exact text "dev" counts as a development build.
bool isDevelopment(std::string_view version) { return version == "dev"; }

// "version" is the version installed afterwards, or the unchanged running one, and "previous" is
// the version that ran.
json::value updateResult(std::string_view version, std::string_view previous, bool updated) {
    json::value v = json::value::object();
    v.set("version", json::value::string(std::string(version)));
    v.set("previous", json::value::string(std::string(previous)));
    v.set("updated", json::value::boolean(updated));
    return v;
}

}  // namespace

// A missing embedded changelog becomes an empty view, and an empty view has no section, so no
// notes are ever shown.
std::string_view changelog() { return readCarried("CHANGELOG.md").value_or(std::string_view()); }

cli::result updateCommand(environment& env, std::string_view current) {
    // A dev build fails before any request is made.
    if (isDevelopment(current)) throw errorf("this is a dev build, install a release from {}", env.releaseSource);
    release newest = fetchLatest(env);
    // Equal versions and a running version later than the published one both count as not newer.
    // For example, running 1.11.0 against a published 1.10.0 reports 1.11.0 as the newest.
    if (!newer(newest.version, current)) {
        // Writing the cache is best effort: any failure is dropped, because the command's answer
        // does not depend on it.
        try {
            remember(env, newest.version);
        } catch (const std::exception&) {
        }
        return {fmt::format("ostrel {} is the newest version", current), updateResult(current, current, false)};
    }
    // The path is resolved first, so a symbolic link is followed and the file it points at is
    // replaced while the link stays.
    std::string executable = executablePath(env);
    std::string previous = replaceBinary(env, executable, newest.version, newest.digest, newest.file);
    // The cache is written only after a successful replacement. A replaceBinary failure throws
    // before this point and leaves the previous cache entry as it was.
    try {
        remember(env, newest.version);
    } catch (const std::exception&) {
    }
    return {fmt::format("updated ostrel {} → {}\n{} stays until you exit the shell", current, newest.version, previous),
            updateResult(newest.version, current, true)};
}

// A result without an object value, or whose "updated" member is missing or not a boolean, counts
// as not replaced.
bool replacedExecutable(const cli::result& r) {
    if (!r.value || !r.value->isObject()) return false;
    const json::value* updated = r.value->find("updated");
    return updated && updated->isBool() && updated->asBool();
}

void notifyUpdate(environment& env, std::string_view current) noexcept {
    try {
        // Any non-empty value of OSTREL_NO_UPDATE_CHECK switches the check off before the cache is
        // even read.
        if (isDevelopment(current) || !env.get("OSTREL_NO_UPDATE_CHECK").empty()) return;
        std::string newest;
        // A fresh cache answers without a request. Otherwise the source is asked and its answer
        // remembered, which starts a new 15-minute window.
        if (auto cached = cachedLatest(env)) {
            newest = *cached;
        } else {
            makeDirectories(os::pathFromUtf8(env.cacheDirectory()), fs::perms(0755));
            // When fetchLatest throws, remember is never reached, so a failed check leaves no
            // cache and the next command asks again.
            newest = fetchLatest(env).version;
            remember(env, newest);
        }
        // Only a strictly newer release prints. A cached version equal to the running one stays
        // silent.
        if (newer(newest, current)) {
            *env.err << fmt::format("ostrel: {} is available, you have {}; run ostrel update\n", newest, current);
            env.err->flush();
        }
    } catch (...) {
        // The notice never fails a command; an unreachable release source is tried again next time.
    }
}

// Headings are found by "\n## ", so a heading on the very first line, with no line end before it,
// is never matched. "### " subheadings do not match either, because the heading's fourth character
// must be a space. A section runs to the next such heading or to the end of the text. Its first
// word, up to a space, must equal the version exactly, so "1.9" does not match "1.9.0 — ...".
std::optional<std::string> releaseNotes(std::string_view text, std::string_view version) {
    const std::string_view heading = "\n## ";
    std::size_t at = text.find(heading);
    while (at != std::string_view::npos) {
        std::size_t start = at + heading.size();
        std::size_t next = text.find(heading, start);
        std::string_view section = text.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
        std::string_view first = section.substr(0, section.find('\n'));
        std::string_view word = first.substr(0, first.find(' '));
        if (word == version) {
            // The trimming drops the blank lines before the next heading, so the 1.9.0 notes end
            // at "- A flag.".
            auto space = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
            std::size_t b = 0, e = section.size();
            while (b < e && space(section[b])) b++;
            while (e > b && space(section[e - 1])) e--;
            // The heading marker is put back because the search started the section after it.
            return "## " + std::string(section.substr(b, e - b));
        }
        // When no further heading exists, next is npos, and the loop ends.
        at = next;
    }
    return std::nullopt;
}

void notifyReleaseNotes(environment& env, std::string_view current, std::string_view changelogText) noexcept {
    try {
        // Any non-empty CI variable suppresses the notes, as does a dev build.
        if (isDevelopment(current) || !env.get("CI").empty()) return;
        auto notes = releaseNotes(changelogText, current);
        if (!notes) return;
        fs::path dir = os::pathFromUtf8(env.userConfigDir()) / "ostrel" / "release-notes";
        makeDirectories(dir, fs::perms(0700));
        // The marker says the notes of this version were shown; whoever creates it shows them.
        fs::path marker = dir / os::pathFromUtf8(current);
        // An exclusive create fails when the marker already exists, so a later command returns
        // silently. Any other failure to create the marker also shows nothing.
        os::file fd = os::open(marker, os::writeOnly | os::create | os::exclusive, 0600);
        if (!fd) return;
        // The notes count as shown only when the marker closed without error and the stream is
        // still good after the flush.
        bool shown = fd.close() == 0;
        if (shown) {
            *env.err << '\n' << *notes << '\n';
            env.err->flush();
            shown = env.err->good();
        }
        // Removing the marker after a failed print lets the next command show the notes again.
        if (!shown) {
            std::error_code ec;
            fs::remove(marker, ec);
        }
    } catch (...) {
    }
}

void addCommands(cli::commandTable& table) {
    table.set("update", [](cli::invocation& inv) { return updateCommand(inv.env); });
    // The notes use the running build's own version, which after a replacing update is no longer
    // what lies on disk, so they are skipped then.
    table.notifyReleaseNotes = [](environment& env, const cli::invocation& inv, const cli::result& r) {
        if (!(inv.command == "update" && replacedExecutable(r))) notifyReleaseNotes(env);
    };
    // The update notice runs after every command, update included.
    table.notifyUpdate = [](environment& env, const cli::invocation&) { notifyUpdate(env); };
}

}  // namespace ostrel::update
