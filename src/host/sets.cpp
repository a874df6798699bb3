// Sets of strings or integers in the players' and the shared part's state, and sorted sets (leaderboards)
// of the whole module.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <utility>
#include <type_traits>

#include "base/failure.h"
#include "host/state.h"

namespace ostrel::host {

namespace {

// Fast sets are bounded by this member count instead of by the byte size that limits plain sets.
constexpr std::size_t maxFastMembers = 100000;
// Scores run from 0 to 2^53 = 9007199254740992 inclusive; sets and adds that would leave this
// range are refused.
constexpr std::int64_t maxScore = std::int64_t{1} << 53;
// sortedSet.top takes 1 to this many members.
constexpr std::int64_t maxTop = 1000;

// A 24-byte buffer holds any int64 in decimal (at most 20 characters with the sign), so the error
// code of to_chars is not checked.
void appendInt(std::string& out, std::int64_t n) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, static_cast<std::size_t>(end - buf));
}

// Gives the length appendInt would append without building a string; it feeds the byte count of
// integer sets.
std::size_t intSize(std::int64_t n) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
    return static_cast<std::size_t>(end - buf);
}

template <typename T>
void appendMember(std::string& out, const T& m) {
    if constexpr (std::is_same_v<T, std::string>)
        appendQuoted(out, m);
    else
        appendInt(out, m);
}

// The number of bytes the member adds to the set's JSON list; the running size stored in each
// entry is built from these counts.
template <typename T>
std::size_t memberSize(const T& m) {
    if constexpr (std::is_same_v<T, std::string>)
        return json::quoteString(m).size();
    else
        return intSize(m);
}

// Picks the entry's string or integer list by member type; Entry is deduced, so the same call
// serves const and mutable entries.
template <typename T, typename Entry>
auto& membersOf(Entry& e) {
    if constexpr (std::is_same_v<T, std::string>)
        return e.strings;
    else
        return e.integers;
}

// Members are kept sorted and unique, so one lower_bound gives both whether the member is present
// and where it would go. Only an add of an absent member or a remove of a present one calls
// storeEntry; other ops, set.has included, only set found. The size tracked is that of the JSON
// list: adding 10 to an empty set gives 2 + 2 = 4 ("[10]"), then adding 1 gives 4 + 1 + 1 = 6
// ("[1,10]").
template <typename T>
void applyMembers(test& t, shared<testState>& target, const entryRead& e, const T& member, const request& r,
                  response& a) {
    static const std::vector<T> none;
    const std::vector<T>& members = e.stored ? membersOf<T>(*e.stored) : none;
    std::size_t count = members.size();
    auto at = std::lower_bound(members.begin(), members.end(), member);
    std::size_t index = static_cast<std::size_t>(at - members.begin());
    bool found = at != members.end() && *at == member;
    a.found = found;
    // An entry that was never stored counts as the empty list "[]", 2 bytes.
    std::size_t size = e.stored ? e.stored->size : 2;
    if (r.op == "set.add" && !found) {
        // Fast sets cap the length of string members and the member count, but not the byte size.
        if (e.decl->fast) {
            if constexpr (std::is_same_v<T, std::string>) {
                if (member.size() > maxKey) fail("a member of the fast set {} must be at most {} bytes", quote(r.name), maxKey);
            }
            if (count >= maxFastMembers)
                fail("the fast set {} holds {} members, at most {}", quote(r.name), count, maxFastMembers);
        }
        std::size_t grown = size + memberSize(member) + (count > 0 ? 1 : 0);
        if (!e.decl->fast && grown > maxBody) fail("set {} is {} bytes, at most {}", quote(r.name), grown, maxBody);
        // storeEntry is reached only after every check above has passed.
        testEntry& s = storeEntry(t, target, r);
        auto& list = membersOf<T>(s);
        list.insert(list.begin() + static_cast<std::ptrdiff_t>(index), member);
        s.size = grown;
    } else if (r.op == "set.remove" && found) {
        testEntry& s = storeEntry(t, target, r);
        auto& list = membersOf<T>(s);
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(index));
        // Removing drops the member and a comma unless it was the only one: from "[1,10]" (6),
        // removing 10 gives 6 - 2 - 1 = 3 ("[1]"); then removing 1 gives 3 - 1 - 0 = 2.
        s.size = size - memberSize(member) - (count > 1 ? 1 : 0);
    }
}

