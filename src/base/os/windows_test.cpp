// What differs on Windows, checked against the system itself (under Wine on the build machine): the
// command line a child receives, UTF-8 paths, arguments and variables through the wide APIs, environment
// names without case, the per-user directories, owner-only files. Children are the compiled stand-in
// (tests/windows/standin), which records what it received.
#ifdef _WIN32

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "base/environment.h"
#include "base/failure.h"
#include "base/files.h"
#include "base/os/path_text.h"
#include "base/os/process.h"
#include "base/os/watch.h"
#include "base/process.h"
#include "base/testing/temp_dir.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

fs::path u8path(std::string_view s) { return fs::path(std::u8string(s.begin(), s.end())); }
std::string u8string(const fs::path& p) {
    auto s = p.u8string();
    return std::string(s.begin(), s.end());
}

// A copy of the stand-in named name.exe in dir; its record is dir/name.log.
fs::path standIn(const fs::path& dir, const std::string& name) {
    fs::create_directories(dir);
    fs::path exe = dir / (name + ".exe");
    fs::copy_file(OSTREL_STANDIN, exe, fs::copy_options::overwrite_existing);
    writeFileAtomic(dir / (name + ".json"), R"({"rules": [{"args": ["..."], "stdout": "ran\n"}]})");
    return exe;
}

// The runs the stand-in recorded, one JSON object each.
std::vector<nlohmann::json> records(const fs::path& exe) {
    std::vector<nlohmann::json> out;
    fs::path log = exe;
    log.replace_extension(".log");
    std::string text = readFile(log);
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        out.push_back(nlohmann::json::parse(text.substr(start, end - start)));
    return out;
}

std::map<std::string, std::string> inherited() {
    environment env = environment::process();
    return env.vars;
}

TEST(Windows, ArgumentsReachAChildAsGiven) {
    testing::tempDir tmp;
    fs::path exe = standIn(tmp.path(), "child");
    // What CommandLineToArgvW and the Go runtime undo: spaces, quotes, backslashes before quotes and at the
    // end, empty arguments, tabs, and text outside ASCII.
    const std::vector<std::string> args = {
        "plain", "with space", "", "a\"quote", "\"quoted\"", "back\\slash", "trailing\\", "trailing two\\\\",
        "\\\"", "x\\\\\"y", "tab\there", "{\"json\": [1, \"two\"]}", "-ldflags=-s -w", "über café 日本",
        "%PATH%", "^&|<>", "C:\\Program Files\\x\\",
    };
    processSpec spec;
    spec.program = exe.string();
    spec.args = args;
    spec.env = inherited();
    spec.out = outputSink::capture();
    spec.err = outputSink::capture();
    auto r = runProcess(spec);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "ran\n");
    auto runs = records(exe);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["args"].get<std::vector<std::string>>(), args);
}

TEST(Windows, NonAsciiDirectoryAndVariablesReachAChild) {
    testing::tempDir tmp;
    fs::path dir = tmp.path() / u8path("Modül Ärger 模块");
    fs::path exe = standIn(dir / u8path("bin ü"), "tool");
    processSpec spec;
    spec.program = u8string(exe);
    spec.args = {u8string(dir)};
    spec.dir = u8string(dir);
    spec.env = inherited();
    spec.env["OSTREL_TEST_VALUE"] = "Grüße, 世界";
    spec.out = outputSink::capture();
    auto r = runProcess(spec);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto runs = records(exe);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["args"][0].get<std::string>(), u8string(dir));
    EXPECT_EQ(fs::path(u8path(runs[0]["dir"].get<std::string>())), dir);
    auto env = runs[0]["env"].get<std::vector<std::string>>();
    EXPECT_THAT(env, ::testing::Contains("OSTREL_TEST_VALUE=Grüße, 世界"));
}

