/*
 * moduleLock keeps two ostrel commands from writing into the same module directory at once, using
 * a lock taken on the directory itself. Within one process, holders of the same directory share
 * one descriptor through a map keyed by the directory's real path. A mutex guards that map and a
 * count tracks the holders. The constructor resolves the path, then either joins an existing
 * holder or polls for the lock until moduleLockWait passes. The destructor drops one holder and
 * closes the descriptor when the last holder goes.
 */
#include "module/module_lock.h"

#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <ostream>

#include "base/failure.h"
#include "base/files.h"
#include "base/os/files.h"
#include "base/os/path_text.h"

namespace fs = std::filesystem;

namespace ostrel::module {

namespace {

// Between two tries the constructor sleeps this long, through env.sleep.
constexpr std::chrono::milliseconds pollInterval{100};

// The locks this process holds, by the real path of their directory: the descriptor and how many holders
// share it.
struct heldLock {
    os::file fd;
    int holders = 0;
};

std::mutex heldMutex;
// A function-local static map; in this code it is touched only while heldMutex is held.
std::map<std::string, heldLock>& held() {
    static std::map<std::string, heldLock> locks;
    return locks;
}

// A relative path is taken from env.cwd when that is set. fs::canonical resolves links, so two
// spellings of one directory share a lock. A directory that does not exist fails here.
std::string realDirectory(const environment& env, const std::string& directory) {
    fs::path given = os::pathFromUtf8(directory);
    if (given.is_relative() && !env.cwd.empty()) given = os::pathFromUtf8(env.cwd) / given;
    std::error_code ec;
    fs::path real = fs::canonical(given, ec);
    if (ec) throw errorf("lock the module directory {}: {}", directory, errnoText(ec.value()));
    return os::utf8Text(real);
}

}  // namespace

moduleLock::moduleLock(const environment& env, const std::string& directory) {
    std::string real = realDirectory(env, directory);
    // The mutex stays held through the whole wait below, so other threads of this process wanting
    // any module lock wait too.
    std::lock_guard<std::mutex> guard(heldMutex);
    if (auto found = held().find(real); found != held().end()) {
        found->second.holders++;
        real_ = std::move(real);
        return;
    }
    os::file fd = os::openDirectoryLock(os::pathFromUtf8(real));
    if (!fd) throw errorf("lock the module directory {}: {}", directory, errnoText(errno));

    const auto deadline = env.now() + moduleLockWait;
    bool told = false;
    // tryLock gives 0 once locked, and otherwise an errno. Only EWOULDBLOCK, meaning another
    // holder, is waited out; any other error fails at once.
    while (int err = fd.tryLock()) {
        if (err != EWOULDBLOCK) {
            throw errorf("lock the module directory {}: {}", directory, errnoText(err));
        }
        // The deadline is checked before each sleep; running out ends the command with exit code 5
        // and "module_busy".
        if (env.now() >= deadline) {
            throw failureError(5, "module_busy",
                               fmt::format("waited {} minutes for another ostrel command writing into {}; run "
                                           "this one again when that one has ended",
                                           moduleLockWait.count(), directory));
        }
        // The waiting notice is printed at most once, and only when an error stream was given.
        if (!told && env.err) {
            *env.err << "ostrel: waiting for another ostrel command writing into " << directory << "\n" << std::flush;
            told = true;
        }
        env.sleep(pollInterval);
    }
    // The entry is added only after the lock is held, starting at one holder.
    held()[real] = heldLock{std::move(fd), 1};
    real_ = std::move(real);
}

moduleLock::~moduleLock() {
    std::lock_guard<std::mutex> guard(heldMutex);
    auto found = held().find(real_);
    // Only the last holder removes the entry; earlier ones just lower the count.
    if (found == held().end() || --found->second.holders > 0) return;
    // Closing the descriptor releases the lock.
    held().erase(found);
}

}  // namespace ostrel::module
