// The POSIX side of base/os/watch.h: inotify on Linux; elsewhere (macOS) none, and the caller polls.
#include "base/os/watch.h"

#include <cerrno>

#ifdef __linux__
#include <sys/inotify.h>
#include <unistd.h>
#endif

namespace ostrel::os {

#ifdef __linux__
namespace {

// Wraps one inotify descriptor. A watch's number is the descriptor inotify_add_watch returns, so
// each event's watch field matches the value add gave for that directory.
class inotifyNotifier : public directoryNotifier {
public:
    explicit inotifyNotifier(int fd) : fd_(fd) {}

    int add(const fs::path& directory, bool followLink) override {
        // IN_ONLYDIR makes the call fail on anything but a directory. IN_EXCL_UNLINK stops
        // reporting events for entries once they are unlinked.
        uint32_t mask = IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR |
                        IN_EXCL_UNLINK;
        // Without following, a path that is a link is not resolved, so with IN_ONLYDIR it is
        // refused.
        if (!followLink) mask |= IN_DONT_FOLLOW;
        return ::inotify_add_watch(static_cast<int>(fd_.native()), directory.c_str(), mask);
    }

    const file& readable() const override { return fd_; }

    std::optional<std::vector<event>> take() override {
        std::vector<event> out;
        // The buffer is aligned so that the cast below yields a properly aligned inotify_event.
        alignas(inotify_event) char buf[65536];
        for (;;) {
            // The descriptor is non-blocking (see open), so this loop drains every waiting record
            // and stops at EAGAIN.
            long long n = fd_.read(buf, sizeof buf);
            if (n < 0) {
                if (errno == EAGAIN) break;
                return std::nullopt;
            }
            for (long long at = 0; at < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
                // Each record is the header followed by len bytes of name. Advancing first lets
                // the continue below skip a record safely.
                at += static_cast<long long>(sizeof(inotify_event) + ev->len);
                event e;
                e.watch = ev->wd;
                if (ev->mask & IN_Q_OVERFLOW) {
                    e.overflow = true;
                } else if (ev->mask & IN_IGNORED) {
                    e.watchEnded = true;
                } else {
                    // Events about the watched directory itself carry no name and are dropped.
                    if (ev->len == 0) continue;
                    e.name = ev->name;
                    e.isDirectory = (ev->mask & IN_ISDIR) != 0;
                    e.appeared = (ev->mask & (IN_CREATE | IN_MOVED_TO)) != 0;
                }
                out.push_back(std::move(e));
            }
        }
        return out;
    }

private:
    file fd_;
};

}  // namespace

std::unique_ptr<directoryNotifier> directoryNotifier::open() {
    // IN_NONBLOCK is what lets take end on EAGAIN instead of blocking.
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::make_unique<inotifyNotifier>(fd);
}
#else
// Without inotify there are no notifications, so the caller polls.
std::unique_ptr<directoryNotifier> directoryNotifier::open() { return nullptr; }
#endif

}  // namespace ostrel::os