// UTF-8 text that names a file (a profile directory, a module directory) names the file the wide API sees
// under that name, and a path read back from the system is the same text again.
TEST(Windows, Utf8TextNamesTheFileTheWideApiSees) {
    testing::tempDir tmp;
    const std::string root = os::utf8Text(tmp.path());
    const std::string dir = root + "\\Zoë Modül 模块";
    const std::string file = dir + "\\Grüße.json";
    makeDirectories(os::pathFromUtf8(dir));
    writeFileAtomic(os::pathFromUtf8(file), "{}\n", fs::perms(0600), existingMode::replace);
    const std::wstring wide = tmp.path().wstring() + L"\\Zo\u00eb Mod\u00fcl \u6a21\u5757\\Gr\u00fc\u00dfe.json";
    EXPECT_NE(::GetFileAttributesW(wide.c_str()), INVALID_FILE_ATTRIBUTES) << "the name on disk is not the text";
    EXPECT_EQ(readFile(os::pathFromUtf8(file)), "{}\n");
    auto entries = listDirectory(os::pathFromUtf8(dir));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(os::utf8Text(entries[0].path().filename()), "Grüße.json");
    EXPECT_EQ(os::utf8Text(entries[0].path()), file);
    EXPECT_EQ(os::utf8GenericText(os::pathFromUtf8("a\\Zoë/b")), "a/Zoë/b");
    // Text that is not UTF-8 names no file: it is refused, not guessed at.
    EXPECT_THROW(os::pathFromUtf8("Zo\xeb"), fs::filesystem_error);
}

TEST(Windows, EnvironmentNamesIgnoreCase) {
    testing::tempDir tmp;
    fs::path bin = tmp.path() / "bin dir";
    fs::path exe = standIn(bin, "go");
    environment env;
    env.vars = inherited();
    // Whatever spelling the process had, one variable stands for PATH.
    env.unset("PATH");
    env.vars["Path"] = bin.string() + ";C:\\windows\\system32";
    EXPECT_EQ(env.get("PATH"), env.get("Path"));
    EXPECT_EQ(env.get("path"), bin.string() + ";C:\\windows\\system32");
    env.set("PATH", bin.string());
    EXPECT_EQ(env.vars.count("Path"), 1u);
    EXPECT_EQ(env.vars.count("PATH"), 0u);
    EXPECT_EQ(env.get("Path"), bin.string());
    // A name is looked up with and without .exe on a PATH separated by ';'.
    EXPECT_EQ(fs::path(lookPath("go", "C:\\nosuch;" + bin.string())), exe);
    EXPECT_EQ(fs::path(lookPath("go.exe", bin.string())), exe);
    EXPECT_EQ(lookPath("go", "C:\\nosuch"), "");

    processSpec spec;
    spec.program = "go";
    spec.args = {"version"};
    spec.env = env.vars;
    spec.out = outputSink::capture();
    spec.err = outputSink::capture();
    auto r = runProcess(spec);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto vars = records(exe).at(0)["env"].get<std::vector<std::string>>();
    int paths = 0;
    for (const auto& v : vars)
        if (v.size() > 5 && _strnicmp(v.c_str(), "path=", 5) == 0) ++paths;
    EXPECT_EQ(paths, 1);
}

TEST(Windows, PerUserDirectories) {
    environment env;
    env.platform = "windows";
    env.vars = {{"APPDATA", "C:\\Users\\Zoë\\AppData\\Roaming"}, {"LOCALAPPDATA", "C:\\Users\\Zoë\\AppData\\Local"}};
    EXPECT_EQ(env.userConfigDir(), "C:\\Users\\Zoë\\AppData\\Roaming");
    EXPECT_EQ(env.cacheDirectory(), "C:\\Users\\Zoë\\AppData\\Local\\ostrel");
    environment none;
    none.platform = "windows";
    try {
        (void)none.userConfigDir();
        ADD_FAILURE() << "no AppData: no configuration directory";
    } catch (const error& e) {
        EXPECT_EQ(e.message(), "%AppData% is not defined");
    }
    try {
        (void)none.cacheDirectory();
        ADD_FAILURE() << "no LocalAppData: no cache directory";
    } catch (const error& e) {
        EXPECT_EQ(e.message(), "%LocalAppData% is not defined");
    }
}

