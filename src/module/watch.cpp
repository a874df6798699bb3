#include "module/watch.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <thread>

#include "base/failure.h"
#include "base/files.h"
#include "base/os/files.h"
#include "base/os/process.h"
#include "base/process.h"
#include "module/commands.h"
#include "base/os/path_text.h"

namespace fs = std::filesystem;

namespace ostrel::module {

namespace {

using steadyClock = std::chrono::steady_clock;

// How often a polling watcher looks at the files.
constexpr int pollInterval = 100;
// Changes this close together make one run (see burstWindow). A polling watcher sees a change only at its
// next look, so its quiet time spans more than one interval.
constexpr std::chrono::milliseconds quietTime{50};
constexpr std::chrono::milliseconds pollingQuietTime{pollInterval * 3 / 2};
// The longest a stream of changes delays its run.
constexpr std::chrono::milliseconds burstCap{1000};
// How long go test may take to end on an interrupt before it is killed.
constexpr std::chrono::milliseconds stopGrace{1000};
// Stands for the changes an overflowing inotify queue lost.
const char* const lostChanges = "(more changes than could be told apart)";

bool hidden(std::string_view name) { return !name.empty() && (name[0] == '.' || name[0] == '_'); }

std::string joinPath(const std::string& dir, std::string_view name) {
    return dir.empty() ? std::string(name) : dir + "/" + std::string(name);
}

}  // namespace

bool startsRun(std::string_view path) {
    // The go command leaves out files and directories whose names begin with "." or "_"; so do editors'
    // swap and lock files.
    for (std::size_t start = 0; start <= path.size();) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (hidden(path.substr(start, end - start))) return false;
        start = end + 1;
    }
    if (path == "manifest.json") return true;
    if (path == "ostrel_gen.go" || path == "ostrel_gen_test.go") return false;
    // The samples and the manifests of required modules are JSON files (a file written beside one and
    // renamed over it is not); requires/<module>/ is the package generated from requires/<module>.json.
    if (path.starts_with("samples/") || path.starts_with("requires/"))
        return path.ends_with(".json") && path.find('/', path.find('/') + 1) == std::string_view::npos;
    return path.ends_with(".go");
}

changeWatcher::changeWatcher(std::string directory, method how) : directory_(std::move(directory)) {
    if (how == method::native) {
        notifier_ = os::directoryNotifier::open();
        if (notifier_) {
            try {
                watchTree("", nullptr);
                return;
            } catch (const std::exception&) {
                // More directories than the user's inotify watches allow: look at the files instead.
                notifier_.reset();
                watches_.clear();
            }
        }
        // No notifications to be had (the user's limit, or none on this system): look at the files instead.
    }
    snapshot_ = scan();
}

changeWatcher::~changeWatcher() = default;

// Watches the directory and every directory below it; the files found in them are added to found.
void changeWatcher::watchTree(const std::string& relative, std::vector<std::string>* found) {
    const std::string path = relative.empty() ? directory_ : directory_ + "/" + relative;
    // The module directory may be reached through a link; the directories below it are walked without
    // following any.
    int wd = notifier_->add(os::pathFromUtf8(path), relative.empty());
    if (wd < 0) {
        // A directory that went away again before it could be watched has nothing to report.
        if (!relative.empty() && (errno == ENOENT || errno == ENOTDIR)) return;
        throw errorf("watch {}: {}", path, errnoText(errno));
    }
    watches_[wd] = relative;
    std::error_code ec;
    for (fs::directory_iterator it(os::pathFromUtf8(path), ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = os::utf8Text(it->path().filename());
        std::string rel = joinPath(relative, name);
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            if (!hidden(name)) watchTree(rel, found);
        } else if (found) {
            found->push_back(rel);
        }
    }
}

std::map<std::string, changeWatcher::stamp> changeWatcher::scan() const {
    std::map<std::string, stamp> out;
    std::error_code ec;
    const fs::path root = os::pathFromUtf8(directory_);
    fs::recursive_directory_iterator it(root, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::string name = os::utf8Text(it->path().filename());
        if (hidden(name)) {
            if (it->is_directory(ec)) it.disable_recursion_pending();
            continue;
        }
        std::string rel = os::utf8GenericText(it->path().lexically_relative(root));
        if (!startsRun(rel)) continue;
        os::fileInfo st;
        if (os::stat(it->path(), st, false) != 0 || st.type == os::fileType::directory) continue;
        out[rel] = stamp{static_cast<long long>(st.modified), static_cast<long long>(st.size),
                         static_cast<unsigned long long>(st.inode)};
    }
    return out;
}