// set.count answers with the number of members; any other read answers with the JSON array in
// stored order, which for strings is byte order, so "B" comes before "a".
template <typename T>
void listMembers(const entryRead& e, const request& r, response& a) {
    static const std::vector<T> none;
    const std::vector<T>& members = e.stored ? membersOf<T>(*e.stored) : none;
    if (r.op == "set.count") {
        a.number = static_cast<std::int64_t>(members.size());
        return;
    }
    std::string& out = a.body;
    out = "[";
    for (std::size_t i = 0; i < members.size(); i++) {
        if (i > 0) out += ',';
        appendMember(out, members[i]);
    }
    out += ']';
}

}  // namespace

// The member type is checked on every op, lists included. Membership ops decode the raw body by
// that type and, when it does not fit, quote it as it was sent.
void applySet(test& t, shared<testState>& target, const request& r, response& a) {
    entryRead e = readEntry(t, target.read(), "set", r);
    const std::string& type = e.decl->member;
    if (type != "string" && type != "integer") fail("set {} has the unknown member type {}", quote(r.name), quote(type));
    bool integers = type == "integer";
    if (r.op == "set.list" || r.op == "set.count") {
        if (integers)
            listMembers<std::int64_t>(e, r, a);
        else
            listMembers<std::string>(e, r, a);
        return;
    }
    if (integers) {
        std::int64_t member = 0;
        if (!decodeInt64(r.body, member))
            fail("the member {} is not a {} of the set {}", r.sent, "int64", quote(r.name));
        applyMembers(t, target, e, member, r, a);
    } else {
        std::string member;
        if (!decodeString(r.body, member))
            fail("the member {} is not a {} of the set {}", r.sent, "string", quote(r.name));
        applyMembers(t, target, e, member, r, a);
    }
}

