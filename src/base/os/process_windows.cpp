// The Windows side of base/os/process.h: CreateProcessW with a quoted command line, every child in one job
// object that ends them when the tool ends (however it ends), console control events for interrupts.
#include "base/os/process.h"

#include "base/os/windows_internal.h"

#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "base/failure.h"
#include "base/os/system.h"

namespace ostrel::os {

using namespace windows;

namespace {

HANDLE handleOf(const file& f) { return reinterpret_cast<HANDLE>(f.native()); }

// The job every child joins. Killing the tool closes its last handle, and KILL_ON_JOB_CLOSE ends every
// process in it: the children and all they started (which join the job with them).
HANDLE childJob() {
    static HANDLE job = [] {
        HANDLE j = ::CreateJobObjectW(nullptr, nullptr);
        if (j) {
            JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
            limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
            ::SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits, sizeof limits);
        }
        return j;
    }();
    return job;
}

// An inheritable handle for one of the child's standard streams.
HANDLE inheritable(HANDLE h) {
    HANDLE copy = nullptr;
    if (!h || h == INVALID_HANDLE_VALUE) return nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return nullptr;
    return copy;
}

HANDLE nullDevice(bool input) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return ::CreateFileW(L"NUL", input ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                         OPEN_EXISTING, 0, nullptr);
}

// The environment block: "NAME=value" entries, sorted as Windows expects, each ended by a NUL and the whole
// by another.
std::wstring environmentBlock(const std::vector<std::string>& env) {
    std::vector<std::wstring> entries;
    for (const auto& e : env) entries.push_back(widen(e));
    std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
        return ::CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_LESS_THAN;
    });
    std::wstring block;
    for (const auto& e : entries) {
        block += e;
        block += L'\0';
    }
    block += L'\0';
    return block;
}

exitStatus finished(child& c) {
    HANDLE process = reinterpret_cast<HANDLE>(c.handle);
    DWORD code = 0;
    ::GetExitCodeProcess(process, &code);
    ::CloseHandle(process);
    c.handle = -1;
    return {static_cast<int>(code), false};
}

// Every process started by `root` or by those it started, root first.
std::vector<DWORD> processTree(DWORD root) {
    std::vector<DWORD> tree{root};
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return tree;
    std::vector<std::pair<DWORD, DWORD>> all;  // id, parent
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL ok = ::Process32FirstW(snapshot, &entry); ok; ok = ::Process32NextW(snapshot, &entry))
        all.emplace_back(entry.th32ProcessID, entry.th32ParentProcessID);
    ::CloseHandle(snapshot);
    for (std::size_t i = 0; i < tree.size(); i++)
        for (const auto& [id, parent] : all)
            if (parent == tree[i] && id != root && std::find(tree.begin(), tree.end(), id) == tree.end())
                tree.push_back(id);
    return tree;
}

}  // namespace

int makePipe(pipeEnds& out, bool nonBlocking) {
    HANDLE r = nullptr, w = nullptr;
    if (!::CreatePipe(&r, &w, nullptr, 0)) return setErrnoFromLast();
    out.read = file(reinterpret_cast<file::native_type>(r));
    out.write = file(reinterpret_cast<file::native_type>(w));
    if (nonBlocking) out.read.setBlocking(false);
    return 0;
}

int spawn(const childSpec& spec, child& out) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE ends[3] = {nullptr, nullptr, nullptr};  // the child's
    file mine[3];                                  // the tool's
    auto cleanup = [&] {
        for (HANDLE h : ends)
            if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    };
    const stream how[3] = {spec.in, spec.out, spec.err};
    const DWORD standard[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int i = 0; i < 3; i++) {
        switch (how[i]) {
            case stream::inherit: ends[i] = inheritable(::GetStdHandle(standard[i])); break;
            case stream::null: ends[i] = nullDevice(i == 0); break;
            case stream::pipe: {
                HANDLE r = nullptr, w = nullptr;
                if (!::CreatePipe(&r, &w, &sa, 0)) {
                    int e = setErrnoFromLast();
                    cleanup();
                    return e;
                }
                // The tool's end is not inherited by this child or any other.
                HANDLE own = i == 0 ? w : r;
                ::SetHandleInformation(own, HANDLE_FLAG_INHERIT, 0);
                mine[i] = file(reinterpret_cast<file::native_type>(own));
                ends[i] = i == 0 ? r : w;
                break;
            }
        }
    }
    // Only these three handles are inherited: a pipe of another child started meanwhile on another thread
    // must not stay open in this one.
    HANDLE list[3];
    DWORD listed = 0;
    for (HANDLE h : ends)
        if (h && h != INVALID_HANDLE_VALUE && std::find(list, list + listed, h) == list + listed) list[listed++] = h;
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> attributeBuffer(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBuffer.data());
    ::InitializeProcThreadAttributeList(attributes, 1, 0, &size);
    if (listed) ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list, listed * sizeof(HANDLE),
                                            nullptr, nullptr);
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = ends[0];
    si.StartupInfo.hStdOutput = ends[1];
    si.StartupInfo.hStdError = ends[2];
    si.lpAttributeList = attributes;

    std::wstring program = native(spec.program);
    std::wstring commandLine = windowsCommandLine(spec.args);
    std::wstring env = environmentBlock(spec.env);
    std::wstring dir = spec.dir.empty() ? std::wstring() : native(spec.dir);
    DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT |
                  (spec.ownGroup ? CREATE_NEW_PROCESS_GROUP : 0);
    PROCESS_INFORMATION pi{};
    BOOL ok = ::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, listed > 0, flags, env.data(),
                               dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
    int err = ok ? 0 : setErrnoFromLast();
    ::DeleteProcThreadAttributeList(attributes);
    cleanup();
    if (!ok) return err;
    // In the job before it runs a single instruction: nothing it starts escapes.
    if (HANDLE job = childJob()) ::AssignProcessToJobObject(job, pi.hProcess);
    ::ResumeThread(pi.hThread);
    ::CloseHandle(pi.hThread);
    out.id = static_cast<int>(pi.dwProcessId);
    out.handle = reinterpret_cast<std::intptr_t>(pi.hProcess);
    out.in = std::move(mine[0]);
    out.out = std::move(mine[1]);
    out.err = std::move(mine[2]);
    return 0;
}

