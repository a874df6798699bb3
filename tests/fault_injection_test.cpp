// A run killed at any moment: the built tool is killed by strace at a spread of its file-writing system
// calls (and the commands it started with it), then the same command runs again. Every user file must be
// its old or its new content after the kill, and the rerun must succeed with no manual step and leave
// exactly what a run that was never killed leaves, without temporaries.
#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/digest.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/testing/temp_dir.h"
#include "support/module_test.h"
#include "support/process_helpers.h"
#include "support/release_server.h"
#include "support/test_service_process.h"

namespace fs = std::filesystem;

namespace ostrel::testing {
namespace {

// The system calls that change files.
constexpr const char* writingCalls =
    "write,pwrite64,fsync,fdatasync,ftruncate,fchmod,rename,renameat,renameat2,link,linkat,unlink,unlinkat,"
    "mkdir,mkdirat,rmdir";

std::string strace() {
    for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"})
        if (fs::exists(fs::path(dir) / "strace")) return (fs::path(dir) / "strace").string();
    return {};
}

// One moment of a run: the n-th call of one system call by the tool's own process.
struct moment {
    std::string call;
    int n = 0;
};

// The environment of a traced run: LeakSanitizer cannot work under ptrace and fails the sanitizer build of
// the tool at its exit, so leak detection is off there; the sanitizer's other checks stay on.
std::map<std::string, std::string> traced(std::map<std::string, std::string> env) {
    std::string& options = env["ASAN_OPTIONS"];
    options += (options.empty() ? "" : ":") + std::string("detect_leaks=0");
    return env;
}

processSpec spec(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, const fs::path& dir) {
    processSpec s;
    s.program = program;
    s.args = args;
    s.env = env;
    s.dir = dir.string();
    s.nullInput = true;
    s.out = outputSink::capture();
    s.err = outputSink::capture();
    return s;
}

// The file-writing calls of one whole run, in order.
std::vector<moment> writingMoments(const std::string& program, const std::vector<std::string>& args,
                                   const std::map<std::string, std::string>& env, const fs::path& dir,
                                   const fs::path& log) {
    std::vector<std::string> arguments = {"-qq", "-o", log.string(), "-e", std::string("trace=") + writingCalls, program};
    arguments.insert(arguments.end(), args.begin(), args.end());
    processResult r = runProcess(spec(strace(), arguments, traced(env), dir));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<moment> out;
    std::map<std::string, int> seen;
    std::istringstream in(readFile(log));
    for (std::string line; std::getline(in, line);) {
        auto paren = line.find('(');
        if (paren == std::string::npos || line.starts_with("---") || line.starts_with("+++")) continue;
        std::string call = line.substr(0, paren);
        // Writes to the standard streams change no file.
        if ((call == "write") && (line.starts_with("write(1,") || line.starts_with("write(2,"))) continue;
        out.push_back({call, ++seen[call]});
    }
    return out;
}

// `count` moments spread evenly over the run, and as many over its renames and links, where a file or a
// directory takes its name.
std::vector<moment> spread(const std::vector<moment>& all, std::size_t count) {
    std::vector<moment> renames;
    for (const auto& m : all)
        if (m.call.starts_with("rename") || m.call.starts_with("link")) renames.push_back(m);
    std::vector<moment> out;
    for (const std::vector<moment>* from : {&all, static_cast<const std::vector<moment>*>(&renames)})
        for (std::size_t k = 0; k < count && !from->empty(); k++) {
            const moment& m = (*from)[(2 * k + 1) * from->size() / (2 * count)];
            if (std::none_of(out.begin(), out.end(), [&](const moment& o) { return o.call == m.call && o.n == m.n; }))
                out.push_back(m);
        }
    return out;
}

// Runs the tool killed at the moment, in a process group of its own that goes with it (what a terminal
// does), so that nothing it started goes on writing.
void runKilled(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, const fs::path& dir, const moment& m) {
    // strace injects only into the calls it traces.
    std::vector<std::string> shell = {"-c", "\"$@\"; echo \"status $?\" >&2; kill -KILL 0", "sh", strace(), "-qq", "-o", "/dev/null", "-e",
                                      "trace=" + m.call, "-e",
                                      fmt::format("inject={}:signal=KILL:when={}", m.call, m.n), program};
    shell.insert(shell.end(), args.begin(), args.end());
    processSpec s = spec("/bin/sh", shell, traced(env), dir);
    s.ownGroup = true;
    // strace exits as its tracee did: killed (128 + 9), or the moment never came.
    EXPECT_THAT(runProcess(s).err, ::testing::HasSubstr("status 137")) << "not killed";
}

// Every regular file below dir, relative, with its contents; temporaries of the tool by their own name.
std::map<std::string, std::string> tree(const fs::path& dir) {
    std::map<std::string, std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& rel : walkFiles(dir)) out[rel] = readFile(dir / rel);
    return out;
}

// Makes dir hold exactly the files of a tree().
void writeTree(const fs::path& dir, const std::map<std::string, std::string>& files) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const auto& [name, text] : files) {
        makeDirectories((dir / name).parent_path());
        writeFileAtomic(dir / name, text);
    }
}

