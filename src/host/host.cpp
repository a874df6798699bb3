#include "host/host.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <iostream>
#include <istream>
#include <new>
#include <ostream>
#include <vector>


#include "base/failure.h"
#include "base/os/process.h"
#include "host/request.h"
#include "host/state.h"

namespace ostrel::host {

namespace {

// The longest request line the host reads; a longer one is answered with a trap without being held.
constexpr std::size_t maxLine = std::size_t{64} << 20;
// How much of a line that does not decode its trap repeats.
constexpr std::size_t shownLine = 1024;
// Buffers that grew beyond this for one large line are given back afterwards.
constexpr std::size_t keptCapacity = std::size_t{1} << 20;

std::string cause() {
    int e = errno;
    return e != 0 ? std::string(std::strerror(e)) : std::string("the stream failed");
}

void release(std::string& s) {
    if (s.capacity() > keptCapacity) std::string().swap(s);
}

// Answers one line into `out`. Nothing a line holds ends the host: every failure becomes the trap of an
// otherwise empty answer, and what the request changed before it stays changed.
void answerLine(test& t, std::string_view line, bool tooLong, request& r, response& a, std::string& out,
                std::string_view version) {
    a.clear();
    try {
        if (tooLong) throw trap{fmt::format("request line longer than {} bytes", maxLine)};
        std::string problem;
        if (!decodeRequest(line, r, problem)) {
            std::string shown = quote(line.substr(0, shownLine));
            if (line.size() > shownLine) shown += "...";
            throw trap{fmt::format("request line {}: {}", shown, problem)};
        }
        t.answer(r, a);
    } catch (const trap& e) {
        a.clear();
        a.trap = e.message;
    } catch (const std::bad_alloc&) {
        a.clear();
        a.trap = "out of memory";
    } catch (const std::exception& e) {
        a.clear();
        a.trap = e.what();
    }
    if (a.abi != 0) a.version = version;
    appendResponse(out, a);
}

// Reads lines from whatever `fill` reads. `fill` hands over the answers written so far before it waits for
// more input, so every answer is out before the client can be waiting for it, while lines that are
// already here are answered without a write between them.
class lineReader {
public:
    explicit lineReader(std::function<std::size_t(char*, std::size_t)> fill)
        : fill_(std::move(fill)), buf_(std::size_t{1} << 16) {}

    // The next line without its newline, or false at the end of the input. A last line without a newline
    // counts; a line longer than maxLine is skipped and reported through tooLong.
    bool next(std::string_view& line, bool& tooLong) {
        pending_.clear();
        release(pending_);
        tooLong = false;
        bool any = false;
        for (;;) {
            if (begin_ == end_) {
                begin_ = 0;
                end_ = fill_(buf_.data(), buf_.size());
                if (end_ == 0) {
                    if (!any) return false;
                    line = pending_;
                    return true;
                }
            }
            any = true;
            const char* start = buf_.data() + begin_;
            std::size_t avail = end_ - begin_;
            const void* nl = std::memchr(start, '\n', avail);
            std::size_t len = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) : avail;
            if (nl && pending_.empty() && !tooLong) {
                line = std::string_view(start, len);
                begin_ += len + 1;
                return true;
            }
            if (!tooLong) {
                if (pending_.size() + len > maxLine) {
                    tooLong = true;
                    pending_.clear();
                    release(pending_);
                } else {
                    pending_.append(start, len);
                }
            }
            begin_ += len;
            if (nl) {
                begin_++;
                line = pending_;
                return true;
            }
        }
    }

private:
    std::function<std::size_t(char*, std::size_t)> fill_;
    std::vector<char> buf_;
    std::size_t begin_ = 0, end_ = 0;
    std::string pending_;
};

void serveLines(lineReader& lines, std::string& answers, const std::function<void()>& flush, std::string_view version) {
    test t;
    request r;
    response a;
    std::string_view line;
    bool tooLong = false;
    while (lines.next(line, tooLong)) {
        answerLine(t, line, tooLong, r, a, answers, version);
        release(r.body);
        release(a.body);
        if (answers.size() >= (std::size_t{1} << 16)) flush();
    }
    flush();
}

// Serving the process's own standard input and output through their file descriptors: one read and one
// write per request when the client waits for each answer, as the harness does.
void serveFiles(const os::file& in, const os::file& out, std::string_view version) {
    std::string answers;
    auto flush = [&] {
        std::size_t done = 0;
        while (done < answers.size()) {
            long long n = out.write(answers.data() + done, answers.size() - done);
            if (n <= 0) throw error("write: " + cause());
            done += static_cast<std::size_t>(n);
        }
        answers.clear();
        release(answers);
    };
    lineReader lines([&](char* buf, std::size_t size) -> std::size_t {
        flush();
        for (;;) {
            long long n = in.read(buf, size);
            if (n < 0) throw error("read: " + cause());
            return static_cast<std::size_t>(n);
        }
    });
    serveLines(lines, answers, flush, version);
}

}  // namespace

void serve(std::istream& in, std::ostream& out, std::string_view version) {
    std::streambuf* input = in.rdbuf();
    std::streambuf* output = out.rdbuf();
    if (!input || !output) throw error("the test host needs an input and an output");

    std::string answers;
    bool unsynced = false;
    auto flush = [&] {
        if (!answers.empty()) {
            errno = 0;
            std::streamsize n = output->sputn(answers.data(), static_cast<std::streamsize>(answers.size()));
            if (n != static_cast<std::streamsize>(answers.size())) throw error("write: " + cause());
            answers.clear();
            release(answers);
            unsynced = true;
        }
        if (unsynced) {
            errno = 0;
            if (output->pubsync() == -1) throw error("flush: " + cause());
            unsynced = false;
        }
    };
    lineReader lines([&](char* buf, std::size_t size) -> std::size_t {
        try {
            std::streamsize n = input->in_avail();
            if (n <= 0) {
                flush();
                if (input->sgetc() == std::char_traits<char>::eof()) return 0;
                n = std::max<std::streamsize>(input->in_avail(), 1);
            }
            std::streamsize got = input->sgetn(buf, std::min(n, static_cast<std::streamsize>(size)));
            return got > 0 ? static_cast<std::size_t>(got) : 0;
        } catch (const std::ios_base::failure& e) {
            throw error(std::string("read: ") + e.what());
        }
    });
    serveLines(lines, answers, flush, version);
}

void serveHost(std::istream& in, std::ostream& out, std::string_view version) {
    // The process's own standard streams are served through their file descriptors, which nothing has
    // read from or written to before.
    if (&in == &std::cin && &out == &std::cout) {
        std::cout.flush();
        serveFiles(os::standardInput(), os::standardOutput(), version);
        return;
    }
    serve(in, out, version);
}

}  // namespace ostrel::host