exitStatus wait(child& c) {
    if (c.handle == -1) return {};
    ::WaitForSingleObject(reinterpret_cast<HANDLE>(c.handle), INFINITE);
    return finished(c);
}

std::optional<exitStatus> tryWait(child& c) {
    if (c.handle == -1) return exitStatus{};
    if (::WaitForSingleObject(reinterpret_cast<HANDLE>(c.handle), 0) != WAIT_OBJECT_0) return std::nullopt;
    return finished(c);
}

void kill(const child& c) {
    if (c.handle != -1) ::TerminateProcess(reinterpret_cast<HANDLE>(c.handle), 1);
}

void signalGroup(int id, signal s) {
    if (id <= 0) return;
    if (s == signal::interrupt) {
        // The group was started with CREATE_NEW_PROCESS_GROUP: Ctrl-Break reaches all of it.
        ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(id));
        return;
    }
    for (DWORD pid : processTree(static_cast<DWORD>(id))) {
        HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, pid);
        if (!h) continue;
        ::TerminateProcess(h, 1);
        ::CloseHandle(h);
    }
}

int startDetached(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::wstring commandLine = windowsCommandLine(argv);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // Not in the job: a browser opened for the user stays when the tool ends.
    if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE,
                          DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr,
                          &si, &pi) &&
        !::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE,
                          DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &si, &pi))
        return setErrnoFromLast();
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return 0;
}

int waitReady(std::span<readiness> items, int timeoutMs) {
    // Anonymous pipes cannot be waited on: they are looked at (PeekNamedPipe) every few milliseconds; events
    // (an interrupt) are waited on directly.
    ULONGLONG deadline = timeoutMs < 0 ? 0 : ::GetTickCount64() + static_cast<ULONGLONG>(timeoutMs);
    for (;;) {
        int ready = 0;
        for (auto& item : items) {
            HANDLE h = handleOf(*item.f);
            item.ready = false;
            if (item.write) {
                item.ready = true;
            } else if (::GetFileType(h) == FILE_TYPE_PIPE) {
                DWORD available = 0;
                if (!::PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr) || available > 0) item.ready = true;
            } else {
                DWORD w = ::WaitForSingleObject(h, 0);
                item.ready = w == WAIT_OBJECT_0 || w == WAIT_FAILED;
            }
            if (item.ready) ready++;
        }
        if (ready) return ready;
        if (timeoutMs >= 0 && ::GetTickCount64() >= deadline) return 0;
        ::Sleep(timeoutMs == 0 ? 0 : 2);
        if (timeoutMs == 0) return 0;
    }
}

brokenPipeGuard::brokenPipeGuard() {}
brokenPipeGuard::~brokenPipeGuard() {}

// ---- interrupts ----

namespace {

file interruptEvent;

BOOL WINAPI onConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
            ::SetEvent(handleOf(interruptEvent));
            return TRUE;
        default: return FALSE;
    }
}

}  // namespace

interruptWatch::interruptWatch() {
    HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!event) throw errorf("event: {}", errorText(setErrnoFromLast()));
    interruptEvent = file(reinterpret_cast<file::native_type>(event));
    ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

interruptWatch::~interruptWatch() {
    ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    interruptEvent.close();
}

const file& interruptWatch::readable() const { return interruptEvent; }

bool interruptWatch::pending() const { return ::WaitForSingleObject(handleOf(interruptEvent), 0) == WAIT_OBJECT_0; }

// Never closed: the streams stay the process's until it exits.
const file& standardInput() {
    static const file* in = new file(reinterpret_cast<file::native_type>(::GetStdHandle(STD_INPUT_HANDLE)));
    return *in;
}

const file& standardOutput() {
    static const file* out = new file(reinterpret_cast<file::native_type>(::GetStdHandle(STD_OUTPUT_HANDLE)));
    return *out;
}

}  // namespace ostrel::os
