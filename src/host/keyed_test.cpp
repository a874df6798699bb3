// Counters, values, regen meters and the wallet.
#include <gtest/gtest.h>

#include "host/test_support.h"

namespace ostrel::host::testing {
namespace {

// In the first run, moving ann to noon of the next day starts a new daily period. The get reads 0
// from the same stored entry, and the add builds from 0, not from 3. In the second run, the spend
// after 13:00 is insufficient because readEntry treats the number as 0 in the new period.
TEST(HostCounters, PeriodsStartAtTheDayStart) {
    run(start() + std::vector<step>{
                      {R"({"op":"counter.add","name":"daily","amount":3})", number(3)},
                      {at("ann", "2026-01-06T12:00:00Z"), empty},
                      {R"({"op":"counter.get","name":"daily"})", number(0)},
                      {R"({"op":"counter.add","name":"daily","amount":1})", number(1)},
                      {R"({"op":"counter.get","name":"daily"})", number(1)},
                  });
    // With days starting at 13:00, 12:59 on the next day still belongs to the day of the add.
    run(start() + std::vector<step>{
                      {R"({"op":"test.dayStart","amount":46800000000000})", empty},
                      {at("ann", "2026-01-05T13:30:00Z"), empty},
                      {R"({"op":"counter.add","name":"daily","amount":3})", number(3)},
                      {at("ann", "2026-01-06T12:59:59Z"), empty},
                      {R"({"op":"counter.get","name":"daily"})", number(3)},
                      {at("ann", "2026-01-06T13:00:00Z"), empty},
                      {R"({"op":"counter.get","name":"daily"})", number(0)},
                      {R"({"op":"counter.spend","name":"daily","amount":1})", insufficient()},
                  });
}

// These steps trace the overflow edge. Setting max - 1 and then adding 1 reaches exactly max, and
// the next add of 1 traps. The refused spend of 6 leaves 5 in place, so spending 5 then gives 0. A
// spend without an amount uses 0: it stores nothing and answers 0. "note" is declared as a value
// in these tests, which is why it reads as not declared when asked for as a counter.
TEST(HostCounters, OperationsAndRefusals) {
    // 128 bytes is the longest key accepted, and one more byte is refused. A different key of the
    // same counter starts at 0.
    std::string key128(128, 'k');
    std::string key129(129, 'k');
    run(start() + std::vector<step>{
                      {R"({"op":"counter.get","name":"coins"})", number(0)},
                      {R"({"op":"counter.set","name":"coins","amount":-1})", trap("amount -1 must not be negative")},
                      {R"({"op":"counter.add","name":"coins","amount":-1})", trap("amount -1 must not be negative")},
                      {R"({"op":"counter.set","name":"coins","amount":9223372036854775806})", number(9223372036854775806)},
                      {R"({"op":"counter.add","name":"coins","amount":1})", number(9223372036854775807)},
                      {R"({"op":"counter.add","name":"coins","amount":1})", trap("adding 1 to 9223372036854775807 overflows")},
                      {R"({"op":"counter.set","name":"coins","amount":5})", number(5)},
                      {R"({"op":"counter.spend","name":"coins","amount":6})", insufficient()},
                      {R"({"op":"counter.spend","name":"coins","amount":5})", number(0)},
                      {R"({"op":"counter.spend","name":"coins"})", number(0)},
                      {R"({"op":"counter.spend","name":"hits","amount":1})",
                       trap(R"(the fast counter "hits" cannot be spent: it may lose its last writes)")},
                      {R"({"op":"counter.get","name":"gold"})", trap(R"(counter "gold" is not declared)")},
                      {R"({"op":"counter.get","name":"note"})", trap(R"(counter "note" is not declared)")},
                      {R"({"op":"counter.get","name":"coins","key":"a"})", trap(R"(counter "coins" is not keyed)")},
                      {R"({"op":"counter.get","name":"visits"})", trap(R"(empty record key for counter "visits")")},
                      {R"({"op":"counter.add","name":"visits","key":")" + key128 + R"(","amount":2})", number(2)},
                      {R"({"op":"counter.get","name":"visits","key":")" + key129 + R"("})",
                       trap(R"(a key of the counter "visits" must be at most 128 bytes without a zero byte)")},
                      {R"({"op":"counter.get","name":"visits","key":"a\u0000b"})",
                       trap(R"(a key of the counter "visits" must be at most 128 bytes without a zero byte)")},
                      {R"({"op":"counter.get","name":"visits","key":"other"})", number(0)},
                  });
}

// The reset accepts both declarations. Each one is refused only when it is first read.
TEST(HostCounters, DeclarationProblems) {
    run({{R"({"op":"test.reset","body":{"primitives":{"c":{"type":"counter","fast":true,"period":"day"},"y":{"type":"counter","period":"year"}}}})", empty},
         {at("ann", "2026-01-05T12:00:00Z"), empty},
         {R"({"op":"counter.get","name":"c"})", trap(R"(the fast counter "c" has a period)")},
         {R"({"op":"counter.get","name":"y"})", trap(R"(unknown period "year")")}});
}

// A refused put leaves the earlier value in place, which the get after it shows. A delete of a
// missing value still answers empty.
TEST(HostValues, PutGetDelete) {
    // With its quotes, big is 16384 bytes, exactly the limit. tooBig is 16385.
    std::string big = "\"" + std::string(16382, 'x') + "\"";
    std::string tooBig = "\"" + std::string(16383, 'x') + "\"";
    run(start() + std::vector<step>{
                      {R"({"op":"value.get","name":"note"})", empty},
                      {R"({"op":"value.put","name":"note","body":{"a":[1,2]}})", empty},
                      {R"({"op":"value.get","name":"note"})", found(R"({"a":[1,2]})")},
                      {R"({"op":"value.put","name":"note","body":null})", empty},
                      {R"({"op":"value.get","name":"note"})", found("null")},
                      {R"({"op":"value.put","name":"note"})", trap("value body is not valid JSON")},
                      {R"({"op":"value.put","name":"note","body":)" + big + "}", empty},
                      {R"({"op":"value.put","name":"note","body":)" + tooBig + "}", trap("value is 16385 bytes, at most 16384")},
                      {R"({"op":"value.get","name":"note"})", found(big)},
                      {R"({"op":"value.delete","name":"note"})", empty},
                      {R"({"op":"value.get","name":"note"})", empty},
                      {R"({"op":"value.delete","name":"note"})", empty},
                  });
}

// Steps traced: the first get finds no entry and reads full, with no nextAt or fullAt. The fill on
// a full meter stores nothing. The spend of 5 at 12:00 stores 0, anchored at 12:00. At 12:06:40,
// 280 s after the 12:02:00 anchor gives 4 points, which fills the gap of 4. An add of 3 gives 8,
// anchored at now. Spending 4 from 8 lands below max with the anchor at 12:06:40, so the one
// missing point is due at 12:07:40.
TEST(HostRegen, AMeterRefillsFromItsAnchor) {
    // The rule (every, max) comes with each request, not with the declaration, so every step
    // repeats it.
    auto get = [](const std::string& state) {
        return step{R"({"op":"regen.get","name":"energy","every":60,"max":5})", body(state)};
    };
    run(start() + std::vector<step>{
                      get(R"({"value":5,"max":5,"every":60,"at":"2026-01-05T12:00:00Z"})"),
                      {R"({"op":"regen.fill","name":"energy","every":60,"max":5})", empty},
                      {R"({"op":"regen.spend","name":"energy","every":60,"max":5,"amount":6})", insufficient()},
                      {R"({"op":"regen.spend","name":"energy","every":60,"max":5,"amount":5})", empty},
                      get(R"({"value":0,"max":5,"every":60,"nextAt":"2026-01-05T12:01:00Z","fullAt":"2026-01-05T12:05:00Z","at":"2026-01-05T12:00:00Z"})"),
                      {at("ann", "2026-01-05T12:02:30Z"), empty},
                      get(R"({"value":2,"max":5,"every":60,"nextAt":"2026-01-05T12:03:00Z","fullAt":"2026-01-05T12:05:00Z","at":"2026-01-05T12:02:30Z"})"),
                      // Spending while refilling keeps the progress toward the next point.
                      {R"({"op":"regen.spend","name":"energy","every":60,"max":5,"amount":1})", empty},
                      get(R"({"value":1,"max":5,"every":60,"nextAt":"2026-01-05T12:03:00Z","fullAt":"2026-01-05T12:06:00Z","at":"2026-01-05T12:02:30Z"})"),
                      {at("ann", "2026-01-05T12:06:40Z"), empty},
                      get(R"({"value":5,"max":5,"every":60,"at":"2026-01-05T12:06:40Z"})"),
                      // Added points stay above the maximum until spent.
                      {R"({"op":"regen.add","name":"energy","every":60,"max":5,"amount":3})", empty},
                      get(R"({"value":8,"max":5,"every":60,"at":"2026-01-05T12:06:40Z"})"),
                      {R"({"op":"regen.spend","name":"energy","every":60,"max":5,"amount":4})", empty},
                      get(R"({"value":4,"max":5,"every":60,"nextAt":"2026-01-05T12:07:40Z","fullAt":"2026-01-05T12:07:40Z","at":"2026-01-05T12:06:40Z"})"),
                      {R"({"op":"regen.fill","name":"energy","every":60,"max":5})", empty},
                      get(R"({"value":5,"max":5,"every":60,"at":"2026-01-05T12:06:40Z"})"),
                      {R"({"op":"regen.add","name":"energy","every":60,"max":5,"amount":9223372036854775807})",
                       trap("adding 9223372036854775807 to 5 overflows")},
                  });
}

// Times are written in the offset the request used, and trailing zeros of the fraction are dropped
// (.250 becomes .25). With every 1 and max 2, the spend of 2 puts nextAt 1 s after now and fullAt
// 2 s after.
TEST(HostRegen, TimesKeepTheirOffsetAndFractions) {
    run(start() + std::vector<step>{
                      {R"({"op":"test.as","player":"ann","at":"2026-01-05T15:00:00.250+03:00"})", empty},
                      {R"({"op":"regen.spend","name":"energy","every":1,"max":2,"amount":2})", empty},
                      {R"({"op":"regen.get","name":"energy","every":1,"max":2})",
                       body(R"({"value":0,"max":2,"every":1,"nextAt":"2026-01-05T15:00:01.25+03:00","fullAt":"2026-01-05T15:00:02.25+03:00","at":"2026-01-05T15:00:00.25+03:00"})")},
                  });
}

// Rules checked here: every 1 with max 3153600000 equals maxRefill and is served, while one more
// is refused. every 0 is refused before any division. A negative max is refused. A negative amount
// is checked only after the rule passes.
TEST(HostRegen, Rules) {
    std::string rule = R"(regen "energy": rule every %d s, max %d: every is at least 1, max is not negative and a refill from zero takes at most 100 years)";
    // Fills the two %d placeholders in order, first every, then max.
    auto refused = [&](const std::string& every, const std::string& max) {
        std::string m = rule;
        m.replace(m.find("%d"), 2, every);
        m.replace(m.find("%d"), 2, max);
        return trap(m);
    };
    run(start() + std::vector<step>{
                      {R"({"op":"regen.get","name":"energy","every":1,"max":3153600000})",
                       body(R"({"value":3153600000,"max":3153600000,"every":1,"at":"2026-01-05T12:00:00Z"})")},
                      {R"({"op":"regen.get","name":"energy","every":1,"max":3153600001})", refused("1", "3153600001")},
                      {R"({"op":"regen.get","name":"energy","every":0,"max":1})", refused("0", "1")},
                      {R"({"op":"regen.get","name":"energy","every":60,"max":-1})", refused("60", "-1")},
                      {R"({"op":"regen.spend","name":"energy","every":60,"max":5,"amount":-2})", trap("amount -2 must not be negative")},
                  });
}

// Steps traced: the credit of 0 answers 10 without writing. The overflow is 6 + maxInt64. While
// the list holds only "gems", gold is refused. After the null body lifts the list, gold's old
// balance of 6 is intact and grows to 7. bob's wallet starts empty.
TEST(HostLedger, BalancesAndAssets) {
    run(start() + std::vector<step>{
                      {R"({"op":"ledger.credit","asset":"gold","amount":10})", number(10)},
                      {R"({"op":"ledger.debit","asset":"gold","amount":11})", insufficient()},
                      {R"({"op":"ledger.balance","asset":"gold"})", number(10)},
                      {R"({"op":"ledger.credit","asset":"gold","amount":0})", number(10)},
                      {R"({"op":"ledger.debit","asset":"gold","amount":4})", number(6)},
                      {R"({"op":"ledger.credit","asset":"gold","amount":-1})", trap("amount -1 must not be negative")},
                      {R"({"op":"ledger.credit","asset":"gold","amount":9223372036854775807})",
                       trap("adding 9223372036854775807 to 6 overflows")},
                      {R"({"op":"test.assets","body":["gems"]})", empty},
                      {R"({"op":"ledger.credit","asset":"gold","amount":1})", trap(R"(asset "gold" is not in the release)")},
                      {R"({"op":"ledger.credit","asset":"gems","amount":1})", number(1)},
                      {R"({"op":"test.assets","body":null})", empty},
                      {R"({"op":"ledger.credit","asset":"gold","amount":1})", number(7)},
                      // Each player has a wallet of their own.
                      {at("bob", "2026-01-05T12:00:00Z"), empty},
                      {R"({"op":"ledger.balance","asset":"gold"})", number(0)},
                  });
}

}  // namespace
}  // namespace ostrel::host::testing
