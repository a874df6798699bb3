// Events, timers, calls to other modules and player profiles.
#include <map>

#include "base/failure.h"
#include "host/state.h"

namespace ostrel::host {

namespace {

// player.profiles reads at most this many ids, counted before repeats or unknown players are
// dropped.
constexpr std::size_t maxProfiles = 1000;

// Writes "key":"value" with a comma in front unless first is set; the key goes in unquoted, so
// only fixed literal keys are passed.
void appendMember(std::string& out, std::string_view key, std::string_view value, bool first = false) {
    if (!first) out += ',';
    out += '"';
    out += key;
    out += "\":";
    appendQuoted(out, value);
}

}  // namespace

// Undeclared events and oversized payloads trap, but a named player that does not exist or a
// missing receiver only logs a drop; the size is of the sent text, so a 16383-character string
// with its quotes is 16385 bytes.
void emit(test& t, const request& r, response& a) {
    if (!t.described.events.contains(r.name)) fail("event {} is not declared", quote(r.name));
    if (r.sent.size() > maxBody) fail("payload of {} is {} bytes, at most {}", quote(r.name), r.sent.size(), maxBody);
    if (!r.player.empty() && !t.players.contains(r.player)) {
        a.log = fmt::format("the event {} is dropped: the player {} does not exist", quote(r.name), quote(r.player));
        return;
    }
    // Without a player in the request the event goes to the player of the current call.
    const std::string& receiver = r.player.empty() ? t.player : r.player;
    if (receiver.empty()) {
        a.log = fmt::format("the event {} is dropped: it names no player and the call has none", quote(r.name));
        return;
    }
    // An event without a body keeps null as its payload.
    testEvent e{r.name, receiver, r.hasBody ? r.body : std::string("null")};
    (t.call ? t.call->emitted : t.emitted).push_back(std::move(e));
}

// Lists payloads in emit order for the name, and for the player too when one is given.
void listEmitted(test& t, const request& r, response& a) {
    std::string& out = a.body;
    out = "[";
    bool first = true;
    for (const testEvent& e : t.emitted) {
        if (e.name != r.name || (!r.player.empty() && e.player != r.player)) continue;
        if (!first) out += ',';
        first = false;
        out += e.payload;
    }
    out += ']';
}

// target is the state that holds the timer; cancelling a key that has none changes nothing, and
// write() is reached only when the timer exists.
void schedule(test& t, shared<testState>& target, const request& r, response& a) {
    if (!t.described.timers.contains(r.name)) fail("timer {} is not declared", quote(r.name));
    checkKey("timer", r.name, r.key);
    const std::string& key = t.joinKey(r.name, r.key);
    if (r.op == "timer.cancel") {
        if (target.read().timers.contains(key)) target.write().timers.erase(key);
        return;
    }
    if (!r.at) fail("timer {} is scheduled without a time", quote(r.name));
    if (r.sent.size() > maxBody)
        fail("payload of the timer {} is {} bytes, at most {}", quote(r.name), r.sent.size(), maxBody);
    // Every scheduling takes the next number, even in a call that is later dropped; rescheduling a
    // key overwrites its entry with a higher number, moving it last among equal times.
    t.scheduled++;
    testTimer timer{r.name, r.key, *r.at, r.hasBody ? r.body : std::string("null"), t.scheduled};
    target.write().timers[t.joinKey(r.name, r.key)] = std::move(timer);
}

// Finds the earliest timer due at or before until across the project and every player, ties going
// to the lowest scheduling number, and pops only that one; with none due, found stays false.
void popDue(test& t, const request& r, response& a) {
    const instant& until = *r.at;
    shared<testState>* owner = nullptr;
    std::string ownerId;
    const testTimer* best = nullptr;
    auto look = [&](shared<testState>& state, const std::string& id) {
        for (const auto& [key, timer] : state.read().timers) {
            if (until < timer.at) continue;
            if (!best || timer.at < best->at || (timer.at == best->at && timer.scheduled < best->scheduled)) {
                best = &timer;
                owner = &state;
                ownerId = id;
            }
        }
    };
    // Timers held outside any player report an empty player.
    static const std::string sharedPart;
    look(t.project, sharedPart);
    for (auto& [id, state] : t.players) look(state, id);
    if (!best) return;

    std::string& out = a.body;
    out = "{";
    appendMember(out, "player", ownerId, true);
    appendMember(out, "name", best->name);
    appendMember(out, "key", best->key);
    out += ",\"payload\":";
    out += best->payload;
    out += ",\"at\":";
    // appendTime refuses years outside 0 to 9999, and that is reported with Go's marshalling
    // error.
    if (!appendTime(out, best->at))
        fail("json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of range [0,9999]");
    out += '}';
    a.found = true;
    // The key is copied into its own string before erase, since best points into the entry erase
    // removes.
    std::string key = t.joinKey(best->name, best->key);
    owner->write().timers.erase(key);
}

// Only checks that the module is required; the response is left untouched.
void callModule(test& t, const request& r, response&) {
    if (!t.described.requires_.contains(r.name))
        fail("module {} does not require {}", quote(t.described.module), quote(r.name));
}

// Any body that is not null or a list of strings gives one message, whichever exception is thrown;
// null reads as no ids.
void readProfiles(test& t, const request& r, response& a) {
    std::vector<std::string> ids;
    try {
        json::value v = parseBody(r);
        if (!v.isNull()) ids = stringList(v, "[]string");
    } catch (const std::exception&) {
        fail("the body of player.profiles is a list of player ids");
    } catch (const trap&) {
        fail("the body of player.profiles is a list of player ids");
    }
    if (ids.size() > maxProfiles) fail("player.profiles reads at most {} players, not {}", maxProfiles, ids.size());
    // The map drops repeated ids and orders the output by id; unknown players are skipped, and a
    // player without a profile gets empty nickname and avatar.
    std::map<std::string, const profile*> chosen;
    static const profile none;
    for (const std::string& id : ids) {
        if (!t.players.contains(id)) continue;
        auto p = t.profiles.find(id);
        chosen[id] = p == t.profiles.end() ? &none : &p->second;
    }
    std::string& out = a.body;
    out = "{";
    bool first = true;
    for (const auto& [id, p] : chosen) {
        if (!first) out += ',';
        first = false;
        appendQuoted(out, id);
        out += ":{";
        appendMember(out, "nickname", p->nickname, true);
        appendMember(out, "avatar", p->avatar);
        out += '}';
    }
    out += '}';
}

}  // namespace ostrel::host
