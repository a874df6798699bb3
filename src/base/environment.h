// Everything a command reads from or writes to the world outside the process's own memory, passed in
// explicitly so that tests run commands in-process with fake streams, variables, directories and clock.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <thread>

namespace ostrel {

using clock_time = std::chrono::system_clock::time_point;

struct environment {
    std::istream* in = nullptr;
    std::ostream* out = nullptr;
    std::ostream* err = nullptr;

    // The process's environment variables; set() also affects children started through this environment.
    std::map<std::string, std::string> vars;
    std::string cwd;
    // Why cwd is empty, as the system said it ("getwd: no such file or directory" in a deleted directory).
    std::string cwdError;
    std::function<clock_time()> now = [] { return std::chrono::system_clock::now(); };
    // Blocks the command (login polling, following logs); tests replace it with one that advances their clock.
    std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    // The path of the running executable (module tests start it as the test host).
    std::string executable;
    // The program name the shell ran the tool by (argv[0]); completion scripts register it beside "ostrel".
    std::string invokedAs;
    std::string hostname;
    // "linux", "darwin" or "windows": picks the user directories and the browser opener.
    std::string platform;

    // Addresses the tool reaches besides the service; tests point them at loopback servers.
    std::string defaultAddress;
    std::string releaseSource;
    std::string goDownloadBase;
    std::string tinygoDownloadBase;
    std::string binaryenDownloadBase;

    // An empty result means unset. Names are matched as the system does: exactly, or regardless of case
    // on Windows ("Path" is "PATH" there).
    std::string get(const std::string& name) const;
    void set(const std::string& name, std::string value);
    void unset(const std::string& name);

    // The per-user configuration and cache directories of the platform; fail when neither the platform's
    // variable nor a home directory is known.
    std::string userConfigDir() const;
    std::string userCacheDir() const;
    // The tool's own cache: the user's cache directory joined with "ostrel" (unpacked SDKs, toolchains,
    // the front end's build, the update cache).
    std::string cacheDirectory() const;

    // The real process: its streams, variables, working directory and executable, and the built-in addresses.
    static environment process();
};

}  // namespace ostrel