namespace {

// byMember is sorted by member bytes, with names read from the shared buffer through b.member.
// Gives the first entry not less than member; callers still compare for equality.
auto memberAt(const board& b, std::string_view member) {
    return std::lower_bound(b.byMember.begin(), b.byMember.end(), member,
                            [&b](const board::ranked& entry, std::string_view m) { return b.member(entry) < m; });
}

// Reuses the const search and turns its position into a mutable iterator by offset.
auto memberAt(board& b, std::string_view member) {
    return b.byMember.begin() + (memberAt(std::as_const(b), member) - b.byMember.cbegin());
}

// byScore is sorted ascending by score, then by member. Searching with the empty member finds the
// first entry of that score, since no name sorts before the empty one.
auto scoreAt(const board& b, std::int64_t score, std::string_view member) {
    return std::lower_bound(b.byScore.begin(), b.byScore.end(), member,
                            [&b, score](const board::ranked& entry, std::string_view m) {
                                return entry.score < score || (entry.score == score && b.member(entry) < m);
                            });
}

auto scoreAt(board& b, std::int64_t score, std::string_view member) {
    return b.byScore.begin() + (scoreAt(std::as_const(b), score, member) - b.byScore.cbegin());
}

// The member's score, when it has one.
const std::int64_t* scoreOf(const board& b, std::string_view member) {
    auto it = memberAt(b, member);
    return it != b.byMember.end() && b.member(*it) == member ? &it->score : nullptr;
}

// Writes the members that are left one after another again, once removed ones take more room than they do.
void compact(board& b) {
    // Compacts only once unused bytes reach 4096 and half the buffer: with 10000 bytes of names,
    // 5000 unused compacts, 3000 does not.
    if (b.unused < 4096 || b.unused < b.names.size() / 2) return;
    // These places are found while every offset still points into the old buffer, since byScore
    // entries cannot be matched to their names once byMember has been rewritten.
    std::vector<std::size_t> index(b.byScore.size());  // each member's place in byMember
    for (std::size_t i = 0; i < b.byScore.size(); i++)
        index[i] = static_cast<std::size_t>(memberAt(std::as_const(b), b.member(b.byScore[i])) - b.byMember.cbegin());
    std::string names;
    names.reserve(b.names.size() - b.unused);
    for (board::ranked& r : b.byMember) {
        auto at = static_cast<std::uint32_t>(names.size());
        names.append(b.member(r));
        r.at = at;
    }
    // Each score entry takes the new offset of its byMember twin.
    for (std::size_t i = 0; i < b.byScore.size(); i++) b.byScore[i].at = b.byMember[index[i]].at;
    b.names = std::move(names);
    b.unused = 0;
}

// The score entry is erased first, because finding it needs it->score and the name, both of which
// the byMember erase would invalidate. The removed name stays in names, counted in unused until
// compact rewrites them.
void removeMember(board& b, std::string_view member) {
    auto it = memberAt(b, member);
    if (it == b.byMember.end() || b.member(*it) != member) return;
    b.byScore.erase(scoreAt(b, it->score, member));
    b.total -= static_cast<std::uint64_t>(it->score);
    b.unused += it->size;
    b.byMember.erase(it);
    compact(b);
}

void setScore(board& b, std::string_view member, std::int64_t score) {
    auto it = memberAt(b, member);
    if (it == b.byMember.end() || b.member(*it) != member) {
        // Offsets and sizes are stored in 32 bits, so the buffer may not grow past that.
        if (b.names.size() > std::numeric_limits<std::uint32_t>::max() - member.size())
            fail("a sorted set holds at most {} bytes of members", std::numeric_limits<std::uint32_t>::max());
        // A new name goes at the end of the buffer, and the same record is inserted into both
        // orders.
        board::ranked r{score, static_cast<std::uint32_t>(b.names.size()), static_cast<std::uint32_t>(member.size())};
        b.byMember.insert(it, r);
        b.byScore.insert(scoreAt(b, score, member), r);
        b.names.append(member);
        b.total += static_cast<std::uint64_t>(score);
        return;
    }
    // A member that has a score keeps its place by member; by score, it moves past the entries between its
    // old and new place.
    std::int64_t old = it->score;
    it->score = score;
    b.total += static_cast<std::uint64_t>(score) - static_cast<std::uint64_t>(old);
    // byScore still holds the old score, so from finds the entry itself; to is searched with the
    // entry still in place. Moving up in [5,10,20], 5 to 15 gives from 0 and to 2: shifting left
    // gives [10,10,20], then [10,15,20]. Moving down, 20 to 7 gives from 2 and to 1: shifting
    // right gives [5,10,10], then [5,7,10]. An unchanged score gives to == from and only rewrites
    // the entry.
    auto from = scoreAt(b, old, member);
    auto to = scoreAt(b, score, member);
    board::ranked moved = *from;
    moved.score = score;
    if (to > from) {
        std::copy(from + 1, to, from);
        *(to - 1) = moved;
    } else {
        std::copy_backward(to, from, from + 1);
        *to = moved;
    }
}

// One member of a top: {"member":M,"score":N,"place":P}, after a comma unless it is the first. Members
// that need no escape (the usual ones) are copied whole.
void appendRanked(std::string& out, std::string_view member, std::int64_t score, std::int64_t place, bool first) {
    // open carries its leading comma; the first element drops it with substr(1).
    constexpr std::string_view open = ",{\"member\":\"", scoreKey = "\",\"score\":", placeKey = ",\"place\":";
    // Members within maxKey and without any byte needing escape are written raw; others go through
    // appendQuoted.
    bool plain = member.size() <= maxKey;
    for (std::size_t i = 0; plain && i < member.size(); i++)
        plain = !needsEscape(member[i]);
    if (!plain) {
        out += first ? "{\"member\":" : ",{\"member\":";
        appendQuoted(out, member);
        out += ",\"score\":";
        appendInt(out, score);
        out += ",\"place\":";
        appendInt(out, place);
        out += '}';
        return;
    }
    out.append(first ? open.substr(1) : open);
    out.append(member);
    out.append(scoreKey);
    appendInt(out, score);
    out.append(placeKey);
    appendInt(out, place);
    out += '}';
}

// Places follow competition ranking: equal scores share the place of the first of them, and the
// next score takes its position, so 20, 20, 10, 5 get 1, 1, 3, 4.
template <typename It>
void appendTop(std::string& out, const board& b, It first, It last, std::int64_t count) {
    out = "[";
    std::int64_t position = 0, place = 0, previous = 0;
    for (It it = first; it != last && position < count; ++it) {
        position++;
        if (position == 1 || it->score != previous) place = position;
        previous = it->score;
        appendRanked(out, b.member(*it), it->score, place, position == 1);
    }
    out += ']';
}

}  // namespace

