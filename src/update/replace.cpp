#include "update/replace.h"


#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <ostream>

#include "base/digest.h"
#include "base/failure.h"
#include "base/files.h"
#include "base/os/files.h"
#include "base/os/system.h"
#include "service/client.h"
#include "update/release.h"
#include "base/os/path_text.h"

namespace ostrel::update {

namespace {

constexpr auto downloadLimit = std::chrono::seconds(300);

void removeQuietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// Flushes a file to disk; 0 or the errno.
int syncFile(const fs::path& p) { return os::syncFile(p); }

// Gives the executable the second name `old`: a hard link, else a whole copy (synced) put there by rename.
int keepAside(const std::string& executable, const fs::path& old) {
    if (os::hardLink(os::pathFromUtf8(executable), old) == 0) return 0;
    try {
        os::fileInfo st;
        fs::perms mode = os::stat(os::pathFromUtf8(executable), st) == 0 ? static_cast<fs::perms>(st.mode) : fs::perms(0755);
        writeFileAtomic(old, readFile(os::pathFromUtf8(executable)), mode);
        return 0;
    } catch (const std::exception&) {
        return errno ? errno : EIO;
    }
}

}  // namespace

std::string executablePath(const environment& env) {
    if (env.executable.empty()) throw error("find the running executable: its path is unknown");
    std::error_code ec;
    fs::path p = fs::canonical(os::pathFromUtf8(env.executable), ec);
    if (ec) throw errorf("find the running executable: {}", errnoText(ec.value()));
    return os::utf8Text(p);
}

std::string replaceBinary(environment& env, const std::string& executable, std::string_view version,
                          std::string_view digest, std::string_view file) {
    const fs::path download = os::pathFromUtf8(executable + ".download");
    const fs::path old = os::pathFromUtf8(executable + ".old");
    const std::string name(file);
    auto notWritable = [&] {
        return errorf("{} is not writable by this user; install the release from {} instead", executable,
                      env.releaseSource);
    };

    std::optional<hashedFile> out;
    bool started = false, denied = false;
    service::answerSink sink;
    sink.start = [&](long status, std::int64_t length) {
        if (status != 200) return false;
        started = true;
        std::string size = length >= 0 ? fmt::format(" ({} MB)", (length + 500'000) / 1'000'000) : "";
        *env.err << "ostrel: downloading " << version << size << '\n';
        env.err->flush();
        // Created here first so that a directory the user may not write to is told apart from other failures.
        os::file fd = os::open(download, os::writeOnly | os::create | os::truncate, 0644);
        if (!fd) {
            int e = errno;
            denied = e == EACCES || e == EPERM;
            throw errorf("create {}: {}", os::utf8Text(download), errnoText(e));
        }
        fd.close();
        out.emplace(download);
        return true;
    };
    sink.write = [&](std::string_view chunk) { out->write(chunk); };

    service::request req{"GET", env.releaseSource + "/" + service::escapeSegment(name), {}, std::nullopt, {},
                         downloadLimit};
    long status = 0;
    try {
        status = service::sendTo(req, sink);
        if (out) out->finish(digest);
    } catch (const error& e) {
        out.reset();
        if (denied) throw notWritable();
        if (!started) throw;  // no answer: the request step names itself
        removeQuietly(download);
        throw e.wrap(fmt::format("download {}", name));
    }
    if (status != 200) throw errorf("{}/{}: {}", env.releaseSource, name, statusLine(status));

    std::error_code ec;
    fs::permissions(download, fs::perms(0755), ec);
    if (ec) {
        removeQuietly(download);
        throw errorf("make {} executable: {}", os::utf8Text(download), errnoText(ec.value()));
    }
    // On disk before it is named: a power cut after the rename must not leave a torn executable.
    if (int e = syncFile(download); e != 0) {
        removeQuietly(download);
        throw errorf("sync {}: {}", os::utf8Text(download), errnoText(e));
    }
    // The path always holds a whole executable: the previous one gets its second name first (a hard link,
    // or a copy where links are not to be had), then one rename puts the new one in its place.
    removeQuietly(old);
    // Where a running executable cannot be replaced (Windows), it is renamed aside and the new one moved in.
    const bool renameAside = os::thisSystem().runningProgramsStayPut;
    if (int e = renameAside ? os::rename(os::pathFromUtf8(executable), old) : keepAside(executable, old); e != 0) {
        removeQuietly(download);
        throw errorf("move {} aside: {}", executable, errnoText(e));
    }
    if (int e = os::rename(download, os::pathFromUtf8(executable))) {
        removeQuietly(download);
        throw errorf("move {} into place: {}", os::utf8Text(download), errnoText(e));
    }
    syncDirectory(os::pathFromUtf8(executable).parent_path());
    return os::utf8Text(old);
}

}  // namespace ostrel::update
