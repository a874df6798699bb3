// Child processes, started without a shell: the program and its arguments are passed as they are.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/os/process.h"

namespace ostrel {

struct environment;

// Where a child's output stream goes.
struct outputSink {
    enum class mode { inherit, capture, forward, discard };
    mode how = mode::inherit;
    std::ostream* stream = nullptr;  // for forward

    static outputSink inherit() { return {}; }
    static outputSink capture() { return {mode::capture, nullptr}; }
    static outputSink forwardTo(std::ostream& s) { return {mode::forward, &s}; }
    static outputSink discard() { return {mode::discard, nullptr}; }
};

struct processSpec {
    std::string program;  // a path, or a name looked up on PATH of env
    std::vector<std::string> args;
    std::string dir;                                // empty: the parent's working directory
    std::map<std::string, std::string> env;         // the child's whole environment
    std::optional<std::string> input;               // fed to standard input; nullopt inherits it
    bool nullInput = false;                         // standard input from /dev/null
    outputSink out, err;
    // Start the child as the leader of a process group of its own, so that it and everything it starts
    // can be stopped together (signalGroup) and a Ctrl-C at the terminal reaches only this process.
    bool ownGroup = false;
    // Called with the child's process id once it runs (runProcess only).
    std::function<void(int)> started;
};

struct processResult {
    int exitCode = 0;      // the exit status, or 128 + signal
    bool signaled = false;
    std::string out, err;  // captured streams
};

// Runs the program and waits for it. Failing to start it throws "<program>: <reason>".
processResult runProcess(const processSpec& spec);

// A child that answers line by line (a request on its standard input, an answer on its standard output),
// started as runProcess starts one, without a shell. Its standard error is kept for reports.
class lineProcess {
public:
    // spec.input, spec.nullInput, spec.out and spec.err are not used: both streams are pipes and the
    // standard error is captured. Failing to start throws as runProcess does.
    explicit lineProcess(const processSpec& spec);
    // Closes the child's input and waits for it; a child still running after a grace period is killed.
    ~lineProcess();
    lineProcess(const lineProcess&) = delete;
    lineProcess& operator=(const lineProcess&) = delete;

    // Writes the line and a newline. False when the child no longer reads (it has exited).
    bool writeLine(std::string_view line);
    // The next line of output without its newline; nullopt when the output has ended.
    std::optional<std::string> readLine();
    // Closes the input, waits for the child and gives its exit status (128 + signal when killed).
    int finish();
    // What the child wrote to its standard error so far (all of it after finish()).
    const std::string& errorOutput() const { return err_; }

private:
    void collect(bool untilOutput);
    os::child child_;
    std::string buffered_, err_;
    std::optional<int> status_;
};

// Sends the signal to every process of the group that the child `pid` leads (started with ownGroup).
using os::signalGroup;

// Starts the program with its output discarded and does not wait for it.
void startProcess(const std::string& program, const std::vector<std::string>& args);

// The path of an executable named `name` on `pathList` (separated by the system's separator, ':' or ';'),
// or empty; on Windows "name.exe" is looked for too. A name with a slash (or a backslash on Windows) is
// returned as it is when it is executable.
std::string lookPath(const std::string& name, const std::string& pathList);

}  // namespace ostrel
