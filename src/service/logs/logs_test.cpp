/*
 * Tests the time helpers, call formatting and raw array scanning directly, then runs the logs
 * command against the test service fixture. localZone pins the process time zone for one test
 * body, so formatted times do not depend on the machine. The fixture tests sign in, pick a
 * project, add calls, and use onSleep and answerNext to change the service's answers between
 * follow pages. They then check the output, the exit codes and the requests the service saw,
 * including the token each request carried.
 */
#include "service/logs/logs.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "service/logs/times.h"
#include "service/service_test_support.h"

namespace ostrel::service {
namespace {

using testsupport::serviceTest;
using testsupport::toolRun;

// Runs the body with the process's local zone set to tz.
struct localZone {
    // The old TZ is saved before the override so the destructor can restore it, or remove it if it
    // was unset. tzset makes the C library read TZ again.
    explicit localZone(const char* tz) {
        const char* old = std::getenv("TZ");
        saved = old ? std::optional<std::string>(old) : std::nullopt;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~localZone() {
        if (saved)
            setenv("TZ", saved->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    std::optional<std::string> saved;
};

// Results are in nanoseconds. A bare number other than 0, a day unit, a lone unit and an hour
// count beyond the int64 range are all rejected.
TEST(parseDuration, readsGoDurationTexts) {
    const std::int64_t s = 1000000000;
    struct {
        std::string in;
        std::optional<std::int64_t> want;
    } cases[] = {
        {"1h", 3600 * s}, {"90m", 5400 * s},       {"1h30m", 5400 * s}, {"250ms", 250000000},
        {"1.5s", 1500000000}, {"2us", 2000},       {"2\u00b5s", 2000},  {"0", 0},
        {"-1m", -60 * s}, {"", std::nullopt},      {"1", std::nullopt}, {"yesterday", std::nullopt},
        {"1d", std::nullopt}, {"h", std::nullopt}, {".s", std::nullopt}, {"9999999999999h", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseDuration(c.in), c.want) << c.in;
}

// A zero offset is written as Z and trailing zeros of the fraction are dropped. Other offsets are
// kept as given.
TEST(rfc3339, keepsTheOffsetAndTrimsFractions) {
    struct {
        std::string in, out;
    } cases[] = {
        {"2026-10-27T14:00:00Z", "2026-10-27T14:00:00Z"},
        {"2026-10-27T14:00:00.500+02:00", "2026-10-27T14:00:00.5+02:00"},
        {"2026-10-27T14:00:00.123456789-07:30", "2026-10-27T14:00:00.123456789-07:30"},
        {"2026-10-27T14:00:00+00:00", "2026-10-27T14:00:00Z"},
        {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
    };
    for (const auto& c : cases) {
        auto t = parseRFC3339(c.in);
        ASSERT_TRUE(t) << c.in;
        EXPECT_EQ(formatRFC3339(*t), c.out);
    }
    // These are rejected: a space in place of T, month 13, February 29 in a non-leap year, a
    // missing zone, an empty fraction and free text.
    for (const char* bad : {"2026-10-27 14:00:00Z", "2026-13-01T00:00:00Z", "2025-02-29T00:00:00Z", "2026-10-27T14:00:00",
                            "2026-10-27T14:00:00.Z", "yesterday"})
        EXPECT_FALSE(parseRFC3339(bad)) << bad;
}

TEST(formatCall, showsOneLinePerCallAndItsLogLines) {
    localZone utc("UTC");
    // The cases cover the ellipsis for a long player id, an 8-character id shown as project, a
    // +02:00 time shown two hours back in UTC, the release and code suffixes, and level padding
    // that stops at five characters.
    struct {
        loggedCall call;
        std::string want;
    } cases[] = {
        {{"2026-10-27T14:05:09Z", "client", "inventory", "buy", "player_12345", "ok", "", 12, 0, {}},
         "14:05:09 client inventory.buy play\u20262345 ok 12ms\n"},
        {{"2026-10-27T14:05:09.5+02:00", "server", "m", "f", "12345678", "over_time_limit", "", 900, 7, {}},
         "12:05:09 server m.f project over the time limit 900ms r7\n"},
        {{"2026-10-27T14:05:09Z", "timer", "m", "f", "", "module_error", "out_of_stock", 3, 0,
          {{"info", "hello"}, {"error", "bad"}, {"debug2", "x"}}},
         "14:05:09 timer m.f project module error:out_of_stock 3ms\n    info  hello\n    error bad\n    debug2 x\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatCall(c.call), c.want);
}

TEST(rawArrayMember, returnsEachElementAsReceived) {
    // The body has spaces around a colon, a ']' inside a nested string and an escaped ampersand.
    // All of these must come back unchanged, and 1.0 must not be rewritten.
    std::string body = "{\"latest\":\"3\", \"calls\" : [ {\"a\": \"<\\u0026>\" , \"b\":[1,{\"c\":\"]\"}]},\n{\"x\":1.0} ] }";
    auto items = rawArrayMember(body, "calls");
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0], "{\"a\": \"<\\u0026>\" , \"b\":[1,{\"c\":\"]\"}]}");
    EXPECT_EQ(items[1], "{\"x\":1.0}");
    // A null member yields no elements.
    EXPECT_TRUE(rawArrayMember("{\"calls\":null}", "calls").empty());
}

// Builds a call n seconds past the hour with function fn. n must be a single digit to keep the
// time valid.
std::string callJSON(int n, const std::string& outcome = "ok") {
    return "{\"at\":\"2026-10-27T14:00:0" + std::to_string(n) + "Z\",\"source\":\"client\",\"module\":\"inventory\",\"function\":\"f" +
           std::to_string(n) + "\",\"outcome\":\"" + outcome + "\",\"ms\":" + std::to_string(n) + ",\"log\":[]}";
}

TEST_F(serviceTest, logsPrintsOldestFirstAndFollowsUntilAFailure) {
    localZone utc("UTC");
    signIn();
    useProject();
    for (int n = 1; n <= 3; n++) service.addCall("prj_demo", "staging", callJSON(n));
    now = std::chrono::system_clock::now();  // the service's admin tokens expire in real time
    int sleepsSeen = 0;
    onSleep = [&] {
        // New calls arrive while the command waits; the third wait meets a failing call log.
        if (++sleepsSeen == 1) {
            service.addCall("prj_demo", "staging", callJSON(4));
            service.addCall("prj_demo", "staging", callJSON(5));
        }
        if (sleepsSeen == 3)
            service.answerNext("/admin/v1/calls", {403, R"({"error":{"code":"forbidden","message":"no access"}})", "application/json", {}});
    };
    toolRun r = run({"logs", "--follow", "--errors", "--module", "inventory", "--player", "p1", "--function", "f"});
    // The 403 answer ends the endless follow loop with exit 3 and the service's message.
    EXPECT_EQ(r.exit, 3);
    EXPECT_EQ(r.err, "ostrel: no access\n");
    auto calls = service.requestsTo("/admin/v1/calls");
    // There is the initial page and three follow pages, the last of which is answered with 403.
    // after moves from 3 to 5 once calls 4 and 5 have been seen.
    ASSERT_EQ(calls.size(), 4u);
    // The target lists the parameters in name order, with failed=true standing for --errors.
    EXPECT_EQ(calls[0].target, "/admin/v1/calls?failed=true&function=f&limit=100&module=inventory&player=p1");
    EXPECT_EQ(calls[1].param("after"), "3");
    EXPECT_EQ(calls[2].param("after"), "5");
    // One admin token for the whole command, sent only to the call log; the personal token never goes there.
    EXPECT_EQ(service.requestsTo("/content/v1/projects/prj_demo/environments/staging/admin-token", "POST").size(), 1u);
    for (const auto& c : calls) EXPECT_EQ(c.header("Authorization").rfind("Bearer adm_", 0), 0u);
    // There are three one-second sleeps, one before each follow page.
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(3, std::chrono::seconds(1)));
}

TEST_F(serviceTest, logsRefusesAnAdminTokenWithAControlCharacter) {
    signIn();
    useProject();
    // The token is refused while it is decoded, so no calls request is ever made.
    service.answerNext("/content/v1/projects/prj_demo/environments/staging/admin-token",
                       {200, R"({"token": "adm\nX-Injected: 1", "expiresAt": "2099-01-01T00:00:00Z"})", "application/json", {}});
    toolRun r = run({"logs"});
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.err, "ostrel: decode admin token: the token holds a control character, which no token has; it is not used\n");
    EXPECT_TRUE(service.requestsTo("/admin/v1/calls").empty());
}

// Checks three things: oldest-first text output, raw JSON lines kept byte for byte in reversed
// order, and a decode error for a bad time.
TEST_F(serviceTest, logsOrderAndJSONLines) {
    localZone utc("UTC");
    signIn();
    useProject();
    for (int n = 1; n <= 3; n++) service.addCall("prj_demo", "staging", callJSON(n));
    toolRun r = run({"logs"});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out,
              "14:00:01 client inventory.f1 project ok 1ms\n"
              "14:00:02 client inventory.f2 project ok 2ms\n"
              "14:00:03 client inventory.f3 project ok 3ms\n");

    std::string raw = "{\"calls\": [ {\"at\": \"2026-10-27T14:00:02Z\", \"note\": \"<\\u0026>\"},\n {\"at\":\"2026-10-27T14:00:01Z\"} ], \"latest\": \"9\"}";
    service.answerNext("/admin/v1/calls", {200, raw, "application/json", {}});
    r = run({"logs", "--json"});
    ASSERT_EQ(r.exit, 0) << r.err;
    // JSON mode keeps each element's spacing and escapes and only flips the order of the elements.
    EXPECT_EQ(r.out, "{\"at\":\"2026-10-27T14:00:01Z\"}\n{\"at\": \"2026-10-27T14:00:02Z\", \"note\": \"<\\u0026>\"}\n");

    // Only text mode decodes calls, so an unparsable at fails here with exit 1.
    service.answerNext("/admin/v1/calls", {200, R"({"calls":[{"at":"not a time"}],"latest":"1"})", "application/json", {}});
    r = run({"logs"});
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.err.rfind("ostrel: decode call: ", 0), 0u) << r.err;
}

TEST_F(serviceTest, logsSinceAndGameAddress) {
    localZone zone("XYZ-2");  // two hours east of UTC, no daylight saving
    signIn();
    useProject();
    now = clock_time(std::chrono::seconds(1793109600));  // 2026-10-27T14:00:00Z
    struct {
        std::string since, sent;
    } cases[] = {
        {"90m", "2026-10-27T14:30:00+02:00"},
        {"2026-10-27T14:00:00+02:00", "2026-10-27T14:00:00+02:00"},
        {"1.5s", "2026-10-27T15:59:58.5+02:00"},
    };
    // Each case checks the since parameter, written in the local +02:00 offset. 90m and 1.5s count
    // back from the fixed now, and a given time is sent as written.
    for (const auto& c : cases) {
        service.clearRequests();
        ASSERT_EQ(run({"logs", "--since", c.since}).exit, 0);
        EXPECT_EQ(service.requestsTo("/admin/v1/calls").at(0).param("since"), c.sent) << c.since;
    }
    service.clearRequests();
    toolRun r = run({"logs", "--since", "yesterday"});
    // An unreadable --since is a usage error with exit 2, and no request is sent at all.
    EXPECT_EQ(r.exit, 2);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
              "ostrel: --since takes a duration such as 1h or a time such as 2026-10-27T14:00:00Z");
    EXPECT_TRUE(service.requests().empty());

    // The game address (another host name for the same server) gets only the admin token.
    std::string game = "http://localhost:" + std::to_string(service.port()) + "/";
    ASSERT_EQ(run({"logs", "--game-address", game}).exit, 0);
    auto reqs = service.requests();
    // There are two requests: the admin-token request with the personal token, then the calls
    // request at the game address with the admin token.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer test-token");
    EXPECT_EQ(reqs[1].path, "/admin/v1/calls");
    EXPECT_EQ(reqs[1].header("Host"), "localhost:" + std::to_string(service.port()));
    EXPECT_EQ(reqs[1].header("Authorization").rfind("Bearer adm_", 0), 0u);
}

}  // namespace
}  // namespace ostrel::service
