// Sets and sorted sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "host/test_support.h"

namespace ostrel::host::testing {
namespace {

// The member is raw JSON placed as the body; an add of a present member answers found with a null
// body, any other add answers empty.
step add(const std::string& set, const std::string& member, bool present = false) {
    return {R"({"op":"set.add","name":")" + set + R"(","body":)" + member + "}", present ? found("null") : empty};
}

TEST(HostSets, MembersStayOrderedAndUnique) {
    run(start() + std::vector<step>{
                      {R"({"op":"set.list","name":"ids"})", body("[]")},
                      add("ids", "10"),
                      add("ids", "1"),
                      add("ids", "5"),
                      add("ids", "5", true),
                      {R"({"op":"set.list","name":"ids"})", body("[1,5,10]")},
                      {R"({"op":"set.count","name":"ids"})", number(3)},
                      {R"({"op":"set.has","name":"ids","body":10})", found("null")},
                      {R"({"op":"set.remove","name":"ids","body":10})", found("null")},
                      {R"({"op":"set.remove","name":"ids","body":10})", empty},
                      {R"({"op":"set.has","name":"ids","body":10})", empty},
                      add("tags", R"("b<")"),
                      add("tags", R"("a")"),
                      add("tags", R"("B")"),
                      {R"({"op":"set.list","name":"tags"})", body(R"(["B","a","b\u003c"])")},
                  });
}

// The string "7", the fraction 1.5, null and a missing body are all refused for an integer set;
// the message shows the body without the spaces around it, and an empty text when there is none.
// An unknown member type is refused even for a list, and the refused adds leave ids empty.
TEST(HostSets, MembersOfTheWrongType) {
    run({{R"({"op":"test.reset","body":{"primitives":{"f":{"type":"set","member":"float"},"ids":{"type":"set","member":"integer"},"tags":{"type":"set","member":"string"}}}})", empty},
         {at("ann", "2026-01-05T12:00:00Z"), empty},
         {R"({"op":"set.add","name":"ids","body":"7"})", trap(R"(the member "7" is not a int64 of the set "ids")")},
         {R"({"op":"set.add","name":"ids","body": 1.5 })", trap(R"(the member 1.5 is not a int64 of the set "ids")")},
         {R"({"op":"set.add","name":"ids","body":null})", trap(R"(the member null is not a int64 of the set "ids")")},
         {R"({"op":"set.add","name":"ids"})", trap(R"(the member  is not a int64 of the set "ids")")},
         {R"({"op":"set.add","name":"tags","body":7})", trap(R"(the member 7 is not a string of the set "tags")")},
         {R"({"op":"set.list","name":"f"})", trap(R"(set "f" has the unknown member type "float")")},
         {R"({"op":"set.list","name":"ids"})", body("[]")}});
}

// Each member is 100 bytes ("NNN" plus 97 m's), 102 once quoted.
TEST(HostSets, APlainSetHoldsAtMost16384BytesOfJson) {
    std::vector<step> script = start();
    // 159 members of 100 bytes make 2 + 159 * 102 + 158 = 16378 bytes.
    for (int i = 0; i < 159; i++) script.push_back(add("tags", fmt::format("\"{:03}{}\"", i, std::string(97, 'm'))));
    script.push_back(add("tags", R"("wxyz")"));  // would make 16385
    // "wxyz" quoted is 6 bytes plus a comma, over the limit by one; the refused add stores
    // nothing.
    script.back().answer = trap(R"(set "tags" is 16385 bytes, at most 16384)");
    // "xyz" quoted is 5 bytes plus a comma, exactly the limit.
    script.push_back(add("tags", R"("xyz")"));  // makes 16384
    script.push_back({R"({"op":"set.count","name":"tags"})", number(160)});
    run(script);
}

// 128 bytes is the largest member a fast set takes. The 128-byte member plus 99999 more fill it to
// 100000; one more is refused. Adding a present member is not refused, because the limits are only
// checked for absent members.
TEST(HostSets, AFastSetHoldsAtMost100000Members) {
    std::vector<step> script = start();
    std::string member128(128, 'a');
    script.push_back(add("seen", "\"" + member128 + "\""));
    script.push_back(add("seen", "\"" + member128 + "b\""));
    script.back().answer = trap(R"(a member of the fast set "seen" must be at most 128 bytes)");
    for (int i = 1; i < 100000; i++) script.push_back(add("seen", fmt::format("\"m{:06}\"", i)));
    script.push_back(add("seen", R"("one more")"));
    script.back().answer = trap(R"(the fast set "seen" holds 100000 members, at most 100000)");
    script.push_back(add("seen", R"("m000001")", true));
    script.push_back({R"({"op":"set.count","name":"seen"})", number(100000)});
    run(script);
}

// Builds the expected top body from member, score and place; the members used need no escaping.
std::string entries(std::initializer_list<std::tuple<const char*, int, int>> list) {
    std::string out = "[";
    for (const auto& [member, score, place] : list) {
        if (out.size() > 1) out += ',';
        out += fmt::format(R"({{"member":"{}","score":{},"place":{}}})", member, score, place);
    }
    return out + "]";
}

// The descending top lists c before b, as it walks the ascending order backwards, and the tie
// shares place 1 while a takes 3. The total is 10 + 20 + 20 + 5 = 55, and 45 once a is removed. In
// ascending order the tie shares place 2.
TEST(HostSortedSets, PlacesRanksAndOrders) {
    run(start() + std::vector<step>{
                      {R"({"op":"sortedSet.set","name":"board","member":"a","amount":10})", empty},
                      {R"({"op":"sortedSet.set","name":"board","member":"b","amount":20})", empty},
                      {R"({"op":"sortedSet.set","name":"board","member":"c","amount":20})", empty},
                      {R"({"op":"sortedSet.set","name":"board","member":"d","amount":5})", empty},
                      {R"({"op":"sortedSet.top","name":"board","amount":4})",
                       body(entries({{"c", 20, 1}, {"b", 20, 1}, {"a", 10, 3}, {"d", 5, 4}}))},
                      {R"({"op":"sortedSet.top","name":"board","amount":2,"order":"desc"})", body(entries({{"c", 20, 1}, {"b", 20, 1}}))},
                      {R"({"op":"sortedSet.rank","name":"board","member":"b"})", answer(1, true, "null")},
                      {R"({"op":"sortedSet.rank","name":"board","member":"c"})", answer(1, true, "null")},
                      {R"({"op":"sortedSet.rank","name":"board","member":"a"})", answer(3, true, "null")},
                      {R"({"op":"sortedSet.rank","name":"board","member":"zed"})", empty},
                      {R"({"op":"sortedSet.score","name":"board","member":"a"})", answer(10, true, "null")},
                      {R"({"op":"sortedSet.score","name":"board","member":"zed"})", empty},
                      {R"({"op":"sortedSet.count","name":"board"})", number(4)},
                      {R"({"op":"sortedSet.total","name":"board"})", number(55)},
                      // The ascending board of the same name is another board.
                      {R"({"op":"sortedSet.count","name":"board","order":"asc"})", number(0)},
                      {R"({"op":"sortedSet.set","name":"board","member":"a","amount":10,"order":"asc"})", empty},
                      {R"({"op":"sortedSet.set","name":"board","member":"b","amount":20,"order":"asc"})", empty},
                      {R"({"op":"sortedSet.set","name":"board","member":"c","amount":20,"order":"asc"})", empty},
                      {R"({"op":"sortedSet.top","name":"board","amount":1000,"order":"asc"})",
                       body(entries({{"a", 10, 1}, {"b", 20, 2}, {"c", 20, 2}}))},
                      {R"({"op":"sortedSet.rank","name":"board","member":"c","order":"asc"})", answer(2, true, "null")},
                      // So is a board with a key.
                      {R"({"op":"sortedSet.top","name":"board","key":"eu","amount":3})", body("[]")},
                      {R"({"op":"sortedSet.remove","name":"board","member":"a"})", empty},
                      {R"({"op":"sortedSet.total","name":"board"})", number(45)},
                  });
}

// Scores that move up and down, members removed and added again with long names (so that the board
// rewrites its member names), against a plain model of the board.
TEST(HostSortedSets, ChurnKeepsOrderRanksAndTotals) {
    // The model keeps each member's score for building the expected answers.
    std::map<std::string, std::int64_t> model;
    std::vector<step> script = start();
    // Names are 104 bytes, so the removals below pile up unused bytes: 300 names take 31200 bytes,
    // and after 150 removals unused reaches 15600, half of that, so the board compacts.
    auto member = [](int i) { return fmt::format("{:03}-{}", i, std::string(100, 'm')); };
    // Sorts by score then member and reverses for descending, as the board reverses its ascending
    // order, and gives places that tied scores share.
    auto top = [&](bool ascending) {
        std::vector<std::pair<std::int64_t, std::string>> order;
        for (const auto& [m, score] : model) order.push_back({score, m});
        std::sort(order.begin(), order.end());
        if (!ascending) std::reverse(order.begin(), order.end());
        std::string out = "[";
        std::int64_t place = 0;
        for (std::size_t i = 0; i < order.size(); i++) {
            if (i == 0 || order[i].first != order[i - 1].first) place = static_cast<std::int64_t>(i) + 1;
            if (i > 0) out += ',';
            out += fmt::format(R"({{"member":"{}","score":{},"place":{}}})", order[i].second, order[i].first, place);
        }
        return body(out + "]");
    };
    // top with 1000 covers every member. A rank is expected to be one more than the count of
    // strictly higher scores, and empty for an absent member.
    auto check = [&] {
        std::uint64_t total = 0;
        for (const auto& [m, score] : model) total += static_cast<std::uint64_t>(score);
        script.push_back({R"({"op":"sortedSet.top","name":"board","amount":1000})", top(false)});
        script.push_back({R"({"op":"sortedSet.total","name":"board"})", number(static_cast<std::int64_t>(total))});
        script.push_back({R"({"op":"sortedSet.count","name":"board"})", number(static_cast<std::int64_t>(model.size()))});
        for (int i : {0, 7, 150, 299}) {
            auto it = model.find(member(i));
            std::int64_t better = 0;
            if (it != model.end())
                for (const auto& [m, score] : model) better += score > it->second;
            script.push_back({fmt::format(R"({{"op":"sortedSet.rank","name":"board","member":"{}"}})", member(i)),
                              it == model.end() ? empty : answer(better + 1, true, "null")});
        }
    };
    auto set = [&](int i, std::int64_t score) {
        script.push_back({fmt::format(R"({{"op":"sortedSet.set","name":"board","member":"{}","amount":{}}})", member(i), score), empty});
        model[member(i)] = score;
    };
    // With 300 members and only 101 scores, many scores tie.
    for (int i = 0; i < 300; i++) set(i, (i * 37) % 101);
    check();
    for (int i = 0; i < 300; i += 3) set(i, (i * 53) % 97);  // up, down and unchanged
    check();
    // Keeps only multiples of 4, so 75 members remain.
    for (int i = 0; i < 300; i++) {
        if (i % 4 == 0) continue;
        script.push_back({fmt::format(R"({{"op":"sortedSet.remove","name":"board","member":"{}"}})", member(i)), empty});
        model.erase(member(i));
    }
    check();
    // Odd members were all removed above, so these 150 come back as new names appended to the
    // buffer, making 225 members with many ties from i % 13.
    for (int i = 1; i < 300; i += 2) set(i, i % 13);
    check();
    run(script);
}

// Adding 0 creates no member, so the count stays 0, while best with 0 creates one with score 0. In
// descending order best keeps 7 over 3. The ascending board is separate, keeps 7 over 9 and takes
// 2. Setting exactly 2^53 is allowed; adding 1 to it, 2^53 + 1, and -1 are refused.
TEST(HostSortedSets, WritesByOperation) {
    run(start() + std::vector<step>{
                      {R"({"op":"sortedSet.add","name":"board","member":"a","amount":0})", empty},
                      {R"({"op":"sortedSet.count","name":"board"})", number(0)},
                      {R"({"op":"sortedSet.best","name":"board","member":"a","amount":0})", empty},
                      {R"({"op":"sortedSet.score","name":"board","member":"a"})", found("null")},
                      {R"({"op":"sortedSet.best","name":"board","member":"a","amount":7})", empty},
                      {R"({"op":"sortedSet.best","name":"board","member":"a","amount":3})", empty},
                      {R"({"op":"sortedSet.score","name":"board","member":"a"})", answer(7, true, "null")},
                      {R"({"op":"sortedSet.add","name":"board","member":"a","amount":2})", empty},
                      {R"({"op":"sortedSet.score","name":"board","member":"a"})", answer(9, true, "null")},
                      {R"({"op":"sortedSet.best","name":"board","member":"a","amount":7,"order":"asc"})", empty},
                      {R"({"op":"sortedSet.best","name":"board","member":"a","amount":9,"order":"asc"})", empty},
                      {R"({"op":"sortedSet.score","name":"board","member":"a","order":"asc"})", answer(7, true, "null")},
                      {R"({"op":"sortedSet.best","name":"board","member":"a","amount":2,"order":"asc"})", empty},
                      {R"({"op":"sortedSet.score","name":"board","member":"a","order":"asc"})", answer(2, true, "null")},
                      {R"({"op":"sortedSet.set","name":"board","member":"a","amount":9007199254740992})", empty},
                      {R"({"op":"sortedSet.add","name":"board","member":"a","amount":1})",
                       trap("adding 1 to the score 9007199254740992 goes over 9007199254740992")},
                      {R"({"op":"sortedSet.set","name":"board","member":"a","amount":9007199254740993})",
                       trap("score 9007199254740993 must be from 0 to 9007199254740992")},
                      {R"({"op":"sortedSet.set","name":"board","member":"a","amount":-1})", trap("score -1 must be from 0 to 9007199254740992")},
                  });
}

// A top with no amount has amount 0 and is refused.
TEST(HostSortedSets, Refusals) {
    std::string member129(129, 'm');
    run(start() + std::vector<step>{
                      {R"({"op":"sortedSet.count","name":"coins"})", trap(R"(sorted set "coins" is not declared)")},
                      {R"({"op":"sortedSet.count","name":"board","key":"a/b"})",
                       trap(R"(a key of the sorted set "board" must be at most 128 bytes without a slash or a zero byte)")},
                      {R"({"op":"sortedSet.count","name":"board","order":"up"})",
                       trap(R"(the order of the sorted set "board" is desc or asc, not "up")")},
                      {R"({"op":"sortedSet.count","name":"board","previous":true})",
                       trap(R"(sorted set "board" has no period, so no previous one)")},
                      {R"({"op":"sortedSet.count","name":"board","period":"year"})", trap(R"(unknown period "year")")},
                      {R"({"op":"sortedSet.score","name":"board"})",
                       trap(R"(a member of the sorted set "board" must be 1 to 128 bytes without a zero byte)")},
                      {R"({"op":"sortedSet.score","name":"board","member":")" + member129 + R"("})",
                       trap(R"(a member of the sorted set "board" must be 1 to 128 bytes without a zero byte)")},
                      {R"({"op":"sortedSet.top","name":"board"})", trap(R"(the top of the sorted set "board" takes 1 to 1000 members, not 0)")},
                      {R"({"op":"sortedSet.top","name":"board","amount":1001})",
                       trap(R"(the top of the sorted set "board" takes 1 to 1000 members, not 1001)")},
                      {R"({"op":"sortedSet.total","name":"plain"})",
                       trap(R"(the sorted set "plain" keeps no total; declare it with the tag option total)")},
                  });
}

// The clock moves past the end of a week and of a day at once, so the current week's board is
// empty while the previous week's and day's boards hold the scores written before.
TEST(HostSortedSets, PeriodsAndThePreviousPeriod) {
    run(start() + std::vector<step>{
                      {at("ann", "2026-01-04T20:00:00Z"), empty},  // a Sunday
                      {R"({"op":"sortedSet.set","name":"board","member":"ann","amount":7,"period":"week"})", empty},
                      {R"({"op":"sortedSet.set","name":"board","member":"bob","amount":3,"period":"day"})", empty},
                      {at("ann", "2026-01-05T00:00:00Z"), empty},  // the Monday after
                      {R"({"op":"sortedSet.top","name":"board","amount":5,"period":"week"})", body("[]")},
                      {R"({"op":"sortedSet.top","name":"board","amount":5,"period":"week","previous":true})",
                       body(entries({{"ann", 7, 1}}))},
                      {R"({"op":"sortedSet.top","name":"board","amount":5,"period":"day","previous":true})",
                       body(entries({{"bob", 3, 1}}))},
                      {R"({"op":"sortedSet.set","name":"board","member":"ann","amount":1,"period":"week","previous":true})",
                       trap(R"(the previous period of the sorted set "board" is read only)")},
                      // The board without a period is another board again.
                      {R"({"op":"sortedSet.count","name":"board"})", number(0)},
                  });
}

}  // namespace
}  // namespace ostrel::host::testing
