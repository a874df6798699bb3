#include "module/module_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <ostream>

#include "base/digest.h"
#include "base/failure.h"
#include "base/files.h"

namespace fs = std::filesystem;

namespace ostrel::module {

namespace {

constexpr std::chrono::milliseconds pollInterval{100};

// The locks this process holds, by lock file: the descriptor and how many holders share it.
struct heldLock {
    int fd = -1;
    int holders = 0;
};

std::mutex heldMutex;
std::map<std::string, heldLock>& held() {
    static std::map<std::string, heldLock> locks;
    return locks;
}

std::string realDirectory(const environment& env, const std::string& directory) {
    fs::path given(directory);
    if (given.is_relative() && !env.cwd.empty()) given = fs::path(env.cwd) / given;
    std::error_code ec;
    fs::path real = fs::canonical(given, ec);
    if (ec) throw errorf("lock the module directory {}: {}", directory, errnoText(ec.value()));
    return real.string();
}

}  // namespace

std::string moduleLock::lockPath(const environment& env, const std::string& directory) {
    return (fs::path(env.cacheDirectory()) / "locks" / (sha256Hex(realDirectory(env, directory)).substr(0, 32) + ".lock"))
        .string();
}

moduleLock::moduleLock(const environment& env, const std::string& directory) {
    std::string path = lockPath(env, directory);
    std::lock_guard<std::mutex> guard(heldMutex);
    if (auto found = held().find(path); found != held().end()) {
        found->second.holders++;
        path_ = std::move(path);
        return;
    }
    makeDirectories(fs::path(path).parent_path());
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw errorf("lock the module directory {}: open {}: {}", directory, path, errnoText(errno));

    const auto deadline = env.now() + moduleLockWait;
    bool told = false;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        if (err == EINTR) continue;
        if (err != EWOULDBLOCK) {
            ::close(fd);
            throw errorf("lock the module directory {}: {}", directory, errnoText(err));
        }
        if (env.now() >= deadline) {
            ::close(fd);
            throw failureError(5, "module_busy",
                               fmt::format("waited {} minutes for another ostrel command writing into {}; run "
                                           "this one again when that one has ended",
                                           moduleLockWait.count(), directory));
        }
        if (!told && env.err) {
            *env.err << "ostrel: waiting for another ostrel command writing into " << directory << "\n" << std::flush;
            told = true;
        }
        env.sleep(pollInterval);
    }
    held()[path] = heldLock{fd, 1};
    path_ = std::move(path);
}

moduleLock::~moduleLock() {
    std::lock_guard<std::mutex> guard(heldMutex);
    auto found = held().find(path_);
    if (found == held().end() || --found->second.holders > 0) return;
    // Closing the descriptor releases the lock.
    ::close(found->second.fd);
    held().erase(found);
}

}  // namespace ostrel::module
