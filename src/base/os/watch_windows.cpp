// The Windows side of base/os/watch.h: ReadDirectoryChangesW on each watched directory, overlapped, every
// read signalling one manual-reset event that readable() hands to waitReady.
#include "base/os/watch.h"

#include <cerrno>
#include <memory>
#include <vector>

#include "base/os/windows_internal.h"

namespace ostrel::os {
namespace {

constexpr DWORD notifyFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                               FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE;

class readDirectoryNotifier : public directoryNotifier {
public:
    explicit readDirectoryNotifier(HANDLE event) : event_(reinterpret_cast<file::native_type>(event)) {}

    ~readDirectoryNotifier() override {
        for (auto& w : watches_) {
            if (!w->directory || !w->pending) continue;
            HANDLE h = reinterpret_cast<HANDLE>(w->directory.native());
            if (::CancelIoEx(h, &w->overlapped) || ::GetLastError() == ERROR_NOT_FOUND) {
                DWORD n = 0;
                ::GetOverlappedResult(h, &w->overlapped, &n, TRUE);
            }
        }
    }

    int add(const fs::path& directory, bool followLink) override {
        DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED;
        if (!followLink) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
        HANDLE h = ::CreateFileW(windows::native(directory).c_str(), FILE_LIST_DIRECTORY,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 flags, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            windows::setErrnoFromLast();
            return -1;
        }
        BY_HANDLE_FILE_INFORMATION info{};
        if (!::GetFileInformationByHandle(h, &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
            (!followLink && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))) {
            ::CloseHandle(h);
            errno = ENOTDIR;
            return -1;
        }
        auto w = std::make_unique<watch>();
        w->directory = file(reinterpret_cast<file::native_type>(h));
        w->path = directory;
        watches_.push_back(std::move(w));
        int id = static_cast<int>(watches_.size()) - 1;
        if (!issue(*watches_[id])) {
            int e = errno;
            watches_.pop_back();
            errno = e;
            return -1;
        }
        return id;
    }

    const file& readable() const override { return event_; }

    std::optional<std::vector<event>> take() override {
        // Reset first: a read that completes while the watches are looked at sets the event again.
        ::ResetEvent(reinterpret_cast<HANDLE>(event_.native()));
        std::vector<event> out;
        for (std::size_t i = 0; i < watches_.size(); ++i) {
            watch& w = *watches_[i];
            if (!w.pending) continue;
            HANDLE h = reinterpret_cast<HANDLE>(w.directory.native());
            DWORD n = 0;
            if (!::GetOverlappedResult(h, &w.overlapped, &n, FALSE)) {
                if (::GetLastError() == ERROR_IO_INCOMPLETE) continue;
                // The directory went away (or can no longer be read): its watch ends.
                end(w, static_cast<int>(i), out);
                continue;
            }
            w.pending = false;
            if (n == 0) {
                // More changes than the buffer holds: the system kept none of them.
                event e;
                e.watch = static_cast<int>(i);
                e.overflow = true;
                out.push_back(std::move(e));
            } else {
                decode(w, static_cast<int>(i), n, out);
            }
            if (!issue(w)) end(w, static_cast<int>(i), out);
        }
        return out;
    }

private:
    struct watch {
        file directory;
        fs::path path;
        OVERLAPPED overlapped{};
        // DWORD-aligned, as ReadDirectoryChangesW requires.
        std::vector<DWORD> buffer = std::vector<DWORD>(16384);
        bool pending = false;
    };

    // Starts the next read of the directory's changes: false with errno when it cannot be started.
    bool issue(watch& w) {
        w.overlapped = OVERLAPPED{};
        w.overlapped.hEvent = reinterpret_cast<HANDLE>(event_.native());
        if (!::ReadDirectoryChangesW(reinterpret_cast<HANDLE>(w.directory.native()), w.buffer.data(),
                                     static_cast<DWORD>(w.buffer.size() * sizeof(DWORD)), FALSE, notifyFilter,
                                     nullptr, &w.overlapped, nullptr)) {
            windows::setErrnoFromLast();
            return false;
        }
        w.pending = true;
        return true;
    }

    void end(watch& w, int id, std::vector<event>& out) {
        w.pending = false;
        w.directory.close();
        event e;
        e.watch = id;
        e.watchEnded = true;
        out.push_back(std::move(e));
    }

    void decode(const watch& w, int id, DWORD size, std::vector<event>& out) {
        const auto* base = reinterpret_cast<const unsigned char*>(w.buffer.data());
        for (DWORD at = 0; at < size;) {
            const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(base + at);
            std::wstring_view name(info->FileName, info->FileNameLength / sizeof(WCHAR));
            if (!name.empty()) {
                event e;
                e.watch = id;
                e.name = windows::narrow(name);
                e.appeared = info->Action == FILE_ACTION_ADDED || info->Action == FILE_ACTION_RENAMED_NEW_NAME;
                // The record does not say what the entry is: one that appeared is looked at (without
                // following a link, as the walk of the tree does not).
                if (e.appeared) {
                    DWORD attributes = ::GetFileAttributesW((windows::native(w.path) + L"\\" + std::wstring(name)).c_str());
                    e.isDirectory = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
                                    !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
                }
                out.push_back(std::move(e));
            }
            if (info->NextEntryOffset == 0) break;
            at += info->NextEntryOffset;
        }
    }

    file event_;
    // A watch's number is its place here; an ended watch keeps its place, closed. Each stays where it is
    // while a read is pending: the system writes into its OVERLAPPED and buffer.
    std::vector<std::unique_ptr<watch>> watches_;
};

}  // namespace

std::unique_ptr<directoryNotifier> directoryNotifier::open() {
    HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!event) return nullptr;
    return std::make_unique<readDirectoryNotifier>(event);
}

}  // namespace ostrel::os
