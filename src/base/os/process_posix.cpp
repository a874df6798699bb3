// The POSIX side of base/os/process.h (Linux and macOS).
#include "base/os/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>

#include "base/failure.h"
#include "base/os/system.h"

extern char** environ;

namespace ostrel::os {

namespace {

int fdOf(const file& f) { return static_cast<int>(f.native()); }

std::vector<char*> cStrings(const std::vector<std::string>& v) {
    std::vector<char*> out;
    for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

exitStatus statusOf(int status) {
    if (WIFSIGNALED(status)) return {128 + WTERMSIG(status), true};
    return {WEXITSTATUS(status), false};
}

}  // namespace

int makePipe(pipeEnds& out, bool nonBlocking) {
    int fds[2];
    if (::pipe(fds) != 0) return errno;
    for (int fd : fds) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        if (nonBlocking) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    out.read = file(fds[0]);
    out.write = file(fds[1]);
    return 0;
}

int spawn(const childSpec& spec, child& out) {
    auto cargv = cStrings(spec.args);
    auto cenv = cStrings(spec.env);
    pipeEnds in, outPipe, errPipe;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    auto route = [&](stream how, pipeEnds& p, int fd, bool input) -> int {
        switch (how) {
            case stream::inherit: return 0;
            case stream::null:
                return posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", input ? O_RDONLY : O_WRONLY, 0);
            case stream::pipe:
                if (int e = makePipe(p)) return e;
                return posix_spawn_file_actions_adddup2(&actions, fdOf(input ? p.read : p.write), fd);
        }
        return 0;
    };
    int rc = route(spec.in, in, 0, true);
    if (!rc) rc = route(spec.out, outPipe, 1, false);
    if (!rc) rc = route(spec.err, errPipe, 2, false);
    if (!rc && !spec.dir.empty()) rc = posix_spawn_file_actions_addchdir_np(&actions, spec.dir.c_str());
    if (rc) {
        posix_spawn_file_actions_destroy(&actions);
        return rc;
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (spec.ownGroup) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    pid_t pid = 0;
    rc = posix_spawn(&pid, spec.program.c_str(), &actions, &attributes, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) return rc;
    out.id = pid;
    out.in = std::move(in.write);
    out.out = std::move(outPipe.read);
    out.err = std::move(errPipe.read);
    return 0;
}

exitStatus wait(child& c) {
    int status = 0;
    while (::waitpid(c.id, &status, 0) < 0 && errno == EINTR) {
    }
    return statusOf(status);
}

std::optional<exitStatus> tryWait(child& c) {
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(c.id, &status, WNOHANG);
        if (r == c.id) return statusOf(status);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return exitStatus{};  // not ours to wait for any more
        return std::nullopt;
    }
}

void kill(const child& c) {
    if (c.id > 0) ::kill(c.id, SIGKILL);
}

void signalGroup(int id, signal s) {
    if (id > 0) ::kill(-id, s == signal::interrupt ? SIGINT : SIGKILL);
}

int startDetached(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    auto cargv = cStrings(argv);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

int waitReady(std::span<readiness> items, int timeoutMs) {
    pollfd fds[8];
    std::size_t n = std::min(items.size(), std::size(fds));
    for (std::size_t i = 0; i < n; i++) {
        fds[i] = {fdOf(*items[i].f), static_cast<short>(items[i].write ? POLLOUT : POLLIN), 0};
        items[i].ready = false;
    }
    int rc = ::poll(fds, static_cast<nfds_t>(n), timeoutMs);
    if (rc < 0) return -1;
    for (std::size_t i = 0; i < n; i++) items[i].ready = fds[i].revents != 0;
    return rc;
}

brokenPipeGuard::brokenPipeGuard() {
    static_assert(sizeof(struct sigaction) <= sizeof saved_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, reinterpret_cast<struct sigaction*>(saved_));
}

brokenPipeGuard::~brokenPipeGuard() { ::sigaction(SIGPIPE, reinterpret_cast<struct sigaction*>(saved_), nullptr); }

// ---- interrupts ----

namespace {

// SIGINT (SIGTERM, SIGHUP) while a watch lives: written to a pipe that waits include.
int interruptWrite = -1;
file interruptRead;
constexpr int interruptSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction previousActions[std::size(interruptSignals)];

void onInterrupt(int) {
    int saved = errno;
    [[maybe_unused]] auto n = ::write(interruptWrite, "i", 1);
    errno = saved;
}

}  // namespace

interruptWatch::interruptWatch() {
    pipeEnds p;
    if (int e = makePipe(p, true)) throw errorf("pipe: {}", errorText(e));
    interruptRead = std::move(p.read);
    interruptWrite = static_cast<int>(p.write.release());
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (std::size_t i = 0; i < std::size(interruptSignals); i++)
        ::sigaction(interruptSignals[i], &sa, &previousActions[i]);
}

interruptWatch::~interruptWatch() {
    for (std::size_t i = 0; i < std::size(interruptSignals); i++)
        ::sigaction(interruptSignals[i], &previousActions[i], nullptr);
    interruptRead.close();
    ::close(interruptWrite);
    interruptWrite = -1;
}

const file& interruptWatch::readable() const { return interruptRead; }

bool interruptWatch::pending() const {
    pollfd p{fdOf(interruptRead), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// Never closed: the streams stay the process's until it exits.
const file& standardInput() {
    static const file* in = new file(0);
    return *in;
}

const file& standardOutput() {
    static const file* out = new file(1);
    return *out;
}

}  // namespace ostrel::os