bool hasTemporaries(const fs::path& dir) {
    if (!fs::exists(dir)) return false;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
        if (it->path().filename().string().find(".ostrel-tmp-") != std::string::npos) return true;
    return false;
}

std::string describe(const moment& m) { return fmt::format("killed at {} #{}", m.call, m.n); }

// Why the tests cannot kill through strace here; empty when they can.
std::string cannotTrace(const fs::path& dir) {
    if (strace().empty()) return "strace is not installed";
    // ptrace may be refused in a container: strace then cannot run anything.
    processResult probe = runProcess(spec(strace(), {"-qq", "-o", "/dev/null", "/bin/true"}, {}, dir));
    return probe.exitCode == 0 ? std::string() : "strace cannot trace here: " + probe.err;
}

class FaultInjection : public moduleTest {
protected:
    void SetUp() override {
        moduleTest::SetUp();
        if (IsSkipped()) return;
        if (auto why = cannotTrace(tmp.path()); !why.empty()) GTEST_SKIP() << why;
    }
};

// module new of a missing directory and of an empty one (the working directory): after a kill the directory
// holds nothing or files as the finished module has them, and the rerun makes the whole module.
TEST_F(FaultInjection, ModuleNewKilledAtAnyMomentIsFinishedByTheNextRun) {
    struct variant {
        const char* name;
        std::string argument;
        bool empty;  // the directory exists (empty) and the command runs inside it
        std::size_t count;
    } variants[] = {{"new demo", "demo", false, 3}, {"new . in an empty directory", ".", true, 4}};
    const fs::path work = tmp / "work";
    const fs::path target = work / "demo";
    for (const auto& v : variants) {
        const fs::path cwd = v.empty ? target : work;
        auto setup = [&] {
            fs::remove_all(work);
            fs::create_directories(cwd);
        };
        // A first run fills the caches, so that the traced run and the killed ones take the same steps.
        setup();
        ASSERT_EQ(runOstrel({"module", "new", v.argument}, env, cwd).code, 0);
        const auto whole = tree(target);
        ASSERT_GT(whole.size(), 6u);
        setup();
        auto all = writingMoments(ostrelBinary(), {"module", "new", v.argument}, env, cwd, tmp / "trace.log");
        for (const auto& m : spread(all, v.count)) {
            SCOPED_TRACE(std::string(v.name) + ", " + describe(m));
            setup();
            runKilled(ostrelBinary(), {"module", "new", v.argument}, env, cwd, m);
            for (const auto& [name, text] : tree(target)) {
                if (name.find(".ostrel-tmp-") != std::string::npos) continue;
                EXPECT_TRUE(whole.contains(name) && whole.at(name) == text) << name;
            }

            auto r = runOstrel({"module", "new", v.argument}, env, cwd);
            ASSERT_EQ(r.code, 0) << r.err;
            EXPECT_EQ(r.out, "created the module demo 0.1.0 in " + target.string() +
                                 "; ostrel module test and ostrel module build run in it\n");
            EXPECT_EQ(tree(target), whole);
            EXPECT_FALSE(hasTemporaries(work));
        }
    }
}