// The module lock: a directory cannot be locked on Windows, so a lock file stands for it (LockFileEx). A lock
// belongs to the handle that took it, so a second handle stands for a second process here.
TEST(Windows, DirectoryLockHasOneHolderAtATime) {
    testing::tempDir tmp;
    const fs::path dir = tmp.path() / u8path("Modül 模块");
    const fs::path other = tmp.path() / "other";
    fs::create_directories(dir);
    fs::create_directories(other);
    os::file first = os::openDirectoryLock(dir);
    ASSERT_TRUE(first) << errnoText(errno);
    ASSERT_EQ(first.tryLock(), 0);
    os::file second = os::openDirectoryLock(dir);
    ASSERT_TRUE(second) << errnoText(errno);
    EXPECT_EQ(second.tryLock(), EWOULDBLOCK);
    // Another directory is another lock.
    os::file elsewhere = os::openDirectoryLock(other);
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(elsewhere.tryLock(), 0);
    // Once the holder lets go (closing, as its end does), the next one takes it.
    EXPECT_EQ(first.close(), 0);
    EXPECT_EQ(second.tryLock(), 0);
}

// The helper half of Windows.ChildrenEndWithTheTool, started by it as a program of its own: it starts a
// child that would outlive it by a minute.
TEST(Windows, JobHelperStartsALongChild) {
    environment env = environment::process();
    std::string dir = env.get("OSTREL_TEST_JOB_DIR");
    if (dir.empty()) GTEST_SKIP() << "run by Windows.ChildrenEndWithTheTool";
    processSpec spec;
    spec.program = dir + "\\sleeper.exe";
    spec.env = env.vars;
    spec.out = outputSink::capture();
    (void)runProcess(spec);
}

// The process of that name running now, opened to wait for it; null when there is none.
HANDLE runningProcess(const wchar_t* name) {
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return nullptr;
    HANDLE found = nullptr;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more && !found; more = ::Process32NextW(snapshot, &entry))
        if (_wcsicmp(entry.szExeFile, name) == 0)
            found = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, entry.th32ProcessID);
    ::CloseHandle(snapshot);
    return found;
}

// Children sit in the tool's job object: when the tool is killed, they end with it.
TEST(Windows, ChildrenEndWithTheTool) {
    testing::tempDir tmp;
    fs::copy_file(OSTREL_STANDIN, tmp.path() / "sleeper.exe");
    writeFileAtomic(tmp.path() / "sleeper.json", R"({"rules": [{"sleep": 60}]})");
    std::wstring self(MAX_PATH, L'\0');
    self.resize(::GetModuleFileNameW(nullptr, self.data(), MAX_PATH));
    std::wstring command = L"\"" + self + L"\" --gtest_filter=Windows.JobHelperStartsALongChild";
    ::SetEnvironmentVariableW(L"OSTREL_TEST_JOB_DIR", tmp.path().c_str());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION tool{};
    BOOL started = ::CreateProcessW(self.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &tool);
    ::SetEnvironmentVariableW(L"OSTREL_TEST_JOB_DIR", nullptr);
    ASSERT_TRUE(started) << ::GetLastError();
    HANDLE child = nullptr;
    for (int i = 0; i < 400 && !child; i++) {
        child = runningProcess(L"sleeper.exe");
        if (!child) ::Sleep(50);
    }
    // Still running a while later: it ends only if something ends it.
    const bool running = child && ::WaitForSingleObject(child, 500) == WAIT_TIMEOUT;
    ::TerminateProcess(tool.hProcess, 1);
    ::WaitForSingleObject(tool.hProcess, 10000);
    ::CloseHandle(tool.hProcess);
    ::CloseHandle(tool.hThread);
    ASSERT_NE(child, nullptr) << "the helper started no child";
    EXPECT_TRUE(running) << "the child ended by itself";
    DWORD waited = ::WaitForSingleObject(child, 10000);
    if (waited != WAIT_OBJECT_0) ::TerminateProcess(child, 1);
    ::CloseHandle(child);
    EXPECT_EQ(waited, static_cast<DWORD>(WAIT_OBJECT_0)) << "the child outlived the tool that started it";
}

