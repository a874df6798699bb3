#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>

#include "base/failure.h"
#include "base/files.h"

namespace ostrel {

std::string lookPath(const std::string& name, const std::string& pathList) {
    auto executable = [](const std::string& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
    };
    if (name.find('/') != std::string::npos) return executable(name) ? name : std::string();
    std::size_t start = 0;
    while (start <= pathList.size()) {
        std::size_t end = pathList.find(':', start);
        if (end == std::string::npos) end = pathList.size();
        std::string dir = pathList.substr(start, end - start);
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + name;
        if (executable(candidate)) return candidate;
        start = end + 1;
    }
    return {};
}

namespace {

struct pipePair {
    int read = -1, write = -1;
    void open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw errorf("pipe: {}", errnoText(errno));
        read = fds[0];
        write = fds[1];
    }
    void closeBoth() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
        read = write = -1;
    }
};

std::vector<char*> cStrings(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

processResult runProcess(const processSpec& spec) {
    std::string path = spec.program;
    if (path.find('/') == std::string::npos) {
        auto it = spec.env.find("PATH");
        path = lookPath(spec.program, it == spec.env.end() ? std::string() : it->second);
        if (path.empty()) throw errorf("exec: {}: executable file not found in $PATH", quote(spec.program));
    }

    std::vector<std::string> argv{spec.program};
    argv.insert(argv.end(), spec.args.begin(), spec.args.end());
    std::vector<std::string> envv;
    for (const auto& [k, v] : spec.env) envv.push_back(k + "=" + v);
    auto cargv = cStrings(argv);
    auto cenv = cStrings(envv);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    pipePair in, out, err;
    auto cleanup = [&] {
        posix_spawn_file_actions_destroy(&actions);
        in.closeBoth();
        out.closeBoth();
        err.closeBoth();
    };
    try {
        if (spec.input) {
            in.open();
            posix_spawn_file_actions_adddup2(&actions, in.read, 0);
        } else if (spec.nullInput) {
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        }
        auto route = [&](const outputSink& sink, pipePair& p, int fd) {
            switch (sink.how) {
                case outputSink::mode::inherit: break;
                case outputSink::mode::discard:
                    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0);
                    break;
                default:
                    p.open();
                    posix_spawn_file_actions_adddup2(&actions, p.write, fd);
            }
        };
        route(spec.out, out, 1);
        route(spec.err, err, 2);
        if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.dir.c_str());
    } catch (...) {
        cleanup();
        throw;
    }

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (spec.ownGroup) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    pid_t pid = 0;
    int rc = posix_spawn(&pid, path.c_str(), &actions, &attributes, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
        in.closeBoth();
        out.closeBoth();
        err.closeBoth();
        throw errorf("fork/exec {}: {}", path, errnoText(rc));
    }
    if (in.read >= 0) { ::close(in.read); in.read = -1; }
    if (out.write >= 0) { ::close(out.write); out.write = -1; }
    if (err.write >= 0) { ::close(err.write); err.write = -1; }
    if (spec.started) spec.started(pid);

    processResult result;
    std::size_t inputOffset = 0;
    if (spec.input && spec.input->empty()) { ::close(in.write); in.write = -1; }
    // Input is written only as far as the pipe takes it, so that a child busy writing its output never
    // waits for us while we wait for it.
    if (in.write >= 0) ::fcntl(in.write, F_SETFL, ::fcntl(in.write, F_GETFL) | O_NONBLOCK);
    // A child that exits without reading its input must not kill us with SIGPIPE.
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    char buf[65536];
    while (in.write >= 0 || out.read >= 0 || err.read >= 0) {
        pollfd fds[3];
        int n = 0;
        if (in.write >= 0) fds[n++] = {in.write, POLLOUT, 0};
        if (out.read >= 0) fds[n++] = {out.read, POLLIN, 0};
        if (err.read >= 0) fds[n++] = {err.read, POLLIN, 0};
        if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n; i++) {
            if (!fds[i].revents) continue;
            int fd = fds[i].fd;
            if (fd == in.write) {
                ssize_t w = ::write(fd, spec.input->data() + inputOffset, spec.input->size() - inputOffset);
                if (w > 0) inputOffset += static_cast<std::size_t>(w);
                if (w < 0 && errno != EINTR && errno != EAGAIN) inputOffset = spec.input->size();
                if (inputOffset >= spec.input->size()) { ::close(in.write); in.write = -1; }
                continue;
            }
            bool isOut = fd == out.read;
            const outputSink& sink = isOut ? spec.out : spec.err;
            ssize_t r = ::read(fd, buf, sizeof buf);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                ::close(fd);
                (isOut ? out.read : err.read) = -1;
                continue;
            }
            if (sink.how == outputSink::mode::capture)
                (isOut ? result.out : result.err).append(buf, static_cast<std::size_t>(r));
            else if (sink.stream) {
                sink.stream->write(buf, r);
                sink.stream->flush();
            }
        }
    }
    ::sigaction(SIGPIPE, &previous, nullptr);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (WIFSIGNALED(status)) {
        result.signaled = true;
        result.exitCode = 128 + WTERMSIG(status);
    } else {
        result.exitCode = WEXITSTATUS(status);
    }
    return result;
}

