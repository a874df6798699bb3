/*
 * Tests runProcess and lineProcess against real utilities found on PATH: capturing and forwarding
 * output, feeding input larger than a pipe buffer, passing arguments without a shell, start
 * failures and lookPath, stopping a whole process group, and the line-by-line protocol with its
 * end-of-output, dead-child and destructor cases. Each spec sets env, because the spec's env is
 * the child's whole environment and the program name is looked up on that PATH.
 */
#include "base/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <sstream>

#include "base/failure.h"

namespace ostrel {
namespace {

// The child gets no environment but this map, so PATH has to be passed for "sh", "printf" and
// "pwd" to be found; when the parent has no PATH, a common default list is used.
std::map<std::string, std::string> pathOnly() { return {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}}; }

TEST(Process, CapturesBothStreamsAndFeedsInput) {
    processSpec spec;
    spec.program = "sh";
    // cat echoes all 200000 bytes back before the stderr line and exit code 3, so the run can only
    // finish if input is fed while output is read.
    spec.args = {"-c", "cat; echo err >&2; exit 3"};
    spec.env = pathOnly();
    spec.input = std::string(200000, 'x');  // larger than a pipe buffer
    spec.out = outputSink::capture();
    spec.err = outputSink::capture();
    processResult r = runProcess(spec);
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.out.size(), 200000u);
    EXPECT_EQ(r.err, "err\n");
}

TEST(Process, ArgumentsReachTheProgramUnchanged) {
    processSpec spec;
    spec.program = "printf";
    // A shell would split, substitute or run these as commands; printf repeats its format for each
    // argument, so the exact output shows that each one arrived as one unchanged word, and the
    // empty last one gives the final "||".
    spec.args = {"%s|", "a b", "$(echo no)", "; rm -rf x", ""};
    spec.env = pathOnly();
    spec.out = outputSink::capture();
    EXPECT_EQ(runProcess(spec).out, "a b|$(echo no)|; rm -rf x||");
}

TEST(Process, ForwardsToStreamAndRunsInDirectory) {
    std::ostringstream sink;
    processSpec spec;
    spec.program = "pwd";
    spec.dir = "/";
    spec.env = pathOnly();
    spec.out = outputSink::forwardTo(sink);
    EXPECT_EQ(runProcess(spec).exitCode, 0);
    EXPECT_EQ(sink.str(), "/\n");
}

TEST(Process, MissingProgram) {
    processSpec spec;
    spec.program = "no-such-program-here";
    spec.env = pathOnly();
    try {
        runProcess(spec);
        FAIL();
    } catch (const error& e) {
        EXPECT_EQ(e.message(), "exec: \"no-such-program-here\": executable file not found in $PATH");
    }
    // A missing directory in the list is passed over and sh is found in a later one; an empty list
    // finds nothing.
    EXPECT_EQ(lookPath("sh", "/nonexistent:/bin:/usr/bin").empty(), false);
    EXPECT_EQ(lookPath("sh", ""), "");
}

// A child in a group of its own is stopped together with what it started, which otherwise would keep
// its output open and the run going.
TEST(Process, OwnGroupIsStoppedWithItsChildren) {
    processSpec spec;
    spec.program = "sh";
    // The background sleep keeps the output pipe open, so capture would last a minute unless the
    // whole group is killed; "not stopped" is printed only if the foreground sleep ends on its
    // own.
    spec.args = {"-c", "sleep 60 & sleep 60; echo not stopped"};
    spec.env = pathOnly();
    spec.out = outputSink::capture();
    spec.ownGroup = true;
    std::atomic<int> pid{0};
    spec.started = [&](int p) { pid = p; };
    auto started = std::chrono::steady_clock::now();
    // runProcess blocks this thread, so a second thread waits for started to set the pid, gives sh
    // 100 ms to start both sleeps, then kills the group.
    std::thread stopper([&] {
        while (pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        signalGroup(pid, os::signal::kill);
    });
    processResult r = runProcess(spec);
    stopper.join();
    EXPECT_TRUE(r.signaled);
    EXPECT_EQ(r.exitCode, 128 + SIGKILL);
    EXPECT_EQ(r.out, "");
    // Ended by the signal, not by the background sleep closing the output after a minute.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST(LineProcess, AnswersLineByLineAndKeepsStandardError) {
    processSpec spec;
    spec.program = "sh";
    // Each line read is answered on standard output and repeated on standard error; the loop ends,
    // exiting 4, once finish closes the input.
    spec.args = {"-c", "while read -r l; do echo \"got $l\"; echo \"seen $l\" >&2; done; exit 4"};
    spec.env = pathOnly();
    lineProcess child(spec);
    std::string big(300000, 'y');  // larger than a pipe buffer
    ASSERT_TRUE(child.writeLine("one"));
    EXPECT_EQ(child.readLine(), "got one");
    // The stderr copy of this line is also larger than a pipe buffer, so finish can return 4 only
    // if standard error is drained while it waits.
    ASSERT_TRUE(child.writeLine(big));
    EXPECT_EQ(child.readLine(), "got " + big);
    EXPECT_EQ(child.finish(), 4);
    EXPECT_EQ(child.errorOutput().substr(0, 9), "seen one\n");
    // After finish the output has ended, so readLine gives nullopt instead of blocking.
    EXPECT_EQ(child.readLine(), std::nullopt);
}

TEST(LineProcess, ChildThatDiesIsReportedNotFatal) {
    processSpec spec;
    spec.program = "sh";
    // The shell writes to standard error and then kills itself with SIGKILL, so no answer comes
    // and nothing reads its input.
    spec.args = {"-c", "echo broken >&2; kill -9 $$"};
    spec.env = pathOnly();
    lineProcess child(spec);
    EXPECT_EQ(child.readLine(), std::nullopt);
    child.writeLine("late");  // the reader is gone: no SIGPIPE
    EXPECT_EQ(child.finish(), 128 + 9);
    EXPECT_EQ(child.errorOutput(), "broken\n");
}

TEST(LineProcess, ChildIgnoringEndOfInputIsKilledOnDestruction) {
    processSpec spec;
    spec.program = "sh";
    // The loop ignores SIGPIPE and never reads, so closing its input does not end it; only the
    // destructor's kill after its grace period does.
    spec.args = {"-c", "trap '' PIPE; while :; do sleep 1; done"};
    spec.env = pathOnly();
    auto start = std::chrono::steady_clock::now();
    { lineProcess child(spec); }
    // Only the destructor ran in the scope above, so the elapsed time is its grace period plus the
    // kill.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace ostrel