// Two module new of one directory at once, missing or empty: one makes the module, the other fails as not
// empty.
TEST_F(FaultInjection, TwoModuleNewAtOnceMakeOneModule) {
    for (bool empty : {false, true}) {
        SCOPED_TRACE(empty ? "an empty directory" : "a missing directory");
        const fs::path work = tmp / "work";
        const fs::path target = work / "demo";
        fs::remove_all(work);
        fs::create_directories(empty ? target : work);
        const fs::path cwd = empty ? target : work;
        const std::string argument = empty ? "." : "demo";
        runOutput a, b;
        std::thread first([&] { a = runOstrel({"module", "new", argument}, env, cwd); });
        std::thread second([&] { b = runOstrel({"module", "new", argument}, env, cwd); });
        first.join();
        second.join();
        std::vector<int> codes = {a.code, b.code};
        std::sort(codes.begin(), codes.end());
        EXPECT_EQ(codes, (std::vector<int>{0, 5})) << a.err << b.err;
        // The loser may have waited for the winner's hold on the directory first, and said so.
        EXPECT_THAT(a.code == 5 ? a.err : b.err, ::testing::EndsWith("ostrel: " + target.string() + " is not empty\n"));
        EXPECT_TRUE(fs::is_regular_file(target / "ostrel_gen.go"));
        EXPECT_FALSE(hasTemporaries(work));
    }
}

// A NAME.wasm torn by a go command that was killed while it copied the module into place keeps the build
// ID at its head, which the go command takes for current: the next build must link it again, not report
// the torn file as a good build.
TEST_F(FaultInjection, ATornBuildIsLinkedAgain) {
    const fs::path work = tmp / "work";
    fs::create_directories(work);
    ASSERT_EQ(runOstrel({"module", "new", "demo"}, env, work).code, 0);
    const fs::path dir = work / "demo";
    auto r = runOstrel({"module", "build", "--compiler", "go"}, env, dir);
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string whole = readFile(dir / "demo.wasm");
    for (std::size_t size : {whole.size() / 10, whole.size() - 1}) {
        SCOPED_TRACE(size);
        fs::resize_file(dir / "demo.wasm", size);
        r = runOstrel({"module", "build", "--compiler", "go"}, env, dir);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(readFile(dir / "demo.wasm") == whole);
    }
}

// module generate after a change of the contract: the generated files are the old or the new ones after a
// kill, and the rerun writes exactly what an uninterrupted run writes.
TEST_F(FaultInjection, ModuleGenerateKilledAtAnyMomentLeavesOldOrNewFiles) {
    const fs::path work = tmp / "work";
    fs::create_directories(work);
    ASSERT_EQ(runOstrel({"module", "new", "demo"}, env, work).code, 0);
    const fs::path dir = work / "demo";
    const auto before = tree(dir);
    std::string manifest = before.at("manifest.json");
    auto at = manifest.find("\"clicks\": {");
    ASSERT_NE(at, std::string::npos) << manifest;
    std::string changed = manifest;
    changed.insert(at, "\"level\": {\"type\": \"integer\"},\n        ");

    auto restore = [&] {
        writeTree(dir, before);
        writeFileAtomic(dir / "manifest.json", changed);
    };
    restore();
    ASSERT_EQ(runOstrel({"module", "generate"}, env, dir).code, 0);
    const auto after = tree(dir);
    restore();
    auto all = writingMoments(ostrelBinary(), {"module", "generate"}, env, dir, tmp / "trace.log");
    ASSERT_NE(after.at("ostrel_gen.go"), before.at("ostrel_gen.go"));

    for (const auto& m : spread(all, 3)) {
        SCOPED_TRACE(describe(m));
        restore();
        runKilled(ostrelBinary(), {"module", "generate"}, env, dir, m);
        for (const auto& [name, text] : tree(dir)) {
            if (name.find(".ostrel-tmp-") != std::string::npos) continue;
            bool oldOrNew = (before.contains(name) && text == before.at(name)) || text == after.at(name);
            EXPECT_TRUE(oldOrNew || name == "manifest.json") << name;
        }
        auto r = runOstrel({"module", "generate"}, env, dir);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(tree(dir), after);
        EXPECT_FALSE(hasTemporaries(dir));
    }
}

