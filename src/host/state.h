// The state of one test: the module's declarations, the clock, the players' and the shared part's data,
// catalogs, profiles, events, timers, and the running call with its private copies.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.h"
#include "host/clock.h"
#include "host/request.h"

namespace ostrel::host {

// Names, ids and joined keys are short: they are hashed eight bytes at a time. Nothing the host answers
// depends on the order of a map's entries.
struct stringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const {
        const char* p = s.data();
        std::size_t n = s.size();
        std::uint64_t h = 0x9e3779b97f4a7c15ull ^ n;
        for (; n >= 8; p += 8, n -= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            h = (h ^ w) * 0xbf58476d1ce4e5b9ull;
            h ^= h >> 31;
        }
        std::uint64_t w = 0;
        for (std::size_t i = 0; i < n; i++) w |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
        h = (h ^ w) * 0x94d049bb133111ebull;
        return static_cast<std::size_t>(h ^ (h >> 29));
    }
};

template <typename V>
using stringMap = std::unordered_map<std::string, V, stringHash, std::equal_to<>>;

// A value shared until someone writes to it: a call's copies of the test's data cost nothing until the
// call writes, and then the written part is copied whole, so no write of a call reaches the test.
template <typename T>
class shared {
public:
    shared() : p_(std::make_shared<T>()) {}
    const T& read() const { return *p_; }
    T& write() {
        if (p_.use_count() > 1) p_ = std::make_shared<T>(*p_);
        return *p_;
    }

private:
    std::shared_ptr<T> p_;
};

// ---- declarations ----

struct testPrimitive {
    std::string type, period, member, owner;
    bool keyed = false, total = false, fast = false;
};

struct testCatalog {
    std::string key, window;
    std::vector<std::string> indexes;
    bool exclusive = false;
};

struct testManifest {
    std::string module;
    stringMap<char> requires_;  // the names only
    stringMap<testPrimitive> primitives;
    stringMap<testCatalog> content;
    stringMap<char> events;
    stringMap<std::string> timers;  // name to owner
};

// Reads the keys of a built manifest that the host uses; all others are ignored.
testManifest decodeManifest(std::string_view body);

// ---- data ----

// A stored entry of a counter, value, set or regen meter.
struct testEntry {
    std::int64_t number = 0;
    std::string body;  // a value's JSON
    instant start;
    // A set's members in ascending order; only one of the two lists is used, by the set's member type.
    std::vector<std::string> strings;
    std::vector<std::int64_t> integers;
    std::size_t size = 2;  // a set's members encoded as a JSON array, in bytes
};

struct testTimer {
    std::string name, key;
    instant at;
    std::string payload;  // JSON
    std::int64_t scheduled = 0;
};

// Entries and timers are keyed by name and record key joined with a zero byte (keys never hold one).
struct testState {
    stringMap<testEntry> entries;
    stringMap<std::int64_t> balances;
    stringMap<testTimer> timers;
};

// One sorted set: members with scores, kept twice in flat sorted lists (by member for lookups, by score and
// member for ranks and tops). The lists hold plain records that name their member by its place in `names`,
// so that a call's copy of a board is three copies of contiguous memory and moving a member within a list
// moves a few bytes.
struct board {
    struct ranked {
        std::int64_t score;
        std::uint32_t at, size;  // the member is names[at, at + size)
    };
    std::string names;  // the members one after another; a removed member's bytes stay until compacted
    std::size_t unused = 0;  // bytes of names that no member uses
    std::vector<ranked> byMember;
    std::vector<ranked> byScore;
    std::uint64_t total = 0;  // the sum of all scores, wrapping as 64-bit integers do

    std::string_view member(const ranked& r) const { return {names.data() + r.at, r.size}; }
};

using boards = stringMap<shared<board>>;

struct testEvent {
    std::string name, player, payload;
};

struct contentRow {
    std::string text;  // the row's JSON as sent
    std::string key;   // the value of the catalog's key field, when it has one
    json::value value;
    bool hasWindow = false;
    instant start, end;
};

struct profile {
    std::string nickname, avatar;
};

struct testCall {
    std::string function;
    bool mutation = false;
    std::string playerId;                   // whose state was copied
    std::optional<shared<testState>> player;  // none while a timer of the shared part runs
    shared<testState> project;
    shared<boards> sets;
    std::vector<testEvent> emitted;
    int operations = 0;
};

// A host-side refusal of a request: answered as the answer's trap, never fatal.
struct trap {
    std::string message;
};

template <typename... Args>
[[noreturn]] void fail(fmt::format_string<Args...> format, Args&&... args) {
    throw trap{fmt::format(format, std::forward<Args>(args)...)};
}

inline constexpr int maxOperations = 1000;
inline constexpr std::size_t maxKey = 128;
inline constexpr std::size_t maxBody = 16384;

class test {
public:
    test();

    // Answers one request; a trap is thrown as `trap`.
    void answer(const request& r, response& a);

    // ---- what the operations share (the rest of the class is used by the operation files) ----
    testManifest described;
    instant now;
    std::int64_t dayStart = 0;
    std::optional<std::vector<std::string>> assets;
    stringMap<std::vector<contentRow>> content;
    stringMap<shared<testState>> players;
    stringMap<profile> profiles;
    shared<testState> project;
    shared<boards> sets;
    std::string player;
    std::vector<testEvent> emitted;
    std::optional<testCall> call;
    std::int64_t scheduled = 0;

    std::string scratch;  // the joined key of the entry at hand

    const std::string& runningFunction() const;
    const std::string& joinKey(std::string_view name, std::string_view key);
    instant periodStartOf(const instant& at, std::string_view period) const;

private:
    void reset(const request& r);
    void begin(const request& r);
    void finish(const request& r);
    void operate(const request& r, response& a);
};

// The entry of a counter, value, set or regen meter as read: its declaration, what is stored (or null)
// and the number and start, reset to the current period's start for periodic primitives.
struct entryRead {
    const testPrimitive* decl = nullptr;
    const testEntry* stored = nullptr;
    std::int64_t number = 0;
    instant start;
};
entryRead readEntry(test& t, const testState& state, std::string_view kind, const request& r);
testEntry& storeEntry(test& t, shared<testState>& target, const request& r);

// The operations, by group. `target` is the state the owner of the primitive or timer chose.
void checkKey(std::string_view kind, std::string_view name, std::string_view key);
void applyCounter(test& t, shared<testState>& target, const request& r, response& a);
void applyValue(test& t, shared<testState>& target, const request& r, response& a);
void applyRegen(test& t, shared<testState>& target, const request& r, response& a);
void applyLedger(test& t, shared<testState>* player, const request& r, response& a);
void applySet(test& t, shared<testState>& target, const request& r, response& a);
void applySortedSet(test& t, shared<boards>& sets, const request& r, response& a);
void putContent(test& t, const request& r, response& a);
void applyContent(test& t, const request& r, response& a);
void emit(test& t, const request& r, response& a);
void listEmitted(test& t, const request& r, response& a);
void schedule(test& t, shared<testState>& target, const request& r, response& a);
void popDue(test& t, const request& r, response& a);
void callModule(test& t, const request& r, response& a);
void readProfiles(test& t, const request& r, response& a);

// Decoding helpers for bodies.
json::value parseBody(const request& r);
std::vector<std::string> stringList(const json::value& v, std::string_view type);

}  // namespace ostrel::host
