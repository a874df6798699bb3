// Counters, values, regen meters and the wallet: the keyed state of players and of the shared part.
#include <algorithm>
#include <limits>

#include "base/failure.h"
#include "host/state.h"

namespace ostrel::host {

namespace {

// The overflow checks below compare against this before adding, as in `n > maxInt64 - amount`, so
// a sum is refused before it can wrap. The check is sound only because every caller has passed the
// amount through notNegative first.
constexpr std::int64_t maxInt64 = std::numeric_limits<std::int64_t>::max();
// 100 years of 365 days: the longest refill from zero a regen rule may take.
constexpr std::int64_t maxRefill = 3153600000;

// A negative amount fails the whole request; the tests show the message coming back as the
// request's trap.
void notNegative(std::int64_t amount) {
    if (amount < 0) fail("amount {} must not be negative", amount);
}

// Writes `"key":n` with no comma on either side, so callers add separators. The key is written
// without escaping, so only plain literal names fit. Example: key "value" and n 5 give
// `"value":5`.
void appendNumberMember(std::string& out, std::string_view key, std::int64_t n) {
    out += '"';
    out += key;
    out += "\":";
    out += std::to_string(n);
}

// When appendTime cannot write the instant, the request fails with a fixed message that names the
// year range.
void appendTimeMember(std::string& out, std::string_view key, const instant& t) {
    out += '"';
    out += key;
    out += "\":";
    if (!appendTime(out, t))
        fail("json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of range [0,9999]");
}

}  // namespace

// Checks the request against its declaration and key rules, then reads the stored entry without
// changing it. `stored` stays null when nothing is stored. For a periodic primitive, a start
// before the current period's start makes the number read as 0 and moves the start to that period.
// Only a later store writes that back. Example: a daily counter added to on one day reads 0 the
// next day, even though the old entry is still in `entries`.
entryRead readEntry(test& t, const testState& state, std::string_view kind, const request& r) {
    auto d = t.described.primitives.find(r.name);
    // A name declared with another type gets the same message as an undeclared one.
    if (d == t.described.primitives.end() || d->second.type != kind) fail("{} {} is not declared", kind, quote(r.name));
    const testPrimitive& decl = d->second;
    if (!decl.keyed && !r.key.empty()) fail("{} {} is not keyed", kind, quote(r.name));
    if (decl.keyed && r.key.empty()) fail("empty record key for {} {}", kind, quote(r.name));
    checkKey(kind, r.name, r.key);
    // A fast primitive with a period is accepted when declared and refused only here, each time it
    // is read.
    if (decl.fast && !decl.period.empty()) fail("the fast {} {} has a period", kind, quote(r.name));

    entryRead e;
    e.decl = &decl;
    // Entries of every name and key share one map, under the combined key from joinKey.
    auto it = state.entries.find(t.joinKey(r.name, r.key));
    if (it != state.entries.end()) {
        e.stored = &it->second;
        e.number = it->second.number;
        e.start = it->second.start;
    }
    // An entry that is not stored has the default start, which is earlier than any period start,
    // so it takes the current period's start. A counter then stores that start with its number.
    if (!decl.period.empty()) {
        instant p = t.periodStartOf(t.now, decl.period);
        if (e.start < p) {
            e.number = 0;
            e.start = p;
        }
    }
    return e;
}

// operator[] creates a default entry when none exists. Callers reach this only after all their
// checks pass, so a refused request stores nothing.
testEntry& storeEntry(test& t, shared<testState>& target, const request& r) {
    return target.write().entries[t.joinKey(r.name, r.key)];
}

// set always stores, even 0. An add or spend of 0 stores nothing and only answers the current
// number. Any other op is a plain read. A refused spend answers only the error, so its number
// stays 0.
void applyCounter(test& t, shared<testState>& target, const request& r, response& a) {
    entryRead e = readEntry(t, target.read(), "counter", r);
    if (r.op == "counter.spend" && e.decl->fast)
        fail("the fast counter {} cannot be spent: it may lose its last writes", quote(r.name));
    notNegative(r.amount);
    std::int64_t n = e.number;
    bool store = false;
    if (r.op == "counter.set") {
        n = r.amount;
        store = true;
    } else if (r.op == "counter.add" && r.amount != 0) {
        // Example: n 9223372036854775807 and amount 1 fail here, because maxInt64 - 1 is below n.
        if (n > maxInt64 - r.amount) fail("adding {} to {} overflows", r.amount, n);
        n += r.amount;
        store = true;
    } else if (r.op == "counter.spend" && r.amount != 0) {
        if (n < r.amount) {
            a.error = "insufficient";
            return;
        }
        n -= r.amount;
        store = true;
    }
    if (store) {
        testEntry& s = storeEntry(t, target, r);
        s.number = n;
        // The start from readEntry is kept, so the stored number stays tied to the period it was
        // counted in.
        s.start = e.start;
    }
    a.number = n;
}

// A put replaces the whole entry with a fresh one, so no number or start survives from before. A
// JSON null body counts as present and is stored. A delete writes only when an entry exists, and a
// get sets found only then.
void applyValue(test& t, shared<testState>& target, const request& r, response& a) {
    entryRead e = readEntry(t, target.read(), "value", r);
    if (r.op == "value.put") {
        // r.sent is the body as sent. Example: a string of 16383 characters plus its two quotes is
        // 16385 bytes, one over a limit of 16384.
        if (r.sent.size() > maxBody) fail("value is {} bytes, at most {}", r.sent.size(), maxBody);
        if (!r.hasBody) fail("value body is not valid JSON");
        testEntry& s = storeEntry(t, target, r);
        s = testEntry{};
        s.body = r.body;
    } else if (r.op == "value.delete") {
        if (e.stored) target.write().entries.erase(t.joinKey(r.name, r.key));
    } else if (e.stored) {
        a.found = true;
        a.body = e.stored->body;
    }
}

void applyRegen(test& t, shared<testState>& target, const request& r, response& a) {
    entryRead e = readEntry(t, target.read(), "regen", r);
    // every < 1 is tested first, so the division never sees zero. Keeping max ≤ maxRefill / every
    // bounds every * max, so the later products every * (max - v) and points * every cannot
    // overflow. Example: every 1 allows max 3153600000 but not 3153600001.
    if (r.every < 1 || r.max < 0 || r.max > maxRefill / r.every)
        fail("regen {}: rule every {} s, max {}: every is at least 1, max is not negative and a refill from zero "
             "takes at most 100 years",
             quote(r.name), r.every, r.max);
    notNegative(r.amount);

    // A meter with no stored entry reads as full, anchored at now.
    std::int64_t v = r.max;
    instant anchor = t.now;
    if (e.stored) {
        v = e.number;
        // Refill is worked out on each read and never stored by a get. A value at or above max
        // skips refill, so added points above max are kept. Whole points are counted from the
        // anchor, and a clock behind the anchor gives 0 points. The anchor moves forward only by
        // whole points, which keeps progress toward the next point. Example: stored 0 at 12:00,
        // every 60, max 5, read at 12:02:30: elapsed is 150, so points is 2, v is 2 and the anchor
        // is 12:02:00.
        if (v < r.max && !e.start.isZero()) {
            std::int64_t elapsed = secondsBetween(e.start, t.now);
            std::int64_t points = elapsed < 0 ? 0 : elapsed / r.every;
            if (points < r.max - v) {
                v += points;
                anchor = addSeconds(e.start, points * r.every);
            } else {
                v = r.max;
            }
        }
    }

    // The body is built by hand, with members in a fixed order. nextAt and fullAt appear only
    // below max. Example: v 2 anchored at 12:02:00 with every 60 and max 5 gives nextAt 12:03:00
    // and fullAt 12:02:00 + 180 s = 12:05:00.
    if (r.op == "regen.get") {
        std::string& out = a.body;
        out = "{";
        appendNumberMember(out, "value", v);
        out += ',';
        appendNumberMember(out, "max", r.max);
        out += ',';
        appendNumberMember(out, "every", r.every);
        out += ',';
        if (v < r.max) {
            instant next = addSeconds(anchor, r.every);
            instant full = addSeconds(anchor, r.every * (r.max - v));
            if (!next.isZero()) {
                appendTimeMember(out, "nextAt", next);
                out += ',';
            }
            if (!full.isZero()) {
                appendTimeMember(out, "fullAt", full);
                out += ',';
            }
        }
        appendTimeMember(out, "at", t.now);
        out += '}';
        return;
    }

    // fill never lowers a value that is above max. Any op other than get, fill and spend adds the
    // amount.
    std::int64_t goal = v;
    if (r.op == "regen.fill") {
        goal = std::max(v, r.max);
    } else if (r.op == "regen.spend") {
        if (v < r.amount) {
            a.error = "insufficient";
            return;
        }
        goal = v - r.amount;
    } else {
        if (v > maxInt64 - r.amount) fail("adding {} to {} overflows", r.amount, v);
        goal = v + r.amount;
    }
    // Nothing is stored unless the value changes, so a fill on a full meter writes nothing.
    // Reaching max resets the anchor to now, because no refill is pending. Below max, the anchor
    // keeps partial progress. Example: spending 1 at 12:02:30 from v 2 (anchor 12:02:00) stores 1
    // at 12:02:00, so nextAt stays 12:03:00.
    if (goal != v) {
        if (goal >= r.max) anchor = t.now;
        testEntry& s = storeEntry(t, target, r);
        s.number = goal;
        s.start = anchor;
    }
}

// A null player means a shared timer is running. A null asset list lets any asset through, and a
// set list must contain the asset. A missing balance reads as 0. ledger.balance and any amount of
// 0 only answer; nothing is written.
void applyLedger(test& t, shared<testState>* player, const request& r, response& a) {
    if (!player) fail("the shared timer {} runs for no player and has no wallet", t.runningFunction());
    if (t.assets && std::find(t.assets->begin(), t.assets->end(), r.asset) == t.assets->end())
        fail("asset {} is not in the release", quote(r.asset));
    notNegative(r.amount);
    const auto& balances = player->read().balances;
    auto it = balances.find(r.asset);
    std::int64_t b = it == balances.end() ? 0 : it->second;
    if (r.op == "ledger.debit") {
        if (b < r.amount) {
            a.error = "insufficient";
            return;
        }
        b -= r.amount;
    } else if (r.op == "ledger.credit") {
        if (b > maxInt64 - r.amount) fail("adding {} to {} overflows", r.amount, b);
        b += r.amount;
    }
    if (r.op != "ledger.balance" && r.amount != 0) player->write().balances[r.asset] = b;
    a.number = b;
}

}  // namespace ostrel::host