std::vector<std::string> changeWatcher::changes() {
    std::set<std::string> out;
    if (!notifier_) {
        auto now = scan();
        for (const auto& [path, s] : now)
            if (auto it = snapshot_.find(path); it == snapshot_.end() || !(it->second == s)) out.insert(path);
        for (const auto& [path, _] : snapshot_)
            if (!now.count(path)) out.insert(path);
        snapshot_ = std::move(now);
        return {out.begin(), out.end()};
    }
    auto events = notifier_->take();
    if (!events) throw errorf("watch {}: {}", directory_, errnoText(errno));
    for (const auto& ev : *events) {
        if (ev.overflow) {
            out.insert(lostChanges);
            continue;
        }
        auto it = watches_.find(ev.watch);
        if (it == watches_.end()) continue;
        if (ev.watchEnded) {
            watches_.erase(it);
            continue;
        }
        const std::string& name = ev.name;
        std::string rel = joinPath(it->second, name);
        if (ev.isDirectory) {
            // A directory that appears is watched at once, and what it already holds counts as changed.
            if (ev.appeared && !hidden(name)) {
                std::vector<std::string> found;
                watchTree(rel, &found);
                for (auto& f : found)
                    if (startsRun(f)) out.insert(std::move(f));
            }
            continue;
        }
        if (startsRun(rel)) out.insert(rel);
    }
    return {out.begin(), out.end()};
}

namespace {

// Ctrl-C (and the ends of a terminal or a session, which would otherwise leave go test running in its own
// process group) while the watch runs: the waits below include it.
using interruptGuard = os::interruptWatch;

// go test running on a thread of its own, so that changes and interrupts are seen while it runs. The thread
// only waits for the child and passes its output on; it writes a byte to done when the child has ended.
class testRun {
public:
    explicit testRun(processSpec spec) {
        if (int e = os::makePipe(done_)) throw errorf("pipe: {}", errnoText(e));
        spec.ownGroup = true;
        spec.started = [this](int pid) { pid_ = pid; };
        thread_ = std::thread([this, spec = std::move(spec)] {
            try {
                result_ = runProcess(spec);
            } catch (const std::exception& e) {
                failure_ = classify(errorf("go test: {}", e.what()), 1, "tests_failed");
            }
            [[maybe_unused]] auto n = done_.write.write("d", 1);
        });
    }
    ~testRun() { stop(); }
    const os::file& descriptor() const { return done_.read; }

    // Stops go test and everything it started: an interrupt first, a kill when that is not enough.
    void stop() {
        if (!thread_.joinable()) return;
        while (pid_.load() <= 0 && !ended(10)) {
        }
        if (!ended(0)) {
            signalGroup(pid_.load(), os::signal::interrupt);
            if (!ended(static_cast<int>(stopGrace.count()))) signalGroup(pid_.load(), os::signal::kill);
        }
        thread_.join();
    }

    // The outcome of a run that ended by itself; throws its failure.
    void check() {
        thread_.join();
        if (failure_) throw *failure_;
        checkGoTest(result_);
    }

private:
    bool ended(int waitMs) {
        os::readiness r{&done_.read};
        return os::waitReady(std::span(&r, 1), waitMs) > 0;
    }

    os::pipeEnds done_;
    std::atomic<int> pid_{0};
    std::thread thread_;
    processResult result_;
    std::optional<error> failure_;
};

struct wakeup {
    bool interrupted = false;
    bool runEnded = false;
    std::vector<std::string> changes;
};

// Waits for a change, an interrupt or the end of the run (runEnded >= 0), or until the deadline.
wakeup waitFor(changeWatcher& watcher, const interruptGuard& interrupt, const os::file* runEnded,
               std::optional<steadyClock::time_point> deadline) {
    for (;;) {
        os::readiness fds[3];
        std::size_t n = 0;
        fds[n++] = {&interrupt.readable()};
        if (runEnded) fds[n++] = {runEnded};
        if (watcher.descriptor()) fds[n++] = {watcher.descriptor()};
        int timeout = !watcher.descriptor() ? pollInterval : -1;
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - steadyClock::now()).count();
            left = std::max<long long>(left, 0);
            timeout = timeout < 0 ? static_cast<int>(left) : std::min(timeout, static_cast<int>(left));
        }
        if (os::waitReady(std::span(fds, n), timeout) < 0 && errno != EINTR)
            throw errorf("poll: {}", errnoText(errno));
        wakeup w;
        w.interrupted = fds[0].ready;
        w.runEnded = runEnded && fds[1].ready;
        w.changes = watcher.changes();
        if (w.interrupted || w.runEnded || !w.changes.empty()) return w;
        if (deadline && steadyClock::now() >= *deadline) return w;
    }
}

