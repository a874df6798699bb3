// The line protocol, the test state and the call lifecycle.
#include <gtest/gtest.h>

#include <streambuf>

#include "base/failure.h"
#include "host/test_support.h"

namespace ostrel::host::testing {
namespace {

// answerLine adds the version only to answers with a nonzero abi, so only answers like this one
// carry it.
TEST(HostProtocol, HelloGivesTheAbiLevelAndVersion) {
    run({{R"({"op":"hello"})",
          R"({"number":0,"found":false,"body":null,"error":"","message":"","abi":16,"version":"1.2.3"})"}});
}

// Each bad line is followed by a hello in the same run, showing the host goes on serving. Traps
// from decoding the line start with "request line" and the quoted line. The "unknown operation"
// cases lack that prefix because the line decoded and the trap came from answering it. "null"
// decodes to a request whose op is empty. For the deep case, the prefix before the brackets is 21
// bytes, so the quote shows 1003 '[' to reach the 1024-byte limit, and "..." is added after it.
TEST(HostProtocol, BadLinesAreTrapsAndTheNextLineIsServed) {
    std::string deep(20000, '[');
    struct {
        std::string line;
        std::string trap;
    } cases[] = {
        {"", R"(request line "": unexpected end of JSON input)"},
        {"   ", R"(request line "   ": unexpected end of JSON input)"},
        {"hello", R"(request line "hello": invalid character 'h' looking for beginning of value)"},
        {R"({"op":"hello")", R"(request line "{\"op\":\"hello\"": unexpected end of JSON input)"},
        {R"({"op":"hello"} x)", R"(request line "{\"op\":\"hello\"} x": invalid character 'x' after top-level value)"},
        {"\x01\xff{", R"(request line "\x01\xff{": invalid character '\x01' looking for beginning of value)"},
        {R"({"op":"a\u00"})", R"(request line "{\"op\":\"a\\u00\"}": invalid character '"' in \u hexadecimal character escape)"},
        {"[1,2]", R"(request line "[1,2]": json: cannot unmarshal array into Go value of type host.request)"},
        {R"("hello")", R"(request line "\"hello\"": json: cannot unmarshal string into Go value of type host.request)"},
        {R"({"op":5})", R"(request line "{\"op\":5}": json: cannot unmarshal number into Go struct field request.op of type string)"},
        {R"({"op":"counter.add","amount":1.5})",
         R"(request line "{\"op\":\"counter.add\",\"amount\":1.5}": json: cannot unmarshal number 1.5 into Go struct field request.amount of type int64)"},
        {R"({"op":"counter.add","amount":9223372036854775808})",
         R"(request line "{\"op\":\"counter.add\",\"amount\":9223372036854775808}": json: cannot unmarshal number 9223372036854775808 into Go struct field request.amount of type int64)"},
        {R"({"op":"test.begin","mutation":"yes"})",
         R"(request line "{\"op\":\"test.begin\",\"mutation\":\"yes\"}": json: cannot unmarshal string into Go struct field request.mutation of type bool)"},
        {R"({"op":"test.as","at":"yesterday"})",
         R"(request line "{\"op\":\"test.as\",\"at\":\"yesterday\"}": parsing time "yesterday": not an RFC 3339 time such as 2006-01-02T15:04:05Z07:00)"},
        {R"({"op":"test.as","at":"2026-02-30T00:00:00Z"})",
         R"(request line "{\"op\":\"test.as\",\"at\":\"2026-02-30T00:00:00Z\"}": parsing time "2026-02-30T00:00:00Z": not an RFC 3339 time such as 2006-01-02T15:04:05Z07:00)"},
        {R"({"op":"test.as","at":12})",
         R"(request line "{\"op\":\"test.as\",\"at\":12}": Time.UnmarshalJSON: input is not a JSON string)"},
        // A syntax error anywhere wins over a member of the wrong type before it.
        {R"({"op":5,"body":[1,}])", R"(request line "{\"op\":5,\"body\":[1,}]": invalid character '}' looking for beginning of value)"},
        {R"({"op":"hello","body":)" + deep + "}", "request line " + quote(std::string(R"({"op":"hello","body":)") + std::string(1024 - 21, '[')) + "...: exceeded max depth"},
        {R"({"op":"fly"})", R"(unknown operation "fly")"},
        {"null", R"(unknown operation "")"},
    };
    // Each case gets a fresh run, so state from one case cannot reach the next. The trace shows
    // only the first 80 bytes, because the deep case is over 20000 bytes long.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 80));
        run(start() + std::vector<step>{{c.line, trap(c.trap)},
                                        {R"({"op":"hello"})", answer(0, false, "null", R"(,"abi":16,"version":"1.2.3")")}});
    }
}

// Member names match without regard to case. The later "Op" overrides the earlier "op" value
// "fly", unknown members are ignored, and whitespace around the object is allowed.
TEST(HostProtocol, KeysMatchWithoutCaseAndLaterDuplicatesWin) {
    std::string hello = answer(0, false, "null", R"(,"abi":16,"version":"1.2.3")");
    run({{R"({"OP":"hello"})", hello},
         {R"({"op":"fly","Op":"hello","unknown":{"deep":[1,{"x":null}]}})", hello},
         {R"( {"op" : "hello"} )", hello}});
}

// lineReader returns the bytes it collected when the input ends without a newline. An empty input
// returns no line at all, so there is no answer.
TEST(HostProtocol, ALastLineWithoutNewlineIsAnswered) {
    EXPECT_EQ(serveText(R"({"op":"hello"})" "\n" R"({"op":"test.as"})"),
              (std::vector<std::string>{answer(0, false, "null", R"(,"abi":16,"version":"1.2.3")"),
                                        trap("test.as needs the time at")}));
    EXPECT_TRUE(serveText("").empty());
}

// The line is over maxLine by its 10 extra bytes plus the wrapper. lineReader drops its bytes as
// they arrive but still reads up to the newline, so the hello after it starts a new line. 64 << 20
// is 67108864.
TEST(HostProtocol, ALineBeyondTheLimitIsRefusedWithoutEndingTheHost) {
    std::string huge = R"({"op":"value.put","body":")" + std::string((std::size_t{64} << 20) + 10, 'x') + "\"}";
    EXPECT_EQ(serveText(huge + "\n" R"({"op":"hello"})" "\n"),
              (std::vector<std::string>{trap("request line longer than 67108864 bytes"),
                                        answer(0, false, "null", R"(,"abi":16,"version":"1.2.3")")}));
}

TEST(HostProtocol, AnswersCarryBodiesCompactedWithHtmlEscapes) {
    run(start() + std::vector<step>{
                      {R"({"op":"value.put","name":"note","body":{ "a" : "<b> & c", "n" : 1.50, "e":"\u0041\u2028"}})", empty},
                      {R"({"op":"value.get","name":"note"})", found(R"({"a":"\u003cb\u003e \u0026 c","n":1.50,"e":"\u0041\u2028"})")},
                      {R"({"op":"fly<&>"})", trap(R"(unknown operation "fly<&>")")},
                  });
    // The trap text itself is escaped the same way.
    EXPECT_EQ(trap(R"(unknown operation "fly<&>")"),
              R"({"number":0,"found":false,"body":null,"error":"","message":"","trap":"unknown operation \"fly\u003c\u0026\u003e\""})");
}

// The test.assets and test.profile traps come from decoding the body, not the line, so they lack
// the "request line" prefix. Whatever a request changed before it trapped stays changed, as for
// player cid here and for the reset below.
TEST(HostProtocol, TestRequests) {
    run(start() + std::vector<step>{
                      {R"({"op":"test.as","player":"bob"})", trap("test.as needs the time at")},
                      {R"({"op":"test.due"})", trap("test.due needs the time at")},
                      {R"({"op":"test.assets"})", trap("unexpected end of JSON input")},
                      {R"({"op":"test.assets","body":{"gems":1}})", trap("json: cannot unmarshal object into Go value of type []string")},
                      {R"({"op":"test.profile","player":"cid","body":[1]})", trap("json: cannot unmarshal array into Go value of type ostrel.Profile")},
                      // The profile did not decode, but the player was created first.
                      {R"({"op":"player.profiles","body":["cid"]})", body(R"({"cid":{"nickname":"","avatar":""}})")},
                      {R"({"op":"test.reset","body":{"primitives":[]}})",
                       trap("json: cannot unmarshal array into Go struct field host.testManifest.primitives of type map[string]host.testPrimitive")},
                      // The reset happened: nothing is declared and no player exists.
                      {R"({"op":"player.profiles","body":["ann","cid"]})", body("{}")},
                  });
}

// start() a second time resets counters and balances and ends the open call, so the later finish
// finds no call. A reset without a body selects no player. That is why the player counter traps as
// a shared timer whose function name is empty.
TEST(HostProtocol, ResetReplacesTheWholeTest) {
    run(start() + std::vector<step>{
                      {R"({"op":"counter.add","name":"coins","amount":5})", number(5)},
                      {R"({"op":"ledger.credit","asset":"gold","amount":5})", number(5)},
                      {R"({"op":"test.begin","function":"buy","mutation":true})", empty},
                  } + start() +
        std::vector<step>{
            {R"({"op":"counter.get","name":"coins"})", number(0)},
            {R"({"op":"ledger.balance","asset":"gold"})", number(0)},
            // No call survives the reset: a write is not counted or refused.
            {R"({"op":"test.finish","commit":true})", empty},
            {R"({"op":"counter.get","name":"coins"})", number(0)},
            {R"({"op":"test.reset"})", empty},
            {R"({"op":"counter.get","name":"coins"})", trap(R"(the shared timer  runs for no player and reaches "coins" of a player)")},
        });
}

// In the mutation that is not committed, the call still reads its own write (3), and the write
// disappears only when the call finishes.
TEST(HostCalls, WritesOutsideInsideQueriesAndDroppedCalls) {
    run(start() + std::vector<step>{
                      // Outside a call a write changes the test at once.
                      {R"({"op":"counter.add","name":"coins","amount":2})", number(2)},
                      // In a query it traps and changes nothing.
                      {R"({"op":"test.begin","function":"look"})", empty},
                      {R"({"op":"counter.add","name":"coins","amount":1})", trap("write operation in a query: counter.add")},
                      {R"({"op":"counter.get","name":"coins"})", number(2)},
                      {R"({"op":"test.finish","commit":true})", empty},
                      // In a mutation that does not commit it is dropped.
                      {R"({"op":"test.begin","function":"buy","mutation":true})", empty},
                      {R"({"op":"counter.add","name":"coins","amount":1})", number(3)},
                      {R"({"op":"counter.get","name":"coins"})", number(3)},
                      {R"({"op":"test.finish"})", empty},
                      {R"({"op":"counter.get","name":"coins"})", number(2)},
                      // A committed mutation keeps it.
                      {R"({"op":"test.begin","function":"buy","mutation":true})", empty},
                      {R"({"op":"counter.add","name":"coins","amount":1})", number(3)},
                      {R"({"op":"test.finish","commit":true})", empty},
                      {R"({"op":"counter.get","name":"coins"})", number(3)},
                      // A finish without a call changes nothing.
                      {R"({"op":"test.finish","commit":true})", empty},
                      {R"({"op":"counter.get","name":"coins"})", number(3)},
                  });
}

// prepared sets the values the reads expect after the drop: pot 1 plus 4 gives 5 inside the call,
// then back to 1. The due check on the next day answers empty because the dropped timer.at writes
// left no timers to fire. Only the prepared event, with body 0, was emitted.
TEST(HostCalls, NoWriteOfADroppedCallReachesTheTest) {
    // One of every kind of data a call copies: entries, balances, timers of the player and of the shared
    // part, sets and sorted-set boards, and events.
    std::vector<step> writes = {
        {R"({"op":"counter.add","name":"pot","amount":4})", number(5)},
        {R"({"op":"ledger.credit","asset":"gold","amount":4})", number(5)},
        {R"({"op":"set.add","name":"tags","body":"red"})", empty},
        {R"({"op":"sortedSet.add","name":"board","member":"ann","amount":4})", empty},
        {R"({"op":"timer.at","name":"tick","at":"2026-01-05T13:00:00Z"})", empty},
        {R"({"op":"timer.at","name":"nightly","at":"2026-01-05T13:00:00Z"})", empty},
        {R"({"op":"event.emit","name":"gift","body":1})", empty},
    };
    std::vector<step> reads = {
        {R"({"op":"counter.get","name":"pot"})", number(1)},
        {R"({"op":"ledger.balance","asset":"gold"})", number(1)},
        {R"({"op":"set.list","name":"tags"})", body(R"(["blue"])")},
        {R"({"op":"sortedSet.score","member":"ann","name":"board"})", answer(1, true, "null")},
        {R"({"op":"test.emitted","name":"gift"})", body("[0]")},
        {R"({"op":"test.due","at":"2026-01-06T00:00:00Z"})", empty},
    };
    std::vector<step> prepared = {
        {R"({"op":"counter.add","name":"pot","amount":1})", number(1)},
        {R"({"op":"ledger.credit","asset":"gold","amount":1})", number(1)},
        {R"({"op":"set.add","name":"tags","body":"blue"})", empty},
        {R"({"op":"sortedSet.add","name":"board","member":"ann","amount":1})", empty},
        {R"({"op":"event.emit","name":"gift","body":0})", empty},
    };
    // The same writes are dropped in two ways: by finishing without commit, and by beginning a new
    // call over the running one.
    run(start() + prepared + std::vector<step>{{R"({"op":"test.begin","function":"buy","mutation":true})", empty}} + writes +
        std::vector<step>{{R"({"op":"test.finish","commit":false})", empty}} + reads);
    // A call begun while another runs replaces it, dropping its writes.
    run(start() + prepared + std::vector<step>{{R"({"op":"test.begin","function":"buy","mutation":true})", empty}} + writes +
        std::vector<step>{{R"({"op":"test.begin","function":"look"})", empty}} + reads);
}

// Operations are counted only inside a call: the 1000th runs, the 1001st traps, and after finish
// 1001 reads all run.
TEST(HostCalls, TheThousandthOperationRunsAndTheNextTraps) {
    std::vector<step> script = start();
    script.push_back({R"({"op":"test.begin","function":"look"})", empty});
    for (int i = 0; i < 1000; i++) script.push_back({R"({"op":"counter.get","name":"coins"})", number(0)});
    script.push_back({R"({"op":"counter.get","name":"coins"})", trap("more than 1000 operations in one call")});
    script.push_back({R"({"op":"test.finish"})", empty});
    // Outside a call nothing is counted.
    for (int i = 0; i < 1001; i++) script.push_back({R"({"op":"counter.get","name":"coins"})", number(0)});
    run(script);
}

// pot belongs to the shared part and coins to a player, so only pot can be reached without one.
// The event is dropped and logged, not trapped. Outside the call no player is selected, so coins
// still traps, with an empty function name. The empty player name in player.profiles finds no
// player.
TEST(HostCalls, ASharedTimerRunsWithoutAPlayer) {
    run(start() + std::vector<step>{
                      {R"({"op":"test.as","at":"2026-01-05T12:00:00Z","shared":true})", empty},
                      {R"({"op":"test.begin","function":"timer:nightly","mutation":true})", empty},
                      {R"({"op":"counter.add","name":"pot","amount":3})", number(3)},
                      {R"({"op":"counter.add","name":"coins","amount":1})",
                       trap(R"(the shared timer timer:nightly runs for no player and reaches "coins" of a player)")},
                      {R"({"op":"ledger.balance","asset":"gold"})",
                       trap("the shared timer timer:nightly runs for no player and has no wallet")},
                      {R"({"op":"module.call","name":"bank","function":"pay"})",
                       trap(R"(the shared timer timer:nightly runs for no player and calls "bank", whose functions are of a player)")},
                      {R"({"op":"event.emit","name":"gift","body":1})",
                       logged(R"(the event "gift" is dropped: it names no player and the call has none)")},
                      {R"({"op":"sortedSet.add","name":"board","member":"ann","amount":2})", empty},
                      {R"({"op":"test.finish","commit":true})", empty},
                      // The commit wrote the shared part and the boards but no player state.
                      {R"({"op":"counter.get","name":"pot"})", number(3)},
                      {R"({"op":"sortedSet.score","name":"board","member":"ann"})", answer(2, true, "null")},
                      {R"({"op":"counter.get","name":"coins"})",
                       trap(R"(the shared timer  runs for no player and reaches "coins" of a player)")},
                      {R"({"op":"player.profiles","body":["","ann"]})", body(R"({"ann":{"nickname":"","avatar":""}})")},
                  });
}

// The call began as ann, so its commit goes to ann, even though bob is the current player when it
// finishes.
TEST(HostCalls, ACommitReturnsThePlayersCopyToThatPlayer) {
    run(start() + std::vector<step>{
                      {R"({"op":"test.begin","function":"buy","mutation":true})", empty},
                      {R"({"op":"counter.add","name":"coins","amount":3})", number(3)},
                      {at("bob", "2026-01-05T12:00:00Z"), empty},
                      {R"({"op":"test.finish","commit":true})", empty},
                      {R"({"op":"counter.get","name":"coins"})", number(0)},
                      {at("ann", "2026-01-05T12:00:00Z"), empty},
                      {R"({"op":"counter.get","name":"coins"})", number(3)},
                  });
}

// An output whose writes fail.
class brokenBuffer : public std::streambuf {
protected:
    // Returning eof makes every single-character write fail.
    int_type overflow(int_type) override { return traits_type::eof(); }
    // Writing 0 of the bytes makes sputn in serve's flush return less than the answer's size,
    // which throws "write: ".
    std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

// The hello answer is held in memory until the reader runs out of buffered input. That flush
// throws, and the error ends serve instead of being answered as a trap.
TEST(HostServe, AFailedWriteEndsServe) {
    std::istringstream in(R"({"op":"hello"})" "\n");
    brokenBuffer broken;
    std::ostream out(&broken);
    try {
        serve(in, out, "1.2.3");
        FAIL() << "serve did not fail";
    } catch (const error& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("write: ")) << e.what();
    }
}

}  // namespace
}  // namespace ostrel::host::testing
