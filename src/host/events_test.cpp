// Events, timers, module calls and profiles.
#include <gtest/gtest.h>

#include "host/test_support.h"

namespace ostrel::host::testing {
namespace {

// Builds a timer.at request with its key and time; the payload goes in as raw JSON.
step schedule(const std::string& timer, const std::string& key, const std::string& time, const std::string& payload) {
    return {R"({"op":"timer.at","name":")" + timer + R"(","key":")" + key + R"(","at":")" + time + R"(","body":)" + payload + "}",
            empty};
}

// Asks for the next timer due by until; with a timer given it expects that one found, else an
// empty answer.
step due(const std::string& until, const std::string& timer = "") {
    return {R"({"op":"test.due","at":")" + until + R"("})", timer.empty() ? empty : found(timer)};
}

// The first emit goes to the call's player, ann as the later lists show; bob is dropped until the
// profile step makes him exist.
TEST(HostEvents, EmittedEventsByNameAndPlayer) {
    std::string big = "\"" + std::string(16383, 'x') + "\"";
    run(start() + std::vector<step>{
                      {R"({"op":"event.emit","name":"gift","body":{"n":1}})", empty},
                      {R"({"op":"event.emit","name":"gift","player":"bob","body":{"n":2}})",
                       logged(R"(the event "gift" is dropped: the player "bob" does not exist)")},
                      {R"({"op":"test.profile","player":"bob","body":{"nickname":"Bob"}})", empty},
                      {R"({"op":"event.emit","name":"gift","player":"bob","body":{"n":3}})", empty},
                      {R"({"op":"event.emit","name":"gift"})", empty},
                      {R"({"op":"event.emit","name":"party","body":1})", trap(R"(event "party" is not declared)")},
                      {R"({"op":"event.emit","name":"gift","body":)" + big + "}", trap(R"(payload of "gift" is 16385 bytes, at most 16384)")},
                      {R"({"op":"test.emitted","name":"gift"})", body(R"([{"n":1},{"n":3},null])")},
                      {R"({"op":"test.emitted","name":"gift","player":"bob"})", body(R"([{"n":3}])")},
                      {R"({"op":"test.emitted","name":"party"})", body("[]")},
                      // A mutation that does not commit leaves no event.
                      {R"({"op":"test.begin","function":"buy","mutation":true})", empty},
                      {R"({"op":"event.emit","name":"gift","body":{"n":4}})", empty},
                      {R"({"op":"test.emitted","name":"gift","player":"ann"})", body(R"([{"n":1},null])")},
                      {R"({"op":"test.finish"})", empty},
                      {R"({"op":"test.begin","function":"buy","mutation":true})", empty},
                      {R"({"op":"event.emit","name":"gift","body":{"n":5}})", empty},
                      {R"({"op":"test.finish","commit":true})", empty},
                      {R"({"op":"test.emitted","name":"gift","player":"ann"})", body(R"([{"n":1},null,{"n":5}])")},
                  });
}

// Scheduling numbers run b 1, nightly 2, a 3, c 4, b again 5, bob's tick 6 and x 7, so at 13:00
// the order is nightly, a, b, then bob's tick.
TEST(HostTimers, DueTimersInTimeThenSchedulingOrder) {
    auto timer = [](const std::string& player, const std::string& name, const std::string& key, const std::string& payload,
                    const std::string& time) {
        return R"({"player":")" + player + R"(","name":")" + name + R"(","key":")" + key + R"(","payload":)" + payload +
               R"(,"at":")" + time + R"("})";
    };
    run(start() + std::vector<step>{
                      due("2030-01-01T00:00:00Z"),
                      schedule("tick", "b", "2026-01-05T13:00:00Z", "1"),
                      schedule("nightly", "", "2026-01-05T13:00:00Z", "2"),
                      schedule("tick", "a", "2026-01-05T13:00:00Z", "3"),
                      schedule("tick", "c", "2026-01-05T12:30:00Z", "4"),
                      // Scheduling b again replaces it and moves it last among equal times.
                      schedule("tick", "b", "2026-01-05T13:00:00Z", "5"),
                      {at("bob", "2026-01-05T12:00:00Z"), empty},
                      schedule("tick", "", "2026-01-05T13:00:00Z", "6"),
                      schedule("tick", "x", "2026-01-05T13:00:00Z", "7"),
                      {R"({"op":"timer.cancel","name":"tick","key":"x"})", empty},
                      {R"({"op":"timer.cancel","name":"tick","key":"never"})", empty},
                      due("2026-01-05T12:29:59Z"),
                      due("2026-01-05T12:30:00Z", timer("ann", "tick", "c", "4", "2026-01-05T12:30:00Z")),
                      due("2026-01-05T12:30:00Z"),
                      due("2026-01-05T14:00:00Z", timer("", "nightly", "", "2", "2026-01-05T13:00:00Z")),
                      due("2026-01-05T14:00:00Z", timer("ann", "tick", "a", "3", "2026-01-05T13:00:00Z")),
                      due("2026-01-05T14:00:00Z", timer("ann", "tick", "b", "5", "2026-01-05T13:00:00Z")),
                      due("2026-01-05T14:00:00Z", timer("bob", "tick", "", "6", "2026-01-05T13:00:00Z")),
                      due("2026-01-05T14:00:00Z"),
                  });
}

// A 129-byte key is one over the limit, and a 16383-character payload with its quotes is 16385
// bytes.
TEST(HostTimers, SchedulingRulesAndDroppedCalls) {
    run(start() + std::vector<step>{
                      {R"({"op":"timer.at","name":"alarm","at":"2026-01-05T13:00:00Z"})", trap(R"(timer "alarm" is not declared)")},
                      {R"({"op":"timer.at","name":"tick"})", trap(R"(timer "tick" is scheduled without a time)")},
                      {R"({"op":"timer.at","name":"tick","key":")" + std::string(129, 'k') + R"(","at":"2026-01-05T13:00:00Z"})",
                       trap(R"(a key of the timer "tick" must be at most 128 bytes without a zero byte)")},
                      {R"({"op":"timer.at","name":"tick","at":"2026-01-05T13:00:00Z","body":")" + std::string(16383, 'p') + R"("})",
                       trap(R"(payload of the timer "tick" is 16385 bytes, at most 16384)")},
                      // A timer of a dropped call is dropped with it, but it used up its place.
                      {R"({"op":"test.begin","function":"buy","mutation":true})", empty},
                      schedule("tick", "a", "2026-01-05T13:00:00Z", "1"),
                      {R"({"op":"test.finish"})", empty},
                      due("2026-01-05T13:00:00Z"),
                      {R"({"op":"test.begin","function":"buy","mutation":true})", empty},
                      schedule("tick", "a", "2026-01-05T11:00:00Z", "2"),
                      {R"({"op":"test.finish","commit":true})", empty},
                      // In the past: due at once. Without a body the payload is null.
                      {R"({"op":"timer.at","name":"tick","key":"b","at":"2026-01-05T11:00:00Z"})", empty},
                      due("2026-01-05T12:00:00Z", R"({"player":"ann","name":"tick","key":"a","payload":2,"at":"2026-01-05T11:00:00Z"})"),
                      due("2026-01-05T12:00:00Z", R"({"player":"ann","name":"tick","key":"b","payload":null,"at":"2026-01-05T11:00:00Z"})"),
                  });
}

// bank is required, mint is not, and the message names the module under test, shop.
TEST(HostModules, OnlyRequiredModulesAreCalled) {
    run(start() + std::vector<step>{
                      {R"({"op":"module.call","name":"bank","function":"pay","body":{"x":1}})", empty},
                      {R"({"op":"module.call","name":"mint","function":"pay"})", trap(R"(module "shop" does not require "mint")")},
                  });
}

// ghost is skipped, ann's repeat collapses, the answer is ordered by id, and cid, who has no
// avatar, gets "".
TEST(HostProfiles, OnlyExistingPlayersAreRead) {
    std::string ids = "[";
    for (int i = 0; i < 1001; i++) ids += std::string(i ? "," : "") + "\"p\"";
    ids += "]";
    run(start() + std::vector<step>{
                      {R"({"op":"test.profile","player":"ann","body":{"nickname":"Ann","avatar":"a.png"}})", empty},
                      {R"({"op":"test.profile","player":"cid","body":{"nickname":"<Cid>"}})", empty},
                      {R"({"op":"player.profiles","body":["ghost","cid","ann","ann"]})",
                       body(R"({"ann":{"nickname":"Ann","avatar":"a.png"},"cid":{"nickname":"\u003cCid\u003e","avatar":""}})")},
                      {R"({"op":"player.profiles","body":[]})", body("{}")},
                      {R"({"op":"player.profiles","body":[1]})", trap("the body of player.profiles is a list of player ids")},
                      {R"({"op":"player.profiles"})", trap("the body of player.profiles is a list of player ids")},
                      {R"({"op":"player.profiles","body":)" + ids + "}", trap("player.profiles reads at most 1000 players, not 1001")},
                  });
}

}  // namespace
}  // namespace ostrel::host::testing
