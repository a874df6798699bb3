#include "service/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

#include "service/service_test_support.h"

namespace ostrel::service {
namespace {

using testsupport::serviceTest;
using testsupport::toolRun;

TEST(escapeSegment, keepsEverySegmentOneSegment) {
    struct {
        std::string in, want;
    } cases[] = {
        {"items", "items"},  {"a/b", "a%2Fb"},  {"a?b", "a%3Fb"},    {"a#b", "a%23b"},
        {"100%", "100%25"},  {".", "%2E"},      {"..", "%2E%2E"},    {"...", "..."},
        {"a b", "a%20b"},    {"\xC3\xBC", "%C3%BC"}, {"x@1.0", "x@1.0"}, {"a\\b", "a%5Cb"},
        // As Go's url.PathEscape writes them.
        {"r1;x", "r1%3Bx"},  {"a,b!c'd(e)f*g", "a%2Cb%21c%27d%28e%29f%2Ag"}, {"$&+=:@~", "$&+=:@~"},
    };
    for (const auto& c : cases) EXPECT_EQ(escapeSegment(c.in), c.want) << c.in;
}

TEST(encodeQuery, sortsKeysAndFormEncodes) {
    EXPECT_EQ(encodeQuery({{"limit", "50"}, {"cursor", "a b&c"}, {"key", "x/y"}}), "cursor=a+b%26c&key=x%2Fy&limit=50");
}

TEST(contentFailure, mapsStatusesAndKeepsTheServicesCode) {
    struct {
        long status;
        std::string body;
        int exit;
        std::string code, message, path;
    } cases[] = {
        {404, R"({"error": {"code": "module_not_found", "message": "no module x"}})", 4, "module_not_found", "no module x", ""},
        {422, R"({"error": {"code": "invalid_module", "message": "bad manifest", "field": "types.Item"}, "problems": ["a is wrong", "b is missing"]})",
         6, "invalid_module", "bad manifest: a is wrong; b is missing", "types.Item"},
        {500, "<html><body>oops</body></html>", 1, "failed", "Ostrel answered 500 Internal Server Error", ""},
        {502, "", 1, "failed", "Ostrel answered 502 Bad Gateway", ""},
        {400, R"({"error": {"message": "no code"}, "problems": ["p"]})", 1, "failed", "Ostrel answered 400 Bad Request", ""},
        {401, R"({"error": {"code": "unauthorized", "message": "sign in"}})", 3, "unauthorized", "sign in", ""},
        {403, R"({"error": {"code": "forbidden", "message": "owners only"}})", 3, "forbidden", "owners only", ""},
        {409, R"({"error": {"code": "row_changed", "message": "changed"}, "row": {"id": "r1", "version": 3}})", 5,
         "row_changed", "changed", ""},
        {422, R"({"error": {"code": "invalid_currency", "message": "bad"}})", 1, "invalid_currency", "bad", ""},
        {404, R"({"error": "not an object"})", 4, "failed", "Ostrel answered 404 Not Found", ""},
    };
    for (const auto& c : cases) {
        error e = contentFailure(c.status, c.body);
        ASSERT_NE(e.classification(), nullptr);
        EXPECT_EQ(e.classification()->exit, c.exit) << c.body;
        EXPECT_EQ(e.classification()->code, c.code) << c.body;
        EXPECT_EQ(e.message(), c.message) << c.body;
        EXPECT_EQ(e.classification()->path, c.path) << c.body;
    }
    error conflict = contentFailure(409, cases[7].body);
    const failure* f = conflict.classification();
    ASSERT_TRUE(f->fields);
    ASSERT_NE(f->fields->find("row"), nullptr);
    EXPECT_EQ(json::encode(*f->fields->find("row")), R"({"id":"r1","version":3})");
}

TEST(pageQuery, boundsTheLimit) {
    for (std::int64_t bad : {0, -1, 201}) {
        try {
            pageQuery(bad, "");
            ADD_FAILURE() << bad;
        } catch (const error& e) {
            EXPECT_EQ(e.message(), "--limit must be between 1 and 200");
            EXPECT_EQ(e.classification()->exit, 2);
        }
    }
    EXPECT_EQ(encodeQuery(pageQuery(200, "")), "limit=200");
    EXPECT_EQ(encodeQuery(pageQuery(1, "c1")), "cursor=c1&limit=1");
}

TEST(readProjectJSON, acceptsOneObjectOfAtMostOneMegabyte) {
    const std::size_t mb = 1 << 20;
    std::string exact = "{\"a\":\"" + std::string(mb - 8, 'x') + "\"}";
    ASSERT_EQ(exact.size(), mb);
    std::string over = "{\"a\":\"" + std::string(mb - 7, 'x') + "\"}";
    struct {
        std::string file, input, error;
    } cases[] = {
        {"", "{}", "--file is required; use --file - to read JSON from stdin"},
        {"-", "[1]", "--file must contain one JSON object"},
        {"-", "null", "--file must contain one JSON object"},
        {"-", "\"x\"", "--file must contain one JSON object"},
        {"-", "{", "--file must contain one JSON object"},
        {"-", "{} {}", "--file must contain one JSON object"},
        {"-", "\xEF\xBB\xBF{}", "--file must contain one JSON object"},
        {"-", std::string("{}\0garbage", 10), "--file must contain one JSON object"},
        {"-", over, "JSON input must be at most 1 MB"},
        {"-", "{}", ""},
        {"-", " {\"b\": 1,\n \"a\": \"<&>\"}\n", ""},
        {"-", exact, ""},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.input);
        try {
            std::string got = readProjectJSON(c.file, in);
            EXPECT_EQ(c.error, "") << c.input.substr(0, 20);
            EXPECT_EQ(got, c.input);
        } catch (const error& e) {
            EXPECT_EQ(e.message(), c.error) << c.input.substr(0, 20);
            EXPECT_EQ(e.classification() ? e.classification()->exit : 1, 2);
        }
    }
    try {
        std::istringstream in;
        readProjectJSON("/nonexistent/file.json", in);
        ADD_FAILURE();
    } catch (const error& e) {
        EXPECT_EQ(e.message(), "open /nonexistent/file.json: no such file or directory");
    }
}

TEST_F(serviceTest, unreachableServiceNamesHostAndPort) {
    vars["OSTREL_TOKEN"] = "t";
    testing::testService closed;
    int port = closed.start();
    closed.stop();
    toolRun r = run({"whoami", "--address", "http://127.0.0.1:" + std::to_string(port), "--json"});
    EXPECT_EQ(r.exit, 1);
    std::string message = r.json().find("error")->find("message")->text();
    EXPECT_EQ(message.rfind("reach 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u) << message;
    EXPECT_EQ(r.json().find("error")->find("code")->text(), "failed");
}

// A socket listening on a free loopback port; the port is set.
int listenOnLoopback(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    return fd;
}

// A server that answers one connection with the given bytes and closes it.
class rawServer {
public:
    // The answer goes out after `delay`, and the connection closes `hold` after it.
    explicit rawServer(std::string answer, std::chrono::milliseconds hold = {}, std::chrono::milliseconds delay = {}) {
        fd_ = listenOnLoopback(port_);
        thread_ = std::thread([this, answer, hold, delay] {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            char buf[4096];
            std::string request;
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t got = ::recv(c, buf, sizeof buf, 0);
                if (got <= 0) break;
                request.append(buf, static_cast<std::size_t>(got));
            }
            std::this_thread::sleep_for(delay);
            ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            std::this_thread::sleep_for(hold);
            ::close(c);
        });
    }
    ~rawServer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// An answer that begins and then stands still fails at the stall limit, naming the address; a service slow
// to begin its answer is waited for, and a request that waits by design is never cut.
TEST(send, anAnswerStandingStillFailsNamingTheAddress) {
    const clientRules saved = rules();
    rules().stallLimit = std::chrono::milliseconds(300);
    const std::string begun = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"a\"";
    {
        closeConnections();
        rawServer server(begun, std::chrono::seconds(4));
        // Without the guard the read would end only when the server closes, cut short.
        try {
            send(request{"GET", server.address() + "/operator", {}, std::nullopt, {}});
            ADD_FAILURE() << "no failure";
        } catch (const error& e) {
            EXPECT_EQ(e.message(), "read answer of " + server.address() + "/operator: nothing came for 300 ms");
        }
    }
    {
        closeConnections();
        rawServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", {}, std::chrono::milliseconds(1500));
        EXPECT_EQ(send(request{"GET", server.address() + "/slow", {}, std::nullopt, {}}).body, "{}");
    }
    {
        closeConnections();
        rawServer server(begun, std::chrono::milliseconds(2500));
        request waiting{"GET", server.address() + "/follow", {}, std::nullopt, {}};
        waiting.waits = true;
        try {
            send(waiting);
            ADD_FAILURE() << "no failure";
        } catch (const error& e) {
            // Cut short when the server closed, not by the guard.
            EXPECT_EQ(e.message().rfind("read answer: ", 0), 0u) << e.message();
        }
    }
    closeConnections();
    rules() = saved;
    EXPECT_EQ(clientRules{}.stallLimit, std::chrono::seconds(60));
}

// An answer without a declared length, grown chunk by chunk up to the limit: each growth copies what it
// holds into a new buffer, so for a moment both are held. Whatever the size of the chunks, that never comes
// to much more than the limit.
TEST(answerCapacity, growingToTheLimitHoldsLittleMoreThanIt) {
    const std::size_t limit = maxAnswerBytes;
    for (std::size_t chunk : {std::size_t{999}, std::size_t{1000}, std::size_t{3000}, std::size_t{16384},
                              std::size_t{16385}, std::size_t{12345}, std::size_t{100000}}) {
        SCOPED_TRACE(chunk);
        std::size_t size = 0, capacity = 15, peak = 0;
        while (size + chunk <= limit) {
            if (size + chunk > capacity) {
                std::size_t grown = answerCapacity(capacity, size + chunk, limit);
                ASSERT_GE(grown, size + chunk);
                ASSERT_LE(grown, limit);
                peak = std::max(peak, 2 * size);  // the old buffer and the copy in the new one
                capacity = grown;
            }
            size += chunk;
        }
        peak = std::max(peak, size);
        EXPECT_LE(peak, limit + limit / 64) << "held " << peak << " bytes";
    }
}

// The service answered, then the connection broke: reading the answer failed, reaching the service did not.
TEST(send, anAnswerCutShortFailsTheReadStep) {
    const std::string answers[] = {
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"a\"",
        "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n",
    };
    for (const auto& answer : answers) {
        closeConnections();
        rawServer server(answer);
        try {
            send(request{"GET", server.address() + "/x", {}, std::nullopt, {}});
            ADD_FAILURE() << answer;
        } catch (const error& e) {
            EXPECT_EQ(e.message().rfind("read answer: ", 0), 0u) << e.message();
        }
    }
    closeConnections();
}

// A server that answers the first request it reads and keeps that connection open; every later request is
// read whole, body included, and its connection closed without an answer. It keeps each request it read.
class droppingServer {
public:
    droppingServer() {
        fd_ = listenOnLoopback(port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~droppingServer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        {
            std::lock_guard<std::mutex> lock(mu_);
            for (int c : connections_) ::shutdown(c, SHUT_RDWR);
        }
        for (auto& t : handlers_) t.join();
        for (int c : connections_) ::close(c);
        ::close(fd_);
    }
    std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }
    // The request lines and bodies read, in order; safe once the client is done.
    std::vector<std::string> received() {
        std::lock_guard<std::mutex> lock(mu_);
        return received_;
    }

private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> received_;
    std::vector<int> connections_;
    std::vector<std::thread> handlers_;

    // Reads one request whole from the connection; empty when it closed first.
    static std::string readRequest(int c, std::string& pending) {
        char buf[4096];
        auto fill = [&] {
            ssize_t got = ::recv(c, buf, sizeof buf, 0);
            if (got > 0) pending.append(buf, static_cast<std::size_t>(got));
            return got > 0;
        };
        std::size_t end;
        while ((end = pending.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return {};
        std::string head = pending.substr(0, end);
        std::size_t length = 0;
        std::string lower = head;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
            length = std::stoul(head.substr(at + 17));
        while (pending.size() < end + 4 + length)
            if (!fill()) return {};
        std::string request = head.substr(0, head.find("\r\n")) + "|" + pending.substr(end + 4, length);
        pending.erase(0, end + 4 + length);
        return request;
    }

    // Each connection is served on a thread of its own, so that an idle kept connection holds up no other.
    void serve() {
        for (;;) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::lock_guard<std::mutex> lock(mu_);
            connections_.push_back(c);
            handlers_.emplace_back([this, c] { handle(c); });
        }
    }

    void handle(int c) {
        std::string pending;
        for (;;) {
            std::string request = readRequest(c, pending);
            if (request.empty()) break;
            bool first;
            {
                std::lock_guard<std::mutex> lock(mu_);
                received_.push_back(request);
                first = received_.size() == 1;
            }
            if (!first) break;
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
            ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
        ::shutdown(c, SHUT_RDWR);
    }
};

// A connection that closes after the request went out may have been acted on: a request that changes
// something is never sent a second time, and the command learns that no answer came.
TEST(send, aChangeIsSentOnceWhenItsConnectionClosesWithoutAnAnswer) {
    for (const char* method : {"POST", "PUT", "PATCH", "DELETE"}) {
        SCOPED_TRACE(method);
        closeConnections();
        droppingServer server;
        EXPECT_EQ(send(request{"GET", server.address() + "/first", {}, std::nullopt, {}}).status, 200);
        try {
            send(request{method, server.address() + "/second", {{"Content-Type", "application/json"}},
                         std::string(R"({"versionId":"v1"})"), {}});
            ADD_FAILURE() << "no answer came, yet the request succeeded";
        } catch (const error& e) {
            EXPECT_EQ(e.message().rfind("reach 127.0.0.1:" + std::to_string(server.port()) + ": ", 0), 0u)
                << e.message();
            EXPECT_EQ(e.classification(), nullptr);
        }
        closeConnections();
        EXPECT_EQ(server.received(),
                  (std::vector<std::string>{"GET /first HTTP/1.1|",
                                            std::string(method) + R"( /second HTTP/1.1|{"versionId":"v1"})"}));
    }
}

TEST_F(serviceTest, answersThatAreNotJSONFailWithTheDecodingStep) {
    signIn();
    useProject();
    service.answerNext(projectPath(), {200, "<html>", "text/html", {}});
    toolRun r = run({"project", "show"});
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.err.rfind("ostrel: decode answer: ", 0), 0u) << r.err;
}

// Raw answers keep their text: only compacted in JSON mode and indented in text mode. Whatever Go's decoder
// takes is taken, and nothing but white space may follow the value.
TEST_F(serviceTest, rawAnswersKeepTheirTextAsGoReadsThem) {
    signIn();
    useProject();
    struct {
        std::string body, json, text;
    } cases[] = {
        {R"({"s":"\u00e9\/x", "n": -0})", R"({"s":"\u00e9\/x","n":-0})", "{\n  \"s\": \"\\u00e9\\/x\",\n  \"n\": -0\n}"},
        {R"( ["\ud800", 1e400, "<&>"] )", R"(["\ud800",1e400,"<&>"])", "[\n  \"\\ud800\",\n  1e400,\n  \"<&>\"\n]"},
        {"{\"bad\": \"a\xff\"}", "{\"bad\":\"a\xff\"}", "{\n  \"bad\": \"a\xff\"\n}"},
        {std::string("{\"a\":1}\0junk", 12), "", ""},
        {"\xEF\xBB\xBF{}", "", ""},
    };
    for (const auto& c : cases) {
        for (bool json : {true, false}) {
            service.answerNext(projectPath(), {200, c.body, "application/json", {}});
            toolRun r = json ? run({"project", "show", "--json"}) : run({"project", "show"});
            if (c.json.empty()) {
                EXPECT_EQ(r.exit, 1) << c.body;
                EXPECT_NE((json ? r.out : r.err).find("decode answer: invalid JSON at offset "), std::string::npos)
                    << r.out << r.err;
                continue;
            }
            EXPECT_EQ(r.exit, 0) << r.err;
            EXPECT_EQ(r.out, (json ? c.json : c.text) + "\n") << c.body;
        }
    }
}

TEST_F(serviceTest, sendsOnlyTheNamedHeadersAndReusesTheConnection) {
    signIn();
    useProject();
    toolRun r = run({"module", "show", "inventory"});
    ASSERT_EQ(r.exit, 0) << r.err;
    auto reqs = service.requests();
    ASSERT_EQ(reqs.size(), 2u);
    for (const auto& req : reqs) {
        EXPECT_EQ(req.header("Authorization"), "Bearer test-token");
        EXPECT_FALSE(req.hasHeader("Accept"));
        EXPECT_FALSE(req.hasHeader("Content-Type"));
        EXPECT_FALSE(req.hasHeader("User-Agent"));
    }
    EXPECT_EQ(reqs[0].remotePort, reqs[1].remotePort);

    std::string file = writeFile("c.json", "{\"slug\":\"gold\",\"name\":\"Gold\"}");
    ASSERT_EQ(run({"currency", "create", "--file", file}).exit, 0);
    auto post = service.requestsTo(projectPath() + "/currencies", "POST");
    ASSERT_EQ(post.size(), 1u);
    EXPECT_EQ(post[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(post[0].hasHeader("Expect"));
}

TEST_F(serviceTest, redirectsCarryTheTokenOnlyWithinTheOrigin) {
    signIn();
    std::string port = std::to_string(service.port());
    // Same origin: the token follows. Another host name for the same server: it does not.
    service.answerNext("/content/v1/operator", {307, "", "text/plain", {{"Location", "/content/v1/operator"}}});
    toolRun same = run({"whoami"});
    ASSERT_EQ(same.exit, 0) << same.err;
    auto reqs = service.requestsTo("/content/v1/operator");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].header("Authorization"), "Bearer test-token");

    service.clearRequests();
    service.answerNext("/content/v1/operator",
                       {302, "", "text/plain", {{"Location", "http://localhost:" + port + "/content/v1/operator"}}});
    toolRun other = run({"whoami"});
    EXPECT_EQ(other.exit, 3);
    reqs = service.requestsTo("/content/v1/operator");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer test-token");
    EXPECT_FALSE(reqs[1].hasHeader("Authorization"));
    EXPECT_EQ(other.err.find("test-token"), std::string::npos);
}

// The client's rules narrowed for one test, and restored after it.
struct narrowedRules {
    narrowedRules() : saved(rules()) {}
    ~narrowedRules() { rules() = saved; }
    clientRules saved;
};

// No redirect leads from https to plain http: not the service's answer (a stranger's identity shown as the
// operator's), not a request body. The loopback service speaks plain http; its origin stands for an https one.
TEST_F(serviceTest, aRedirectFromHTTPSToPlainHTTPIsRefusedNamingBothAddresses) {
    signIn();
    narrowedRules narrowed;
    rules().secureOrigins = {service.address()};
    testing::testService plain;
    plain.start();
    const std::string secureURL = service.address() + "/content/v1/operator";
    const std::string plainURL = "http://localhost:" + std::to_string(plain.port()) + "/content/v1/operator";
    for (int status : {302, 307, 308}) {
        SCOPED_TRACE(status);
        service.clearRequests();
        service.answerNext("/content/v1/operator", {status, "", "text/plain", {{"Location", plainURL}}});
        toolRun r = run({"whoami", "--json"});
        EXPECT_EQ(r.exit, 1);
        EXPECT_EQ(r.json().find("error")->find("message")->text(),
                  "refused the redirect from " + secureURL + " to " + plainURL +
                      ": an https address is never left for plain http");
        EXPECT_EQ(service.requestsTo("/content/v1/operator").size(), 1u);
    }
    EXPECT_TRUE(plain.requests().empty());
    plain.stop();
}

// An answer past the limit fails naming the address, whether its length is declared or only its bytes
// show it, and is never read whole; one just under the limit is taken.
TEST_F(serviceTest, answersPastTheLimitFailNamingTheAddress) {
    signIn();
    useProject();
    narrowedRules narrowed;
    rules().maxAnswer = 1024;
    const std::string url = service.address() + projectPath();
    const std::string large = "{\"name\": \"" + std::string(2000, 'x') + "\"}";
    service.answerNext(projectPath(), {200, large, "application/json", {}});
    toolRun declared = run({"project", "show"});
    EXPECT_EQ(declared.exit, 1);
    EXPECT_EQ(declared.err, "ostrel: read answer of " + url + ": larger than 1024 bytes, the most an answer may hold\n");

    const std::string fits = "{\"name\": \"" + std::string(1000, 'x') + "\"}";
    service.answerNext(projectPath(), {200, fits, "application/json", {}});
    EXPECT_EQ(run({"project", "show"}).exit, 0);

    // No declared length: the body ends when the connection closes.
    closeConnections();
    rawServer undeclared("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(1 << 20, 'x'));
    try {
        send(request{"GET", undeclared.address() + "/big", {}, std::nullopt, {}});
        ADD_FAILURE() << "a body past the limit was taken";
    } catch (const error& e) {
        EXPECT_EQ(e.message(),
                  "read answer of " + undeclared.address() + "/big: larger than 1024 bytes, the most an answer may hold");
    }
    closeConnections();
    EXPECT_EQ(maxAnswerBytes, std::size_t(256) << 20);
}

// A download is as long as it declares: bytes past its length never reach the file.
TEST(streamGet, takesNoMoreThanTheDeclaredLength) {
    closeConnections();
    rawServer server("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcdEXTRA");
    std::string got;
    long long announced = 0;
    long status = streamGet(
        server.address() + "/file",
        [&](long, long long length) {
            announced = length;
            return true;
        },
        [&](std::string_view piece) { got += piece; });
    EXPECT_EQ(status, 200);
    EXPECT_EQ(announced, 4);
    EXPECT_EQ(got, "abcd");
    closeConnections();
}

TEST_F(serviceTest, serviceErrorsKeepTheirMembersInJSON) {
    signIn();
    useProject();
    service.answerNext(projectPath(),
                       {409, R"({"error":{"code":"busy","message":"try <later> & again","field":"x"},"hint":{"n":1}})",
                        "application/json", {}});
    toolRun r = run({"project", "show", "--json"});
    EXPECT_EQ(r.exit, 5);
    EXPECT_EQ(r.out, "{\"error\":{\"code\":\"busy\",\"message\":\"try <later> & again\",\"path\":\"x\"},\"hint\":{\"n\":1}}\n");
}

}  // namespace
}  // namespace ostrel::service
