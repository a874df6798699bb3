// The operating system's processes: starting a child with its standard streams, waiting for it, ending it and
// all it started, and the tool's own interrupts. POSIX: posix_spawn, waitpid, process groups, signals;
// Windows: CreateProcessW, a job object, console control events (process_posix.cpp, process_windows.cpp).
// Failures leave an errno value in errno, as in base/os/files.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/os/files.h"

namespace ostrel::os {

// How one standard stream of a child is connected.
enum class stream { inherit, pipe, null };

struct childSpec {
    fs::path program;                // a path (PATH is looked up by the caller, see lookPath)
    std::vector<std::string> args;   // argv, the program's name first
    std::vector<std::string> env;    // the whole environment, "NAME=value"
    fs::path dir;                    // empty: the tool's working directory
    stream in = stream::inherit, out = stream::inherit, err = stream::inherit;
    // The child leads a process group of its own (POSIX), so that signalGroup reaches it and all it starts
    // and a Ctrl-C at the terminal reaches only the tool. On Windows every child is in the tool's job object
    // anyway; the flag starts it in a new console process group.
    bool ownGroup = false;
};

struct child {
    int id = 0;                       // the process id
    std::intptr_t handle = -1;        // the process handle (Windows); unused on POSIX
    file in, out, err;                // the tool's ends of the pipes asked for
};

// The command line that hands `args` (the program's name first) to a Windows program as they are: what
// CommandLineToArgvW, the C runtime and the Go runtime split back into the same arguments. An argument with a
// space, a tab or a quote (or an empty one) is quoted; backslashes are doubled only where a quote follows
// them. Pure: also compiled and tested on POSIX.
std::wstring windowsCommandLine(const std::vector<std::string>& args);

// Starts the child: 0, or the errno of the failure (the program missing, not executable, ...). Every child
// ends with the tool, also when the tool is killed outright: see base/os/process_posix.cpp (a watchdog
// process on Linux and macOS) and process_windows.cpp (a job object that kills its processes when closed).
int spawn(const childSpec& spec, child& out);

struct exitStatus {
    int code = 0;           // the exit code, or 128 + the signal
    bool signaled = false;
};
// Waits for the child to end and releases it.
exitStatus wait(child& c);
// The status when it has ended (released then), nullopt while it runs.
std::optional<exitStatus> tryWait(child& c);
// Ends the child at once (SIGKILL; TerminateProcess).
void kill(const child& c);

// What a group of processes is told.
enum class signal { interrupt, kill };
// Sends the signal to every process of the group that the child `id` leads (started with ownGroup). On
// Windows an interrupt is CTRL_BREAK_EVENT to its console process group, a kill ends its process tree.
void signalGroup(int id, signal s);

// Starts a program with its streams on the null device, not waited for (the browser): 0 or errno.
int startDetached(const std::string& program, const std::vector<std::string>& args);

// Waits until one of the files is ready: readable (or at its end) or, with `write`, writable. timeoutMs < 0
// waits for ever. The number ready, 0 at the timeout, -1 with errno. On Windows the files are pipes (polled
// with PeekNamedPipe) or events.
struct readiness {
    const file* f = nullptr;
    bool write = false;
    bool ready = false;
};
int waitReady(std::span<readiness> items, int timeoutMs);

// While one lives, writing to a pipe whose reader has gone fails with EPIPE instead of ending the tool
// (SIGPIPE ignored); nothing on Windows.
class brokenPipeGuard {
public:
    brokenPipeGuard();
    ~brokenPipeGuard();
    brokenPipeGuard(const brokenPipeGuard&) = delete;
    brokenPipeGuard& operator=(const brokenPipeGuard&) = delete;

private:
    char saved_[256];  // the previous disposition
};

// Interrupts of the tool: Ctrl-C, and on POSIX SIGTERM and SIGHUP (Windows: the console's Ctrl-C, Ctrl-Break
// and close events). While one lives they do not end the tool; each makes `readable()` readable, so that a
// wait that includes it wakes up.
class interruptWatch {
public:
    interruptWatch();
    ~interruptWatch();
    interruptWatch(const interruptWatch&) = delete;
    interruptWatch& operator=(const interruptWatch&) = delete;
    const file& readable() const;
    // Whether an interrupt came; it stays pending.
    bool pending() const;
};

// A pipe within the tool (one thread tells another): both ends, not inherited by children.
struct pipeEnds {
    file read, write;
};
// 0 or errno.
int makePipe(pipeEnds& out, bool nonBlocking = false);

// The tool's own standard streams as files, for reading and writing them without the C++ streams' buffers.
const file& standardInput();
const file& standardOutput();

}  // namespace ostrel::os