// How `ostrel update` replaces itself on Windows, where a running executable keeps its file: renamed aside,
// the new one moved into its name, while it runs.
TEST(Windows, RunningExecutableIsRenamedAsideAndReplaced) {
    testing::tempDir tmp;
    const fs::path exe = tmp.path() / u8path("tool ü.exe");
    const fs::path old = tmp.path() / u8path("tool ü.exe.old");
    const fs::path download = tmp.path() / u8path("tool ü.exe.download");
    fs::copy_file(OSTREL_STANDIN, exe);
    fs::copy_file(OSTREL_STANDIN, download);
    writeFileAtomic(tmp.path() / u8path("tool ü.json"), R"({"rules": [{"sleep": 2}]})");
    std::wstring command = L"\"" + exe.wstring() + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION running{};
    ASSERT_TRUE(::CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &running))
        << ::GetLastError();
    EXPECT_EQ(::WaitForSingleObject(running.hProcess, 300), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(os::rename(exe, old), 0) << errnoText(errno);
    EXPECT_EQ(os::rename(download, exe), 0) << errnoText(errno);
    EXPECT_EQ(::WaitForSingleObject(running.hProcess, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD code = 1;
    ::GetExitCodeProcess(running.hProcess, &code);
    ::CloseHandle(running.hProcess);
    ::CloseHandle(running.hThread);
    EXPECT_EQ(code, 0u) << "the running program was disturbed";
    EXPECT_TRUE(fs::exists(old));
    EXPECT_TRUE(fs::exists(exe));
    EXPECT_FALSE(fs::exists(download));
}

// Wine keeps no security descriptors of files: it makes one up from the Unix permission bits when asked
// (LocalSystem and the owner always, Everyone when others may read), so a protected access list cannot show.
bool underWine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// The access list of a file: whether every entry allows only the owner (or LocalSystem, which the system
// itself runs as and which reads every file whatever its list says).
struct aclSummary {
    bool protectedFromInheritance = false;
    int entries = 0;
    int forOthers = 0;
};

aclSummary accessOf(const fs::path& path) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    PACL dacl = nullptr;
    PSID owner = nullptr;
    DWORD rc = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                     OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                                     &dacl, nullptr, &sd);
    if (rc != ERROR_SUCCESS) throw errorf("GetNamedSecurityInfoW {}: {}", path.string(), rc);
    aclSummary out;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(sd, &control, &revision);
    out.protectedFromInheritance = (control & SE_DACL_PROTECTED) != 0;
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) continue;
        auto* header = static_cast<ACE_HEADER*>(ace);
        ++out.entries;
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
        if (!EqualSid(sid, owner) && !IsWellKnownSid(sid, WinLocalSystemSid)) ++out.forOthers;
    }
    LocalFree(sd);
    return out;
}

TEST(Windows, OwnerOnlyFilesHaveAnOwnerOnlyAccessList) {
    testing::tempDir tmp;
    fs::path secret = tmp.path() / "credentials.json";
    writeFileAtomic(secret, "{}\n", fs::perms(0600), existingMode::replace);
    // An ordinary file beside it: others may read it (so the check below can tell the difference).
    writeFileAtomic(tmp.path() / "plain.json", "{}\n", fs::perms(0644), existingMode::replace);
    EXPECT_GT(accessOf(tmp.path() / "plain.json").forOthers, 0);
    auto acl = accessOf(secret);
    if (!underWine()) {
        EXPECT_TRUE(acl.protectedFromInheritance) << "the directory's inherited entries would let others read it";
    }
    EXPECT_GE(acl.entries, 1);
    EXPECT_EQ(acl.forOthers, 0);
    // Replacing it keeps it owner-only.
    writeFileAtomic(secret, "{\"a\": 1}\n", fs::perms(0600), existingMode::replace);
    acl = accessOf(secret);
    if (!underWine()) {
        EXPECT_TRUE(acl.protectedFromInheritance);
    }
    EXPECT_EQ(acl.forOthers, 0);
    EXPECT_EQ(readFile(secret), "{\"a\": 1}\n");
}