lineProcess::lineProcess(const processSpec& spec) {
    std::string path = spec.program;
    if (path.find('/') == std::string::npos) {
        auto it = spec.env.find("PATH");
        path = lookPath(spec.program, it == spec.env.end() ? std::string() : it->second);
        if (path.empty()) throw errorf("exec: {}: executable file not found in $PATH", quote(spec.program));
    }
    std::vector<std::string> argv{spec.program};
    argv.insert(argv.end(), spec.args.begin(), spec.args.end());
    std::vector<std::string> envv;
    for (const auto& [k, v] : spec.env) envv.push_back(k + "=" + v);
    auto cargv = cStrings(argv);
    auto cenv = cStrings(envv);

    pipePair in, out, err;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    try {
        in.open();
        out.open();
        err.open();
    } catch (...) {
        posix_spawn_file_actions_destroy(&actions);
        in.closeBoth();
        out.closeBoth();
        err.closeBoth();
        throw;
    }
    posix_spawn_file_actions_adddup2(&actions, in.read, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write, 1);
    posix_spawn_file_actions_adddup2(&actions, err.write, 2);
    if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.dir.c_str());
    pid_t pid = 0;
    int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in.read);
    ::close(out.write);
    ::close(err.write);
    if (rc != 0) {
        ::close(in.write);
        ::close(out.read);
        ::close(err.read);
        throw errorf("fork/exec {}: {}", path, errnoText(rc));
    }
    pid_ = pid;
    in_ = in.write;
    out_ = out.read;
    errFd_ = err.read;
}

lineProcess::~lineProcess() {
    if (status_) return;
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (errFd_ >= 0) ::close(errFd_);
    // A child that does not end on the end of its input gets a moment, then is killed.
    for (int i = 0; i < 200; i++) {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_ || (r < 0 && errno != EINTR)) {
            status_ = 0;
            break;
        }
        ::usleep(10000);
    }
    if (!status_) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {}
    }
}

bool lineProcess::writeLine(std::string_view line) {
    if (in_ < 0) return false;
    std::string data(line);
    data += '\n';
    // A child that has exited must not kill us with SIGPIPE.
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    std::size_t done = 0;
    bool ok = true;
    while (done < data.size()) {
        ssize_t w = ::write(in_, data.data() + done, data.size() - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(w);
    }
    ::sigaction(SIGPIPE, &previous, nullptr);
    return ok;
}

// Reads what the child writes: the standard error always, the output until a whole line is buffered
// (untilOutput) or until both streams end.
void lineProcess::collect(bool untilOutput) {
    char buf[65536];
    while (out_ >= 0 || errFd_ >= 0) {
        if (untilOutput && buffered_.find('\n') != std::string::npos) return;
        if (untilOutput && out_ < 0) return;
        pollfd fds[2];
        int n = 0;
        if (out_ >= 0) fds[n++] = {out_, POLLIN, 0};
        if (errFd_ >= 0) fds[n++] = {errFd_, POLLIN, 0};
        if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < n; i++) {
            if (!fds[i].revents) continue;
            int fd = fds[i].fd;
            ssize_t r = ::read(fd, buf, sizeof buf);
            if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (r <= 0) {
                ::close(fd);
                (fd == out_ ? out_ : errFd_) = -1;
                continue;
            }
            (fd == out_ ? buffered_ : err_).append(buf, static_cast<std::size_t>(r));
        }
    }
}

std::optional<std::string> lineProcess::readLine() {
    collect(true);
    std::size_t nl = buffered_.find('\n');
    if (nl == std::string::npos) return std::nullopt;
    std::string line = buffered_.substr(0, nl);
    buffered_.erase(0, nl + 1);
    return line;
}

int lineProcess::finish() {
    if (status_) return *status_;
    if (in_ >= 0) { ::close(in_); in_ = -1; }
    collect(false);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {}
    status_ = WIFSIGNALED(st) ? 128 + WTERMSIG(st) : WEXITSTATUS(st);
    return *status_;
}

void signalGroup(int pid, int signal) {
    if (pid > 0) ::kill(-pid, signal);
}

void startProcess(const std::string& program, const std::vector<std::string>& args) {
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
    if (rc != 0) throw errorf("exec: {}: {}", quote(program), errnoText(rc));
}

}  // namespace ostrel
