// One writer per module directory: the commands that read what they rewrite in a module (generate and
// everything that runs it, build, require, new into an existing directory, publish) hold an advisory lock for
// the directory meanwhile, so that two of them never lose each other's update.
#pragma once

#include <chrono>
#include <string>

#include "base/environment.h"

namespace ostrel::module {

// How long a command waits for another one writing into the same module before it gives up.
constexpr std::chrono::minutes moduleLockWait{10};

// Holds the lock of a module directory from construction to destruction. The lock is an flock on the
// directory itself, reached by its real path: every way of naming it (relative, through links) meets the same
// lock, nothing is added to the module or the cache, and a process that dies lets go of it with its
// descriptors. A command that finds it held says once on the error stream that it waits, checks again every
// 100 ms by the environment's clock, and after moduleLockWait fails with exit 5, "module_busy". Within one
// process the lock is taken again freely (build inside publish, generate inside build): only the outermost
// holder releases it.
class moduleLock {
public:
    moduleLock(const environment& env, const std::string& directory);
    ~moduleLock();
    moduleLock(const moduleLock&) = delete;
    moduleLock& operator=(const moduleLock&) = delete;

private:
    std::string real_;
};

}  // namespace ostrel::module