// module test --watch: the changes ReadDirectoryChangesW reports in a watched directory: entries made,
// renamed into it, removed, and whether one that appeared is a directory.
TEST(Windows, DirectoryNotifierReportsTheChangesOfAWatchedDirectory) {
    testing::tempDir tmp;
    const fs::path dir = tmp.path() / u8path("Modül 模块");
    fs::create_directories(dir / "old");
    auto notifier = os::directoryNotifier::open();
    ASSERT_TRUE(notifier);
    const int root = notifier->add(dir, true);
    ASSERT_GE(root, 0) << errno;
    // A directory below is a watch of its own. (A watched directory that goes ends its watch on Windows, its
    // pending read failing; Wine leaves that read pending, so it is not asked for here.)
    EXPECT_GE(notifier->add(dir / "old", false), 0) << errno;
    EXPECT_EQ(notifier->add(dir / "missing", false), -1);
    EXPECT_EQ(errno, ENOENT);

    // The events until one matches, waiting as module test --watch does (at most 10 s).
    std::vector<os::directoryNotifier::event> seen;
    auto waitFor = [&](auto match) {
        for (int round = 0; round < 100; ++round) {
            for (const auto& e : seen)
                if (match(e)) return true;
            os::readiness r{&notifier->readable()};
            os::waitReady(std::span(&r, 1), 100);
            auto events = notifier->take();
            if (!events) return false;
            seen.insert(seen.end(), events->begin(), events->end());
        }
        return false;
    };
    writeFileAtomic(dir / "main.go", "package main\n");  // written beside and renamed into its name
    EXPECT_TRUE(waitFor([&](const auto& e) { return e.watch == root && e.name == "main.go" && e.appeared && !e.isDirectory; }));
    fs::create_directory(dir / u8path("neu ü"));
    EXPECT_TRUE(waitFor([&](const auto& e) { return e.watch == root && e.name == "neu ü" && e.appeared && e.isDirectory; }));
    fs::remove(dir / "main.go");
    EXPECT_TRUE(waitFor([&](const auto& e) { return e.watch == root && e.name == "main.go" && !e.appeared; }));
    for (const auto& e : seen) EXPECT_FALSE(e.overflow);
}


// A staging directory is held for as long as its object lives: another holder (here another thread, as the
// lock stands for a process) is refused, while the holder itself still writes in it and renames it into place.
TEST(Windows, StagingDirectoryIsHeldYetUsableByItsHolder) {
    testing::tempDir tmp;
    auto lockFromElsewhere = [](const fs::path& dir) {
        int result = -1;
        std::thread([&] {
            os::file f = os::open(dir, os::directory);
            result = f ? f.tryLock() : errno;
        }).join();
        return result;
    };
    fs::path placed = tmp.path() / u8path("Modül");
    {
        auto staging = std::make_unique<stagingDirectory>(tmp.path(), "Modül");
        const fs::path dir = staging->path();
        EXPECT_EQ(lockFromElsewhere(dir), EWOULDBLOCK);
        writeFileAtomic(dir / "main.go", "package main\n");
        EXPECT_EQ(listDirectory(dir).size(), 1u);
        EXPECT_EQ(os::rename(dir, placed), 0) << errno;
        EXPECT_EQ(readFile(placed / "main.go"), "package main\n");
        staging.reset();
    }
    // Let go, the directory can be held by another.
    EXPECT_EQ(lockFromElsewhere(placed), 0);
}

}  // namespace
}  // namespace ostrel

#endif