// The changes of the burst that began with first, which came at since.
std::vector<std::string> settle(changeWatcher& watcher, const interruptGuard& interrupt, std::vector<std::string> first,
                                steadyClock::time_point since) {
    std::set<std::string> all(first.begin(), first.end());
    burstWindow window(since, watcher.descriptor() ? quietTime : pollingQuietTime, burstCap);
    for (;;) {
        auto w = waitFor(watcher, interrupt, nullptr, window.end());
        all.insert(w.changes.begin(), w.changes.end());
        auto now = steadyClock::now();
        if (!w.changes.empty()) window.changed(now);
        if (w.interrupted || now >= window.end()) break;
    }
    return {all.begin(), all.end()};
}

std::string describe(const std::vector<std::string>& changed) {
    constexpr std::size_t named = 5;
    std::string out;
    for (std::size_t i = 0; i < changed.size() && i < named; i++) out += (i ? ", " : "") + changed[i];
    if (changed.size() > named) out += fmt::format(" and {} more", changed.size() - named);
    return out;
}

std::string seconds(steadyClock::time_point since) {
    return fmt::format("{:.2f}s", std::chrono::duration<double>(steadyClock::now() - since).count());
}

}  // namespace

void watchTests(environment& env, const std::string& directory, const preparedModule& workspace,
                const std::vector<std::string>& arguments, bool json, changeWatcher::method how) {
    // Watching starts before the first run, so that nothing changed during it goes unseen.
    changeWatcher watcher(directory, how);
    interruptGuard interrupt;
    auto say = [&](const std::string& line) {
        if (env.out) env.out->flush();
        if (env.err) *env.err << "watch: " << line << '\n' << std::flush;
    };

    enum class ending { passed, failed, stopped };
    std::optional<error> last;  // the failure of the last run that finished
    bool finished = false;
    std::vector<std::string> changed;
    for (;;) {
        say(changed.empty() ? "first run" : "changed " + describe(changed));
        const auto started = steadyClock::now();
        ending end = ending::stopped;
        std::optional<error> failure;
        std::vector<std::string> next;
        bool interrupted = false;
        try {
            generateForTests(env, directory, workspace);
        } catch (const std::exception& e) {
            failure = asError(e);
        }
        // An interrupt stops the generation's own children with it; a change made meanwhile makes this run
        // stale before go test starts.
        interrupted = interrupt.pending();
        if (!interrupted) next = watcher.changes();
        if (interrupted || (!failure && !next.empty())) {
            end = ending::stopped;
        } else if (failure) {
            end = ending::failed;
        } else {
            try {
                testRun run(goTestCommand(env, directory, arguments, json));
                wakeup w = waitFor(watcher, interrupt, &run.descriptor(), std::nullopt);
                next = std::move(w.changes);
                interrupted = w.interrupted;
                if (w.runEnded) {
                    end = ending::passed;
                    run.check();
                } else {
                    run.stop();
                }
            } catch (const std::exception& e) {
                end = ending::failed;
                failure = asError(e);
            }
        }
        switch (end) {
            case ending::passed:
                finished = true;
                last.reset();
                say("passed in " + seconds(started));
                break;
            case ending::failed:
                finished = true;
                last = failure;
                say("failed in " + seconds(started) + ": " + failure->message());
                break;
            case ending::stopped:
                say("stopped after " + seconds(started));
                break;
        }
        if (interrupted) break;
        if (next.empty()) {
            wakeup w = waitFor(watcher, interrupt, nullptr, std::nullopt);
            if (w.interrupted) break;
            next = std::move(w.changes);
        }
        changed = settle(watcher, interrupt, std::move(next), steadyClock::now());
        if (interrupt.pending()) break;
    }
    if (!finished) throw errorf("module test --watch: interrupted before a run finished");
    if (last) throw *last;
}

}  // namespace ostrel::module
