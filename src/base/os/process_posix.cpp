// The POSIX side of base/os/process.h (Linux and macOS).
#include "base/os/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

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

// ---- children end with the tool ----
//
// A child of the tool that the tool no longer waits for (the tool killed outright, by SIGKILL or the
// out-of-memory killer) would live on, and so would everything it started: go test, the test binary, a test
// host, the WebAssembly runner. A watchdog process, forked once at the first child, reads the ids of the
// children as they start and end from a pipe whose only writer is the tool. When the tool is gone the pipe
// ends, and the watchdog stops every child still running and all their descendants (found through /proc on
// Linux; elsewhere the children and their process groups), then kills them. Ctrl-C, hang-up and a kill of the
// whole process group keep working as before: the watchdog ignores the first two and only acts on what is
// left. After fork the watchdog calls only async-signal-safe functions (no allocation): the tool may have
// other threads.

struct childRecord {
    std::int32_t id;     // > 0: a child started; < 0: the child -id ended
    std::int32_t group;  // it leads its own process group
};

std::mutex watchdogMutex;
int watchdogWrite = -1;
bool watchdogTried = false;

constexpr int maxTracked = 4096;

#ifdef __linux__
constexpr int maxProcesses = 65536;
int scanPids[maxProcesses];
int scanParents[maxProcesses];

// Every process's id and parent id from /proc; the number found.
int scanProcesses() {
    int count = 0;
    int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return 0;
    alignas(8) char buf[16384];
    for (;;) {
        long n = ::syscall(SYS_getdents64, proc, buf, sizeof buf);
        if (n <= 0) break;
        for (long at = 0; at < n;) {
            // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name
            unsigned short reclen;
            std::memcpy(&reclen, buf + at + 16, sizeof reclen);
            const char* name = buf + at + 19;
            at += reclen;
            int pid = 0;
            bool numeric = *name != '\0';
            for (const char* c = name; *c; c++) {
                if (*c < '0' || *c > '9') {
                    numeric = false;
                    break;
                }
                pid = pid * 10 + (*c - '0');
            }
            if (!numeric || count >= maxProcesses) continue;
            char path[64] = "/proc/";
            std::size_t len = 6;
            for (const char* c = name; *c && len < 50; c++) path[len++] = *c;
            std::memcpy(path + len, "/stat", 6);
            int fd = ::open(path, O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            char stat[512];
            ssize_t got = ::read(fd, stat, sizeof stat - 1);
            ::close(fd);
            if (got <= 0) continue;
            stat[got] = '\0';
            // "pid (comm) state ppid ...": the name may hold anything, so the last ')' ends it.
            const char* close = nullptr;
            for (const char* c = stat; *c; c++)
                if (*c == ')') close = c;
            if (!close || close[1] != ' ' || !close[2] || close[3] != ' ') continue;
            int ppid = 0;
            for (const char* c = close + 4; *c >= '0' && *c <= '9'; c++) ppid = ppid * 10 + (*c - '0');
            scanPids[count] = pid;
            scanParents[count] = ppid;
            count++;
        }
    }
    ::close(proc);
    return count;
}
#endif

bool contains(const int* ids, int count, int id) {
    for (int i = 0; i < count; i++)
        if (ids[i] == id) return true;
    return false;
}

// The watchdog's whole life: collect children until the tool is gone, then end them all.
[[noreturn]] void watchdog(int in) {
    childRecord tracked[maxTracked];
    int count = 0;
    for (;;) {
        childRecord r;
        ssize_t n = ::read(in, &r, sizeof r);
        if (n < 0 && errno == EINTR) continue;
        if (n != static_cast<ssize_t>(sizeof r)) break;  // the tool is gone
        if (r.id > 0) {
            if (count < maxTracked) tracked[count++] = r;
        } else {
            for (int i = 0; i < count; i++)
                if (tracked[i].id == -r.id) {
                    tracked[i] = tracked[--count];
                    break;
                }
        }
    }
    static int doomed[maxTracked * 4];
    int doomedCount = 0;
    for (int i = 0; i < count; i++) doomed[doomedCount++] = tracked[i].id;
#ifdef __linux__
    // Stop the children and their descendants first, so that none starts another meanwhile, until a scan
    // finds no one new; then kill them all.
    for (int round = 0; round < 20; round++) {
        for (int i = 0; i < doomedCount; i++) ::kill(doomed[i], SIGSTOP);
        int before = doomedCount;
        int found = scanProcesses();
        bool grew = true;
        while (grew) {
            grew = false;
            for (int i = 0; i < found; i++)
                if (contains(doomed, doomedCount, scanParents[i]) && !contains(doomed, doomedCount, scanPids[i]) &&
                    doomedCount < maxTracked * 4) {
                    doomed[doomedCount++] = scanPids[i];
                    ::kill(scanPids[i], SIGSTOP);
                    grew = true;
                }
        }
        if (doomedCount == before) break;
    }
#endif
    for (int i = 0; i < count; i++)
        if (tracked[i].group) ::kill(-tracked[i].id, SIGKILL);
    for (int i = 0; i < doomedCount; i++) ::kill(doomed[i], SIGKILL);
    ::_exit(0);
}

void startWatchdog() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return;
    }
    if (pid == 0) {
        // Nothing of the tool's stays open here (a reader of its output would wait for the watchdog), and
        // what ends a run at the terminal is the tool's to handle.
        int in = fds[0];
        for (int fd = 0; fd < 1024; fd++)
            if (fd != in) ::close(fd);
#ifdef __linux__
        ::syscall(SYS_close_range, 1024u, ~0u, 0u);
        ::prctl(PR_SET_NAME, "ostrel-watchdog", 0, 0, 0);
#endif
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        for (int sig : {SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU}) ::sigaction(sig, &ignore, nullptr);
        [[maybe_unused]] int rc = ::chdir("/");
        watchdog(in);
    }
    ::close(fds[0]);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    watchdogWrite = fds[1];
}

void tell(const childRecord& r) {
    std::lock_guard<std::mutex> guard(watchdogMutex);
    if (!watchdogTried) {
        watchdogTried = true;
        startWatchdog();
    }
    if (watchdogWrite < 0) return;
    // Records are smaller than PIPE_BUF: each write is whole. A watchdog that is gone is not replaced.
    sigset_t block, previous;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &block, &previous);
    ssize_t n;
    do n = ::write(watchdogWrite, &r, sizeof r);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        ::close(watchdogWrite);
        watchdogWrite = -1;
        // A SIGPIPE raised by the write stays pending while blocked: take it before unblocking.
        sigset_t pending;
        int taken = 0;
        if (::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) ::sigwait(&block, &taken);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void forget(int id) {
    if (id > 0) tell({-id, 0});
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
    tell({pid, spec.ownGroup ? 1 : 0});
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
    forget(c.id);
    return statusOf(status);
}

std::optional<exitStatus> tryWait(child& c) {
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(c.id, &status, WNOHANG);
        if (r < 0 && errno == EINTR) continue;
        if (r == c.id || r < 0) forget(c.id);
        if (r == c.id) return statusOf(status);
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
