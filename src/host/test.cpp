/*
 * Answers one test's requests: requests under "test." set the manifest, clock, current player, day
 * start, assets, profiles and catalog rows, or report events and due timers, and every other
 * request goes to `operate`, which checks it and hands it to one operation. A module call runs on
 * copies of the player's state, the shared state and the sorted sets taken by `begin`; these share
 * storage with the test's data until written. `finish` puts the copies back and appends the call's
 * events only for a committed mutation. Outside a call, operations act on the test's own data
 * directly.
 */
#include "base/constants.h"
#include "base/failure.h"
#include "host/state.h"

namespace ostrel::host {

namespace {

// The groups of operations; each selects one function in the switch at the end of `operate`.
enum class group : std::uint8_t {
    counter, value, set, regen, sortedSet, ledger, content, moduleCall, eventEmit, timer, profiles
};

// An operation's group and whether it writes; a writing operation is refused inside a call that is
// not a mutation.
struct operation {
    group kind;
    bool write;
};

const stringMap<operation>& operations() {
    // Built once on first use. A name missing here makes `op` null in `operate`, which reports it
    // as unknown only after the checks for a missing player state.
    static const stringMap<operation> table = {
        {"counter.get", {group::counter, false}},      {"counter.add", {group::counter, true}},
        {"counter.spend", {group::counter, true}},     {"counter.set", {group::counter, true}},
        {"value.get", {group::value, false}},          {"value.put", {group::value, true}},
        {"value.delete", {group::value, true}},        {"set.add", {group::set, true}},
        {"set.remove", {group::set, true}},            {"set.has", {group::set, false}},
        {"set.list", {group::set, false}},             {"set.count", {group::set, false}},
        {"regen.get", {group::regen, false}},          {"regen.spend", {group::regen, true}},
        {"regen.add", {group::regen, true}},           {"regen.fill", {group::regen, true}},
        {"sortedSet.best", {group::sortedSet, true}},  {"sortedSet.add", {group::sortedSet, true}},
        {"sortedSet.set", {group::sortedSet, true}},   {"sortedSet.remove", {group::sortedSet, true}},
        {"sortedSet.score", {group::sortedSet, false}}, {"sortedSet.rank", {group::sortedSet, false}},
        {"sortedSet.top", {group::sortedSet, false}},  {"sortedSet.count", {group::sortedSet, false}},
        {"sortedSet.total", {group::sortedSet, false}}, {"ledger.balance", {group::ledger, false}},
        {"ledger.credit", {group::ledger, true}},      {"ledger.debit", {group::ledger, true}},
        {"content.list", {group::content, false}},     {"content.get", {group::content, false}},
        {"content.by", {group::content, false}},       {"content.active", {group::content, false}},
        {"content.current", {group::content, false}},  {"module.call", {group::moduleCall, false}},
        {"event.emit", {group::eventEmit, true}},      {"timer.at", {group::timer, true}},
        {"timer.cancel", {group::timer, true}},        {"player.profiles", {group::profiles, false}},
    };
    return table;
}

// Booleans are named "bool" in the messages; every other kind keeps the library's own name.
std::string_view jsonKind(const json::value& v) {
    switch (v.type()) {
        case json::kind::boolean: return "bool";
        default: return v.kindName();
    }
}

// A member that must be a JSON object (or null) when present.
const json::value* objectMember(json::objectReader& r, std::string_view field, std::string_view want) {
    // Absent and null both give null, so a `null` map reads as a missing one.
    const json::value* v = r.take(field);
    if (!v || v->isNull()) return nullptr;
    // Any other kind goes to `json::typeMismatch` with the reader's type name and the wanted Go
    // type.
    if (!v->isObject()) json::typeMismatch(*v, r.type(), field, want);
    return v;
}

}  // namespace

json::value parseBody(const request& r) {
    // A request with no body traps with the same text as parsing empty input.
    if (!r.hasBody) throw trap{"unexpected end of JSON input"};
    return json::parse(r.body);
}

// An empty array gives an empty list; a non-array names the whole value's kind and `type`, and a
// non-string item names that item's kind.
std::vector<std::string> stringList(const json::value& v, std::string_view type) {
    if (!v.isArray()) throw trap{fmt::format("json: cannot unmarshal {} into Go value of type {}", jsonKind(v), type)};
    std::vector<std::string> out;
    out.reserve(v.items().size());
    for (const json::value& item : v.items()) {
        if (!item.isString())
            throw trap{fmt::format("json: cannot unmarshal {} into Go value of type string", jsonKind(item))};
        out.push_back(item.text());
    }
    return out;
}

testManifest decodeManifest(std::string_view body) {
    json::value v = json::parse(body);
    json::objectReader r(v, "host.testManifest", false);
    testManifest m;
    r.read("module", m.module);
    // Only the names are kept; each value is dropped, as it is for events below.
    if (const json::value* requires_ = objectMember(r, "requires", "map[string]string"))
        for (const json::member& e : requires_->members()) m.requires_[e.key] = 0;
    if (const json::value* primitives = objectMember(r, "primitives", "map[string]host.testPrimitive")) {
        for (const json::member& e : primitives->members()) {
            json::objectReader pr(e.val, "host.testPrimitive", false);
            testPrimitive p;
            pr.read("type", p.type);
            pr.read("keyed", p.keyed);
            pr.read("period", p.period);
            pr.read("member", p.member);
            pr.read("total", p.total);
            pr.read("fast", p.fast);
            pr.read("owner", p.owner);
            pr.finish();
            m.primitives[e.key] = std::move(p);
        }
    }
    if (const json::value* content = objectMember(r, "content", "map[string]host.testCatalog")) {
        for (const json::member& e : content->members()) {
            json::objectReader cr(e.val, "host.testCatalog", false);
            testCatalog c;
            cr.read("key", c.key);
            // An absent or null index list leaves `indexes` empty.
            if (const json::value* indexes = cr.take("indexes"); indexes && !indexes->isNull()) {
                if (!indexes->isArray()) json::typeMismatch(*indexes, "testCatalog", "indexes", "[]string");
                c.indexes = stringList(*indexes, "[]string");
            }
            cr.read("window", c.window);
            cr.read("exclusive", c.exclusive);
            cr.finish();
            m.content[e.key] = std::move(c);
        }
    }
    if (const json::value* events = objectMember(r, "events", "map[string]json.RawMessage"))
        for (const json::member& e : events->members()) m.events[e.key] = 0;
    // Only each timer's owner is kept; a timer without one maps to an empty owner, which `operate`
    // resolves to the player's state because only "project" selects the shared state.
    if (const json::value* timers = objectMember(r, "timers", "map[string]host.testOwned")) {
        for (const json::member& e : timers->members()) {
            json::objectReader tr(e.val, "host.testOwned", false);
            std::string owner;
            tr.read("owner", owner);
            tr.finish();
            m.timers[e.key] = std::move(owner);
        }
    }
    r.finish();
    return m;
}

test::test() = default;

const std::string& test::runningFunction() const {
    // A static empty string keeps the returned reference valid when no call runs.
    static const std::string none;
    return call ? call->function : none;
}

// Builds the key in the shared `scratch` buffer, so the reference is overwritten by the next
// `joinKey`: use or copy it first. For example, ("visits", "k1") gives "visits", a zero byte, then
// "k1".
const std::string& test::joinKey(std::string_view name, std::string_view key) {
    scratch.assign(name);
    scratch += '\0';
    scratch.append(key);
    return scratch;
}

instant test::periodStartOf(const instant& at, std::string_view period) const {
    instant out;
    // `periodStart` uses `dayStart` as well; a period it does not know traps with the quoted name.
    if (!periodStart(at, period, dayStart, out)) fail("unknown period {}", quote(period));
    return out;
}

void checkKey(std::string_view kind, std::string_view name, std::string_view key) {
    // The zero byte is refused because it is the separator `joinKey` puts between name and key.
    if (key.size() > maxKey || key.find('\0') != std::string_view::npos)
        fail("a key of the {} {} must be at most {} bytes without a zero byte", kind, quote(name), maxKey);
}

void test::answer(const request& r, response& a) {
    std::string_view op = r.op;
    if (op == "hello") {
        // "hello" only reports the ABI level.
        a.abi = ABILevel;
        return;
    }
    if (op.starts_with("test.")) {
        if (op == "test.reset") return reset(r);
        if (op == "test.as") {
            if (!r.at) fail("{} needs the time at", op);
            now = *r.at;
            // A later `test.as` inside a call changes only `player`; the call keeps the player id
            // captured by `begin`.
            player = r.player;
            // Registers an empty state for the player so later operations find one; with `shared`
            // set no state is made, and a player without one gets a null `p` in `operate`.
            if (!r.shared) players.try_emplace(r.player);
            return;
        }
        if (op == "test.dayStart") {
            dayStart = r.amount;
            return;
        }
        if (op == "test.assets") {
            // Cleared first, so a null body, or a body that traps, leaves no asset list.
            assets.reset();
            json::value v = parseBody(r);
            if (!v.isNull()) assets = stringList(v, "[]string");
            return;
        }
        if (op == "test.profile") {
            // Setting a profile also registers the player's state.
            players.try_emplace(r.player);
            json::value v = parseBody(r);
            json::objectReader pr(v, "ostrel.Profile", false);
            profile p;
            pr.read("nickname", p.nickname);
            pr.read("avatar", p.avatar);
            pr.finish();
            profiles[r.player] = std::move(p);
            return;
        }
        if (op == "test.content") return putContent(*this, r, a);
        if (op == "test.emitted") return listEmitted(*this, r, a);
        if (op == "test.due") {
            // Without a time the request traps before any timer is popped.
            if (!r.at) fail("{} needs the time at", op);
            return popDue(*this, r, a);
        }
        if (op == "test.begin") return begin(r);
        if (op == "test.finish") return finish(r);
    }
    operate(r, a);
}

void test::reset(const request& r) {
    *this = test();
    if (r.hasBody) described = decodeManifest(r.body);
}

void test::begin(const request& r) {
    testCall c;
    c.function = r.function;
    c.mutation = r.mutation;
    c.playerId = player;
    // A current player without state leaves the call's `player` empty, so operations that reach a
    // player's data trap in `operate`.
    if (auto it = players.find(player); it != players.end()) c.player = it->second;
    c.project = project;
    c.sets = sets;
    // Replaces any call already open, discarding its copies.
    call = std::move(c);
}

void test::finish(const request& r) {
    // A query, or a call finished without `commit`, leaves the test's data as it was.
    if (call && call->mutation && r.commit) {
        // The call's copy goes back to the player it was taken from.
        if (call->player) players[call->playerId] = *call->player;
        project = call->project;
        sets = call->sets;
        // The call's events are appended in the order they were emitted.
        for (testEvent& e : call->emitted) emitted.push_back(std::move(e));
    }
    call.reset();
}

void test::operate(const request& r, response& a) {
    shared<testState>* p;
    shared<testState>* s;
    shared<boards>* boardsOf;
    bool mayWrite;
    if (call) {
        // Counted before any other check, so refused operations count too; the 1001st operation of
        // a call traps.
        if (++call->operations > maxOperations) fail("more than {} operations in one call", maxOperations);
        p = call->player ? &*call->player : nullptr;
        s = &call->project;
        boardsOf = &call->sets;
        mayWrite = call->mutation;
    } else {
        auto it = players.find(player);
        p = it == players.end() ? nullptr : &it->second;
        s = &project;
        boardsOf = &sets;
        // Outside a call every operation may write.
        mayWrite = true;
    }

    auto found = operations().find(r.op);
    const operation* op = found == operations().end() ? nullptr : &found->second;
    // The write check comes before owner resolution, so a query's write traps even for a name that
    // is not declared.
    if (op && op->write && !mayWrite) fail("write operation in a query: {}", r.op);

    std::string_view owner;
    // Timers find their owner among timers, everything else among primitives, both by `r.name`; a
    // name in neither gets an empty owner and the player's state.
    if (op && op->kind == group::timer) {
        if (auto t = described.timers.find(r.name); t != described.timers.end()) owner = t->second;
    } else if (auto d = described.primitives.find(r.name); d != described.primitives.end()) {
        owner = d->second.owner;
    }
    // `target` is null when the owner is not "project" and there is no player state.
    shared<testState>* target = owner == "project" ? s : p;

    if (!p) {
        if (op && op->kind == group::moduleCall)
            fail("the shared timer {} runs for no player and calls {}, whose functions are of a player",
                 runningFunction(), quote(r.name));
        // These groups never dereference `target`: the ledger receives `p` itself, which may be
        // null, and sorted sets use `boardsOf`.
        bool needsNoState = op && (op->kind == group::ledger || op->kind == group::content ||
                                   op->kind == group::eventEmit || op->kind == group::sortedSet ||
                                   op->kind == group::profiles);
        if (!needsNoState && !target)
            fail("the shared timer {} runs for no player and reaches {} of a player", runningFunction(),
                 quote(r.name));
    }
    // Checked after the player checks, so with no player state an unknown operation naming no
    // shared primitive traps with the "reaches" message instead.
    if (!op) fail("unknown operation {}", quote(r.op));

    // Past the checks above, `target` is non-null for every group that dereferences it.
    switch (op->kind) {
        case group::counter: return applyCounter(*this, *target, r, a);
        case group::value: return applyValue(*this, *target, r, a);
        case group::regen: return applyRegen(*this, *target, r, a);
        case group::set: return applySet(*this, *target, r, a);
        case group::ledger: return applyLedger(*this, p, r, a);
        case group::sortedSet: return applySortedSet(*this, *boardsOf, r, a);
        case group::content: return applyContent(*this, r, a);
        case group::eventEmit: return emit(*this, r, a);
        case group::timer: return schedule(*this, *target, r, a);
        case group::moduleCall: return callModule(*this, r, a);
        case group::profiles: return readProfiles(*this, r, a);
    }
}

}  // namespace ostrel::host