void applySortedSet(test& t, shared<boards>& sets, const request& r, response& a) {
    auto d = t.described.primitives.find(r.name);
    if (d == t.described.primitives.end() || d->second.type != "sortedSet")
        fail("sorted set {} is not declared", quote(r.name));
    const testPrimitive& decl = d->second;
    // The key may not hold a slash or a zero byte, and the board id below joins its parts with
    // slashes.
    if (r.key.size() > maxKey || r.key.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
        fail("a key of the sorted set {} must be at most {} bytes without a slash or a zero byte", quote(r.name), maxKey);
    if (!r.order.empty() && r.order != "asc" && r.order != "desc")
        fail("the order of the sorted set {} is {} or {}, not {}", quote(r.name), "desc", "asc", quote(r.order));
    // An empty order means descending.
    bool ascending = r.order == "asc";
    const std::string& op = r.op;
    bool write = op == "sortedSet.add" || op == "sortedSet.set" || op == "sortedSet.remove" || op == "sortedSet.best";
    if (r.previous) {
        if (r.period.empty()) fail("sorted set {} has no period, so no previous one", quote(r.name));
        if (write) fail("the previous period of the sorted set {} is read only", quote(r.name));
    }

    // The board: name, key, period with its start, and order.
    std::string id = t.joinKey(r.name, r.key);
    if (!r.period.empty()) {
        instant p = t.periodStartOf(t.now, r.period);
        // The previous period is the one holding the instant one nanosecond before the current
        // period's start.
        if (r.previous) p = t.periodStartOf(addNanos(p, -1), r.period);
        id += '/';
        id += r.period;
        id += '/';
        appendInt(id, p.seconds);
        id += '.';
        appendInt(id, p.nanos);
    }
    id += ascending ? "/asc" : "/desc";

    bool whole = op == "sortedSet.top" || op == "sortedSet.count" || op == "sortedSet.total";
    if (!whole && (r.member.empty() || r.member.size() > maxKey || r.member.find('\0') != std::string::npos))
        fail("a member of the sorted set {} must be 1 to {} bytes without a zero byte", quote(r.name), maxKey);

    // b stays null for a board never written; reads then treat it as empty.
    const board* b = nullptr;
    if (auto it = sets.read().find(id); it != sets.read().end()) b = &it->second.read();
    std::int64_t score = 0;
    bool present = false;
    if (b && !whole) {
        if (const std::int64_t* s = scoreOf(*b, r.member)) {
            score = *s;
            present = true;
        }
    }

    if (!write) {
        if (op == "sortedSet.rank") {
            if (!present) return;
            a.found = true;
            // Rank is one more than the number of strictly better scores. Descending over
            // [5,10,20,20], the rank of 10 counts the entries from the first score of at least 11
            // (index 2) to the end, 2, giving 3. score + 1 cannot overflow, since scores are at
            // most 2^53.
            std::size_t better = ascending ? static_cast<std::size_t>(scoreAt(*b, score, "") - b->byScore.begin())
                                           : static_cast<std::size_t>(b->byScore.end() - scoreAt(*b, score + 1, ""));
            a.number = static_cast<std::int64_t>(better) + 1;
        } else if (op == "sortedSet.count") {
            a.number = b ? static_cast<std::int64_t>(b->byMember.size()) : 0;
        } else if (op == "sortedSet.score") {
            // An absent member answers score 0 with found false.
            a.number = score;
            a.found = present;
        } else if (op == "sortedSet.total") {
            if (!decl.total) fail("the sorted set {} keeps no total; declare it with the tag option total", quote(r.name));
            a.number = b ? static_cast<std::int64_t>(b->total) : 0;
        } else {
            if (r.amount < 1 || r.amount > maxTop)
                fail("the top of the sorted set {} takes 1 to {} members, not {}", quote(r.name), maxTop, r.amount);
            if (!b)
                a.body = "[]";
            else if (ascending)
                appendTop(a.body, *b, b->byScore.begin(), b->byScore.end(), r.amount);
            else
                appendTop(a.body, *b, b->byScore.rbegin(), b->byScore.rend(), r.amount);
        }
        return;
    }

    // Checked for every write, remove included, where the amount is unused.
    if (r.amount < 0 || r.amount > maxScore) fail("score {} must be from 0 to {}", r.amount, maxScore);
    // An absent member counts as score 0.
    if (op == "sortedSet.add" && score + r.amount > maxScore)
        fail("adding {} to the score {} goes over {}", r.amount, score, maxScore);
    // write() is reached only when something changes, so a write that changes nothing never
    // creates the board.
    auto written = [&]() -> board& { return sets.write()[id].write(); };
    if (op == "sortedSet.set") {
        setScore(written(), r.member, r.amount);
    } else if (op == "sortedSet.best") {
        std::int64_t best = r.amount;
        // best keeps the lower score in ascending order and the higher in descending, and writes
        // only for an absent member or a changed score.
        if (present) best = ascending ? std::min(score, r.amount) : std::max(score, r.amount);
        if (!present || best != score) setScore(written(), r.member, best);
    } else if (op == "sortedSet.remove") {
        if (present) removeMember(written(), r.member);
    } else if (r.amount > 0) {
        setScore(written(), r.member, score + r.amount);
    }
}

}  // namespace ostrel::host
