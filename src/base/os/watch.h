// Change notification for a directory tree (module test --watch): inotify on Linux, ReadDirectoryChangesW on
// Windows; where neither is to be had, the caller looks at the files (polling). watch_posix.cpp,
// watch_windows.cpp.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/os/files.h"

namespace ostrel::os {

namespace fs = std::filesystem;

// Notifications of entries made, removed, renamed or written and closed in the directories it watches.
class directoryNotifier {
public:
    struct event {
        int watch = -1;          // the watch of the directory it happened in
        std::string name;        // the entry's name in that directory
        bool isDirectory = false;
        bool appeared = false;   // made or renamed into the directory
        bool watchEnded = false; // the directory is gone: its watch ended
        bool overflow = false;   // more changes than could be kept: some were lost
    };

    // Nullptr when the system has no notifications or none are to be had (the user's limit).
    static std::unique_ptr<directoryNotifier> open();
    virtual ~directoryNotifier() = default;

    // Watches one directory (not the ones below it): the watch's number, or -1 with errno. followLink: the
    // path itself may be a link to the directory.
    virtual int add(const fs::path& directory, bool followLink) = 0;
    // Readable when events are waiting.
    virtual const file& readable() const = 0;
    // The events waiting, without blocking; nullopt with errno on a failure to read them.
    virtual std::optional<std::vector<event>> take() = 0;
};

}  // namespace ostrel::os