// What a traced run put in place by renaming one of its temporaries (a file or a staging directory) and
// did not flush with its directory afterwards: "<directory>: <name>" for each. A power cut after such a
// rename can lose the rename itself and bring the old file back.
std::vector<std::string> renamesNotFlushed(const fs::path& log, const fs::path& cwd) {
    // strace -y writes a descriptor as 3</path>.
    auto descriptorPath = [](std::string_view arg) -> std::string {
        auto open = arg.find('<'), close = arg.rfind('>');
        if (open == std::string_view::npos || close == std::string_view::npos || close < open) return {};
        return std::string(arg.substr(open + 1, close - open - 1));
    };
    auto split = [](std::string_view args) {
        std::vector<std::string> out;
        std::string cur;
        bool quoted = false;
        for (std::size_t i = 0; i < args.size(); i++) {
            char c = args[i];
            if (c == '\\' && quoted && i + 1 < args.size()) {
                cur += args[++i];
                continue;
            }
            if (c == '"') quoted = !quoted;
            if (c == ',' && !quoted) {
                out.push_back(cur);
                cur.clear();
                if (i + 1 < args.size() && args[i + 1] == ' ') i++;
                continue;
            }
            if (c != '"') cur += c;
        }
        out.push_back(cur);
        return out;
    };
    struct placed {
        std::string dir, name;
        bool flushed = false;
    };
    std::vector<placed> renames;
    std::istringstream in(readFile(log));
    for (std::string line; std::getline(in, line);) {
        // "<pid> call(args) = result", with -f.
        std::size_t start = line.find_first_not_of("0123456789 ");
        if (start == std::string::npos) continue;
        std::string_view rest = std::string_view(line).substr(start);
        auto paren = rest.find('(');
        if (paren == std::string_view::npos) continue;
        std::string call(rest.substr(0, paren));
        std::string_view args = rest.substr(paren + 1);
        if (call == "fsync" || call == "fdatasync") {
            std::error_code ec;
            std::string dir = fs::weakly_canonical(descriptorPath(args.substr(0, args.find(')'))), ec).string();
            for (auto& r : renames)
                if (r.dir == dir) r.flushed = true;
            continue;
        }
        if (!call.starts_with("rename") || !line.ends_with("= 0")) continue;
        auto close = args.rfind(')');
        auto parts = split(args.substr(0, close));
        std::string from, toDir, to;
        if (call == "rename" && parts.size() >= 2) {
            from = parts[0];
            to = parts[1];
        } else if (parts.size() >= 4) {
            from = parts[1];
            toDir = parts[2].starts_with("AT_FDCWD") ? cwd.string() : descriptorPath(parts[2]);
            to = parts[3];
        } else {
            continue;
        }
        if (fs::path(from).filename().string().find(".ostrel-tmp-") == std::string::npos) continue;
        fs::path target = fs::path(to).is_absolute() ? fs::path(to) : (toDir.empty() ? cwd : fs::path(toDir)) / to;
        std::error_code ec;
        renames.push_back({fs::weakly_canonical(target.parent_path(), ec).string(), target.filename().string()});
    }
    std::vector<std::string> out;
    for (const auto& r : renames)
        if (!r.flushed) out.push_back(r.dir + ": " + r.name);
    return out;
}

// Every file put in place by a rename is flushed with its directory afterwards (the module's files, the
// generated ones, go.work and the cache entries): module new, then module generate after a change of the
// contract, traced with their children.
TEST_F(FaultInjection, EveryRenameIntoPlaceIsFlushedWithItsDirectory) {
    const fs::path work = tmp / "work";
    fs::create_directories(work);
    const fs::path dir = work / "demo";
    auto runTraced = [&](const std::vector<std::string>& args, const fs::path& cwd, const fs::path& log) {
        std::vector<std::string> all = {"-f", "-y", "-qq", "-o", log.string(), "-e",
                                        "trace=fsync,fdatasync,rename,renameat,renameat2", ostrelBinary()};
        all.insert(all.end(), args.begin(), args.end());
        processResult r = runProcess(spec(strace(), all, traced(env), cwd));
        ASSERT_EQ(r.exitCode, 0) << r.err;
    };
    runTraced({"module", "new", "demo"}, work, tmp / "new.log");
    std::string manifest = readFile(dir / "manifest.json");
    auto at = manifest.find("\"clicks\": {");
    ASSERT_NE(at, std::string::npos) << manifest;
    manifest.insert(at, "\"level\": {\"type\": \"integer\"},\n        ");
    writeFileAtomic(dir / "manifest.json", manifest);
    runTraced({"module", "generate"}, dir, tmp / "generate.log");

    auto notFlushed = renamesNotFlushed(tmp / "new.log", work);
    EXPECT_EQ(notFlushed, std::vector<std::string>{}) << "module new";
    notFlushed = renamesNotFlushed(tmp / "generate.log", dir);
    EXPECT_EQ(notFlushed, std::vector<std::string>{}) << "module generate";
    // The trace saw what it checks: the generated file and a cache entry were put in place.
    std::string log = readFile(tmp / "generate.log");
    EXPECT_THAT(log, ::testing::HasSubstr("\"ostrel_gen.go\""));
    EXPECT_THAT(log, ::testing::HasSubstr("fsync("));
}

