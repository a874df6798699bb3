/*
 * Runs child processes. lookPath finds a program along a search list, and childOf turns a
 * processSpec into the system's child description, resolving the program first. runProcess starts
 * the child, feeds its input and drains its output and error until every pipe is closed, and then
 * waits for it. lineProcess keeps a child with all three streams piped so lines can be exchanged
 * one at a time; status_ records that the child has been waited for, so finish and the destructor
 * never wait twice. startProcess starts a program without waiting for it.
 */
#include "base/process.h"

#include <cerrno>
#include <chrono>
#include <ostream>
#include <span>
#include <thread>

#include "base/failure.h"
#include "base/files.h"
#include "base/os/files.h"
#include "base/os/system.h"
#include "base/os/path_text.h"

namespace ostrel {

namespace {

// A name containing a separator is a path and is not searched for. A backslash counts only where
// it is the system's separator.
bool hasDirectory(const std::string& name) {
    return name.find('/') != std::string::npos ||
           (os::thisSystem().pathSeparator == '\\' && name.find('\\') != std::string::npos);
}

}  // namespace

// Each candidate is tried as given, then with the executable suffix unless it already ends with
// it. For example, with PATH "C:\nosuch;bin", "go" tries "C:\nosuch/go", "C:\nosuch/go.exe",
// "bin/go" and then "bin/go.exe". The result is "" when nothing matches.
std::string lookPath(const std::string& name, const std::string& pathList) {
    const auto& sys = os::thisSystem();
    auto executable = [&](const std::string& p) -> std::string {
        if (os::isExecutable(os::pathFromUtf8(p))) return p;
        if (!sys.executableSuffix.empty() && !p.ends_with(sys.executableSuffix)) {
            std::string withSuffix = p + std::string(sys.executableSuffix);
            if (os::isExecutable(os::pathFromUtf8(withSuffix))) return withSuffix;
        }
        return {};
    };
    if (hasDirectory(name)) return executable(name);
    std::size_t start = 0;
    // Using <= lets a trailing empty element be tried. An empty list therefore makes one pass,
    // searching ".".
    while (start <= pathList.size()) {
        std::size_t end = pathList.find(sys.pathListSeparator, start);
        if (end == std::string::npos) end = pathList.size();
        std::string dir = pathList.substr(start, end - start);
        // An empty element (as in "a::b") stands for the current directory.
        if (dir.empty()) dir = ".";
        // Joined with '/' on every system.
        std::string candidate = executable(dir + "/" + name);
        if (!candidate.empty()) return candidate;
        start = end + 1;
    }
    return {};
}

namespace {

// The child's program, arguments and environment as the system starts it.
os::childSpec childOf(const processSpec& spec) {
    std::string path = spec.program;
    if (!hasDirectory(path)) {
        // The search path by the system's rule for names: on Windows "Path" is PATH.
        auto it = spec.env.find("PATH");
        // The case-blind scan runs only when there is no exact "PATH" key. If several spellings
        // exist, the last one in map order wins.
        if (it == spec.env.end() && os::thisSystem().environmentIgnoresCase)
            for (auto i = spec.env.begin(); i != spec.env.end(); ++i)
                if (i->first.size() == 4 && (i->first[0] | 0x20) == 'p' && (i->first[1] | 0x20) == 'a' &&
                    (i->first[2] | 0x20) == 't' && (i->first[3] | 0x20) == 'h')
                    it = i;
        // A missing PATH becomes an empty list, which lookPath searches as ".".
        path = lookPath(spec.program, it == spec.env.end() ? std::string() : it->second);
        if (path.empty()) throw errorf("exec: {}: executable file not found in $PATH", quote(spec.program));
    }
    os::childSpec c;
    c.program = os::pathFromUtf8(path);
    // argv[0] is the program as the caller named it, not the resolved path.
    c.args.push_back(spec.program);
    c.args.insert(c.args.end(), spec.args.begin(), spec.args.end());
    for (const auto& [k, v] : spec.env) c.env.push_back(k + "=" + v);
    c.dir = os::pathFromUtf8(spec.dir);
    c.ownGroup = spec.ownGroup;
    return c;
}

}  // namespace

processResult runProcess(const processSpec& spec) {
    os::childSpec c = childOf(spec);
    // input takes precedence over nullInput when both are set.
    if (spec.input)
        c.in = os::stream::pipe;
    else if (spec.nullInput)
        c.in = os::stream::null;
    auto route = [](const outputSink& sink) {
        switch (sink.how) {
            case outputSink::mode::inherit: return os::stream::inherit;
            case outputSink::mode::discard: return os::stream::null;
            // Capture, and any mode that writes to a stream, reads the child through a pipe.
            default: return os::stream::pipe;
        }
    };
    c.out = route(spec.out);
    c.err = route(spec.err);
    os::child child;
    if (int rc = os::spawn(c, child)) throw errorf("fork/exec {}: {}", os::utf8Text(c.program), errnoText(rc));
    // The callback gets the child's id before any input or output is exchanged.
    if (spec.started) spec.started(child.id);

    processResult result;
    std::size_t inputOffset = 0;
    // Empty input is closed at once so the child sees end of input immediately.
    if (spec.input && spec.input->empty()) child.in.close();
    // Input is written only as far as the pipe takes it, so that a child busy writing its output never
    // waits for us while we wait for it.
    if (child.in) child.in.setBlocking(false);
    // A child that exits without reading its input must not kill us with SIGPIPE.
    os::brokenPipeGuard guard;
    char buf[65536];
    // The loop runs until all three pipes are closed. A wait failure other than EINTR stops the
    // exchange and goes straight to waiting for the child.
    while (child.in || child.out || child.err) {
        os::readiness items[3];
        int n = 0;
        if (child.in) items[n++] = {&child.in, true};
        if (child.out) items[n++] = {&child.out, false};
        if (child.err) items[n++] = {&child.err, false};
        if (os::waitReady(std::span(items, static_cast<std::size_t>(n)), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n; i++) {
            if (!items[i].ready) continue;
            const os::file* f = items[i].f;
            if (f == &child.in) {
                long long w = child.in.write(spec.input->data() + inputOffset, spec.input->size() - inputOffset);
                if (w > 0) inputOffset += static_cast<std::size_t>(w);
                // A write error other than EAGAIN, such as the child closing its end, drops the
                // rest of the input.
                if (w < 0 && errno != EAGAIN) inputOffset = spec.input->size();
                if (inputOffset >= spec.input->size()) child.in.close();
                continue;
            }
            bool isOut = f == &child.out;
            const outputSink& sink = isOut ? spec.out : spec.err;
            long long r = (isOut ? child.out : child.err).read(buf, sizeof buf);
            // A read of 0 (end of stream) or an error closes that stream.
            if (r <= 0) {
                (isOut ? child.out : child.err).close();
                continue;
            }
            if (sink.how == outputSink::mode::capture)
                (isOut ? result.out : result.err).append(buf, static_cast<std::size_t>(r));
            else if (sink.stream) {
                // Flushing after each chunk passes output on as it arrives.
                sink.stream->write(buf, r);
                sink.stream->flush();
            }
        }
    }
    // This is reached only after every pipe is closed or the wait failed.
    os::exitStatus status = os::wait(child);
    result.signaled = status.signaled;
    result.exitCode = status.code;
    return result;
}

lineProcess::lineProcess(const processSpec& spec) {
    os::childSpec c = childOf(spec);
    // All three streams are piped; nothing is forwarded or inherited.
    c.in = c.out = c.err = os::stream::pipe;
    if (int rc = os::spawn(c, child_)) throw errorf("fork/exec {}: {}", os::utf8Text(c.program), errnoText(rc));
}

lineProcess::~lineProcess() {
    // A status is set once finish has waited, so nothing remains to end.
    if (status_) return;
    child_.in.close();
    child_.out.close();
    child_.err.close();
    // A child that does not end on the end of its input gets a moment, then is killed.
    for (int i = 0; i < 200; i++) {
        if (os::tryWait(child_)) {
            // This only marks the child as reaped so that the kill below is skipped. The exit code
            // is not kept.
            status_ = 0;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!status_) {
        os::kill(child_);
        os::wait(child_);
    }
}

bool lineProcess::writeLine(std::string_view line) {
    // Returns false once the input has been closed, for instance by finish.
    if (!child_.in) return false;
    std::string data(line);
    data += '\n';
    // A child that has exited must not kill us with SIGPIPE.
    os::brokenPipeGuard guard;
    return child_.in.writeAll(data) == 0;
}

// Reads what the child writes: the standard error always, the output until a whole line is buffered
// (untilOutput) or until both streams end.
void lineProcess::collect(bool untilOutput) {
    char buf[65536];
    while (child_.out || child_.err) {
        // A whole line buffered ends a readLine call early. Until then standard error is drained
        // as well, so a child filling its error pipe cannot stall.
        if (untilOutput && buffered_.find('\n') != std::string::npos) return;
        if (untilOutput && !child_.out) return;
        os::readiness items[2];
        int n = 0;
        if (child_.out) items[n++] = {&child_.out, false};
        if (child_.err) items[n++] = {&child_.err, false};
        if (os::waitReady(std::span(items, static_cast<std::size_t>(n)), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < n; i++) {
            if (!items[i].ready) continue;
            bool isOut = items[i].f == &child_.out;
            os::file& f = isOut ? child_.out : child_.err;
            long long r = f.read(buf, sizeof buf);
            // EAGAIN means nothing is available yet; the stream stays open.
            if (r < 0 && errno == EAGAIN) continue;
            if (r <= 0) {
                f.close();
                continue;
            }
            (isOut ? buffered_ : err_).append(buf, static_cast<std::size_t>(r));
        }
    }
}

// Returns nullopt when the output ended without another newline. A trailing partial line stays in
// buffered_.
std::optional<std::string> lineProcess::readLine() {
    collect(true);
    std::size_t nl = buffered_.find('\n');
    if (nl == std::string::npos) return std::nullopt;
    std::string line = buffered_.substr(0, nl);
    buffered_.erase(0, nl + 1);
    return line;
}

// Closing the input lets the child see end of input. Both streams are then drained to their end
// before waiting. Later calls return the stored code.
int lineProcess::finish() {
    if (status_) return *status_;
    child_.in.close();
    collect(false);
    status_ = os::wait(child_).code;
    return *status_;
}

void startProcess(const std::string& program, const std::vector<std::string>& args) {
    // A nonzero rc is an errno value.
    if (int rc = os::startDetached(program, args)) throw errorf("exec: {}: {}", quote(program), errnoText(rc));
}

}  // namespace ostrel
