// `ostrel module test --watch`: the module's tests run again whenever its sources change.
#pragma once

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.h"
#include "base/os/watch.h"
#include "module/workspace.h"

namespace ostrel::module {

// Whether a change of the file at path (relative to the module directory, with "/") asks for a new run:
// a .go file, manifest.json, samples/*.json or requires/*.json, but not the files generation writes
// (ostrel_gen.go, ostrel_gen_test.go and the packages requires/<module>/).
bool startsRun(std::string_view path);

// When a burst of changes has ended and the run for it may start: once no further change has come for the
// quiet time, and at the latest the cap after the first one, so that a steady stream of changes still runs.
// An editor's several writes of one file and a checkout of many files come closer together than the quiet
// time and make one run; a single change waits the quiet time only.
class burstWindow {
public:
    using clock = std::chrono::steady_clock;
    burstWindow(clock::time_point first, std::chrono::milliseconds quiet, std::chrono::milliseconds cap)
        : first_(first), last_(first), quiet_(quiet), cap_(cap) {}
    // Another change of the burst came at the given time.
    void changed(clock::time_point at) { last_ = std::max(last_, at); }
    clock::time_point end() const { return std::min(last_ + quiet_, first_ + cap_); }

private:
    clock::time_point first_, last_;
    std::chrono::milliseconds quiet_, cap_;
};

// Reports the changed files of a module directory and the directories below it (hidden ones left out):
// with the system's notifications (inotify on Linux), else by looking at every file's size and modification time at each call.
class changeWatcher {
public:
    enum class method { native, polling };
    explicit changeWatcher(std::string directory, method how = method::native);
    ~changeWatcher();
    changeWatcher(const changeWatcher&) = delete;
    changeWatcher& operator=(const changeWatcher&) = delete;

    // A file that becomes readable when something changed; null when polling.
    const os::file* descriptor() const { return notifier_ ? &notifier_->readable() : nullptr; }
    // The paths that changed since the last call and ask for a run, in name order (never blocks).
    std::vector<std::string> changes();

private:
    struct stamp {
        long long mtime = 0;
        long long size = 0;
        unsigned long long inode = 0;
        bool operator==(const stamp&) const = default;
    };
    void watchTree(const std::string& relative, std::vector<std::string>* found);
    std::map<std::string, stamp> scan() const;

    std::string directory_;
    std::unique_ptr<os::directoryNotifier> notifier_;
    std::map<int, std::string> watches_;     // notifier's watch → directory relative to the module ("" for it)
    std::map<std::string, stamp> snapshot_;  // polling: the files that can start a run
};

// Runs `module test` (generation, then go test with the arguments) and again after every change of the
// module's sources, until interrupted (SIGINT); then returns if the last finished run passed and throws
// its failure otherwise. Progress lines go to the error stream.
void watchTests(environment& env, const std::string& directory, const preparedModule& workspace,
                const std::vector<std::string>& arguments, bool json,
                changeWatcher::method how = changeWatcher::method::native);

}  // namespace ostrel::module