// The processes below `root` (its children, theirs, ...) with their names, from /proc.
std::map<int, std::string> descendants(int root) {
    std::map<int, int> parent;
    std::map<int, std::string> name;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        std::string id = entry.path().filename().string();
        if (id.find_first_not_of("0123456789") != std::string::npos) continue;
        auto stat = readFileIfExists(entry.path() / "stat");
        if (!stat) continue;
        auto open = stat->find('('), close = stat->rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 > stat->size()) continue;
        int pid = std::stoi(id);
        name[pid] = stat->substr(open + 1, close - open - 1);
        parent[pid] = std::atoi(stat->c_str() + close + 4);
    }
    std::map<int, std::string> out;
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, ppid] : parent)
            if ((ppid == root || out.contains(ppid)) && !out.contains(pid)) {
                out[pid] = name[pid];
                grew = true;
            }
    }
    return out;
}

bool processAlive(int pid) {
    // A zombie has ended: only its parent's wait is missing.
    auto stat = readFileIfExists(fs::path("/proc") / std::to_string(pid) / "stat");
    if (!stat) return false;
    auto close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

class ToolKilled : public moduleTest {};

// The tool killed outright (SIGKILL, as the out-of-memory killer does) while module test runs: go test, the
// test binary and the test host it started end with it, also while a test would run for another minute.
TEST_F(ToolKilled, ModuleTestLeavesNoProcessBehind) {
    if (!fs::exists("/proc/self/stat")) GTEST_SKIP() << "no /proc to find the processes by";
    const fs::path work = tmp / "work";
    fs::create_directories(work);
    ASSERT_EQ(ostrel({"module", "new", "demo"}, work).code, 0);
    const fs::path dir = work / "demo";
    writeFileAtomic(dir / "slow_test.go",
                    "package main\n\nimport (\n\t\"os\"\n\t\"strconv\"\n\t\"testing\"\n\t\"time\"\n)\n\n"
                    "func TestSlow(t *testing.T) {\n"
                    "\tgame := NewGame(t)\n"
                    "\tif _, err := game.Click(); err != nil {\n\t\tt.Fatal(err)\n\t}\n"
                    "\tos.WriteFile(\"slow.pid\", []byte(strconv.Itoa(os.Getpid())), 0o644)\n"
                    "\ttime.Sleep(time.Minute)\n}\n");

    processSpec s = spec(ostrelBinary(), {"module", "test", "-count=1", "-run", "Slow"}, env, dir);
    // Not read: what the tool started could hold a pipe open after the tool has gone.
    s.out = s.err = outputSink::discard();
    std::atomic<int> tool{0};
    std::atomic<bool> ended{false};
    s.started = [&](int pid) { tool = pid; };
    processResult result;
    std::thread run([&] {
        result = runProcess(s);
        ended = true;
    });
    int slow = 0;
    for (int i = 0; i < 1200 && !slow && !ended; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (auto text = readFileIfExists(dir / "slow.pid"); text && !text->empty()) slow = std::stoi(*text);
    }
    std::map<int, std::string> below = tool ? descendants(tool) : std::map<int, std::string>{};
    if (tool) ::kill(tool, SIGKILL);
    run.join();
    ASSERT_GT(slow, 0) << "exit " << result.exitCode;
    ASSERT_TRUE(below.contains(slow)) << "the test binary runs below the tool";
    std::string names;
    for (const auto& [pid, name] : below) names += name + " ";
    // go test, the test binary, the host (the tool itself, started by the test binary).
    EXPECT_GE(below.size(), 3u) << names;
    EXPECT_TRUE(result.signaled);

    std::vector<std::string> left;
    for (int i = 0; i < 100; i++) {
        left.clear();
        for (const auto& [pid, name] : below)
            if (processAlive(pid)) left.push_back(fmt::format("{} ({})", name, pid));
        if (left.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(left, std::vector<std::string>{}) << "of " << names;
}

// ostrel update killed at every moment its executable or its second name changes: the path always holds a
// whole executable, the old or the new one, and the rerun (of whichever is there) finishes the update.
TEST_F(FaultInjection, UpdateKilledAtAnyMomentLeavesAWholeExecutable) {
    releaseServer server;
#if defined(__aarch64__)
    const std::string file = "ostrel-1.10.0-linux-arm64";
#else
    const std::string file = "ostrel-1.10.0-linux-amd64";
#endif
    const std::string script = "#!/bin/sh\necho replaced \"$@\"\n";
    server.file("SHA256SUMS", sha256Hex(script) + "  " + file + "\n");
    server.file(file, script);
    auto updateEnv = cleanEnvironment(tmp / "home");
    updateEnv["OSTREL_TEST_RELEASE_SOURCE"] = server.source();
    const fs::path bin = tmp / "bin" / "ostrel";
    fs::create_directories(bin.parent_path());
    auto install = [&] {
        for (const auto& e : listDirectory(bin.parent_path())) fs::remove(e.path());
        fs::copy_file(OSTREL_RELEASE_BINARY, bin);
    };
    install();
    const std::string old = sha256Hex(readFile(bin));
    ASSERT_EQ(runProcess(spec(bin.string(), {"update"}, updateEnv, tmp.path())).exitCode, 0);
    install();
    auto all = writingMoments(bin.string(), {"update"}, updateEnv, tmp.path(), tmp / "trace.log");
    std::vector<moment> moments;
    for (const auto& m : all)
        if (m.call.starts_with("rename") || m.call.starts_with("link") || m.call.starts_with("unlink") ||
            m.call == "fsync")
            moments.push_back(m);  // every step that names, removes or syncs a file
    for (const auto& m : spread(all, 2)) moments.push_back(m);
    for (const auto& m : moments) {
        SCOPED_TRACE(describe(m));
        install();
        runKilled(bin.string(), {"update"}, updateEnv, tmp.path(), m);
        ASSERT_TRUE(fs::is_regular_file(bin));
        std::string now = sha256Hex(readFile(bin));
        ASSERT_TRUE(now == old || now == sha256Hex(script));
        if (now == old) {
            processResult r = runProcess(spec(bin.string(), {"update"}, updateEnv, tmp.path()));
            ASSERT_EQ(r.exitCode, 0) << r.err;
        }
        EXPECT_EQ(readFile(bin), script);
        EXPECT_EQ(sha256Hex(readFile(bin.string() + ".old")), old);
    }
}

// module require of a dependency directory: requires/<m>.json, the generated package and the glue are each
// the old or the new content after a kill, and the rerun leaves what an uninterrupted run leaves.
TEST_F(FaultInjection, ModuleRequireKilledAtAnyMomentLeavesOldOrNewFiles) {
    const fs::path work = tmp / "work";
    fs::create_directories(work);
    ASSERT_EQ(runOstrel({"module", "new", "demo"}, env, work).code, 0);
    ASSERT_EQ(runOstrel({"module", "new", "shop"}, env, work).code, 0);
    const fs::path dir = work / "demo";
    const auto before = tree(dir);
    auto restore = [&] { writeTree(dir, before); };
    const std::vector<std::string> args = {"module", "require", "../shop"};
    ASSERT_EQ(runOstrel(args, env, dir).code, 0);
    const auto after = tree(dir);
    ASSERT_TRUE(after.contains("requires/shop.json"));
    ASSERT_FALSE(before.contains("requires/shop.json"));
    restore();
    auto all = writingMoments(ostrelBinary(), args, env, dir, tmp / "trace.log");

    for (const auto& m : spread(all, 3)) {
        SCOPED_TRACE(describe(m));
        restore();
        runKilled(ostrelBinary(), args, env, dir, m);
        for (const auto& [name, text] : tree(dir)) {
            if (name.find(".ostrel-tmp-") != std::string::npos) continue;
            bool oldOrNew = (before.contains(name) && text == before.at(name)) || (after.contains(name) && text == after.at(name));
            EXPECT_TRUE(oldOrNew) << name;
        }
        auto r = runOstrel(args, env, dir);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(tree(dir), after);
        EXPECT_FALSE(hasTemporaries(dir));
    }
}

class ServiceFaultInjection : public ::testing::Test {
protected:
    tempDir tmp;
    serviceProcess service;
    std::map<std::string, std::string> env = cleanEnvironment(tmp / "home");
    fs::path game = tmp / "game";

    void SetUp() override {
        if (auto why = cannotTrace(tmp.path()); !why.empty()) GTEST_SKIP() << why;
        fs::create_directories(game);
    }
    std::vector<std::string> withAddress(std::vector<std::string> args) {
        args.insert(args.begin(), {"--address", service.address()});
        return args;
    }
    runOutput run(const std::vector<std::string>& args) { return runOstrel(withAddress(args), env, game); }
};

// agent init over an AGENTS.md of the user's: after a kill each file is the old or the new one, and the
// rerun writes both whole.
TEST_F(ServiceFaultInjection, AgentInitKilledAtAnyMomentLeavesOldOrNewFiles) {
    const std::string own = "# My game\n\nOur own notes.\n";
    auto setup = [&] {
        fs::remove_all(game);
        fs::create_directories(game);
        writeFileAtomic(game / "AGENTS.md", own);
    };
    setup();
    ASSERT_EQ(run({"agent", "init"}).code, 0);
    const auto after = tree(game);
    setup();
    auto all = writingMoments(ostrelBinary(), withAddress({"agent", "init"}), env, game, tmp / "trace.log");
    for (const auto& m : spread(all, 3)) {
        SCOPED_TRACE(describe(m));
        setup();
        runKilled(ostrelBinary(), withAddress({"agent", "init"}), env, game, m);
        for (const auto& [name, text] : tree(game)) {
            if (name.find(".ostrel-tmp-") != std::string::npos) continue;
            EXPECT_TRUE((name == "AGENTS.md" && text == own) || (after.contains(name) && after.at(name) == text)) << name;
        }
        ASSERT_EQ(run({"agent", "init"}).code, 0);
        EXPECT_EQ(tree(game), after);
        EXPECT_FALSE(hasTemporaries(game));
    }
}

// login and logout: the credentials file is always whole (absent, the old or the new one), its temporary
// (which holds a token) does not outlive the next run, and the rerun succeeds.
TEST_F(ServiceFaultInjection, SignInAndOutKilledAtAnyMomentLeaveWholeCredentials) {
    const fs::path config = tmp / "home";
    auto credentials = [&]() -> std::optional<std::string> {
        if (!fs::exists(config)) return std::nullopt;
        for (auto it = fs::recursive_directory_iterator(config); it != fs::recursive_directory_iterator(); ++it)
            if (it->path().filename() == "credentials.json") return readFile(it->path());
        return std::nullopt;
    };
    for (const char* command : {"login", "logout"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> args = {command};
        if (args[0] == "login") args.push_back("--no-browser");
        // Signed out before login (no credentials file), signed in before logout.
        auto setup = [&] {
            if (args[0] == "login") {
                if (credentials()) fs::remove_all(config / ".config" / "ostrel");
            } else {
                ASSERT_EQ(run({"login", "--no-browser"}).code, 0);
            }
        };
        setup();
        ASSERT_EQ(run(args).code, 0);
        setup();
        auto all = writingMoments(ostrelBinary(), withAddress(args), env, game, tmp / "trace.log");
        for (const auto& m : spread(all, 1)) {
            SCOPED_TRACE(describe(m));
            setup();
            runKilled(ostrelBinary(), withAddress(args), env, game, m);
            if (auto now = credentials()) {
                EXPECT_NO_THROW(json::parse(*now)) << *now;
            }
            ASSERT_EQ(run(args).code, 0);
            auto now = credentials();
            ASSERT_TRUE(now);
            EXPECT_EQ(now->find("token") != std::string::npos, args[0] == "login") << *now;
            EXPECT_FALSE(hasTemporaries(config));
        }
    }
}

// client generate and server generate of every language over the output of an older release, killed at a
// spread of moments: a single-file output is the old or the new file; the Go server's directory holds the
// old root over packages of either release (it builds: the root uses nothing but each package's Client and
// New) or the new root over the new packages. The rerun writes the new output whole.
TEST_F(ServiceFaultInjection, GenerateKilledAtAnyMomentLeavesTheOldOrTheNewOutput) {
    env["OSTREL_TOKEN"] = "test-token";
    writeFileAtomic(game / "go.mod", "module example.com/game\n\ngo 1.27.0\n");
    auto module = [](const std::string& slug, const std::string& version, const std::string& function) {
        return nlohmann::json::parse(R"({"slug": ")" + slug + R"(", "version": ")" + version + R"(", "manifest": {
            "types": {"Item": {"type": "object", "properties": {"id": {"type": "string"}}, "required": ["id"]}},
            "functions": {")" + function + R"(": {"kind": "mutation", "server": true},
                          "items": {"kind": "query", "result": {"type": "array", "items": {"$ref": "#/types/Item"}}}}}})");
    };
    const std::vector<std::vector<std::string>> commands = {
        {"client", "generate", "--lang", "csharp", "--output", "Client/Game.cs"},
        {"client", "generate", "--lang", "ts", "--output", "client/game.ts"},
        {"server", "generate", "--lang", "ts", "--output", "server/game.ts"},
        {"server", "generate", "--lang", "csharp", "--output", "Server/Game.cs"},
        {"server", "generate", "--lang", "go", "--output", "internal/game"},
    };
    auto withProject = [](std::vector<std::string> args) {
        args.insert(args.end(), {"--project", "prj_demo"});
        return args;
    };
    service.addRelease("prj_demo", "staging", nlohmann::json::array({module("inventory", "1.0.0", "grant")}));
    for (const auto& c : commands) ASSERT_EQ(run(withProject(c)).code, 0) << c[3];
    const auto before = tree(game);
    // Release 2 changes the package of the old module and brings one that sorts before the root's file and
    // one after it.
    service.addRelease("prj_demo", "staging",
                       nlohmann::json::array({module("accounts", "1.0.0", "open"), module("inventory", "1.1.0", "take"),
                                              module("shop", "1.0.0", "buy")}));
    for (const auto& c : commands) {
        SCOPED_TRACE(c[0] + " " + c[3]);
        const std::vector<std::string> args = withProject(c);
        writeTree(game, before);
        ASSERT_EQ(run(args).code, 0);
        const auto after = tree(game);
        ASSERT_NE(after, before);
        writeTree(game, before);
        auto all = writingMoments(ostrelBinary(), withAddress(args), env, game, tmp / "trace.log");
        for (const auto& m : spread(all, 4)) {
            SCOPED_TRACE(describe(m));
            writeTree(game, before);
            runKilled(ostrelBinary(), withAddress(args), env, game, m);
            const auto now = tree(game);
            for (const auto& [name, text] : now) {
                if (name.find(".ostrel-tmp-") != std::string::npos) continue;
                EXPECT_TRUE((before.contains(name) && before.at(name) == text) || (after.contains(name) && after.at(name) == text))
                    << name;
            }
            // A new root stands only over the new packages.
            const std::string root = "internal/game/client.go";
            if (now.contains(root) && now.at(root) == after.at(root)) {
                for (const auto& [name, text] : after) {
                    if (name.starts_with("internal/game/")) {
                        EXPECT_EQ(now.contains(name) ? now.at(name) : "", text) << name;
                    }
                }
            }
            ASSERT_EQ(run(args).code, 0);
            EXPECT_EQ(tree(game), after);
            EXPECT_FALSE(hasTemporaries(game));
        }
    }
}

}  // namespace
}  // namespace ostrel::testing
