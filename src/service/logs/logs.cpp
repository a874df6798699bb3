/*
 * Fetches an environment's call log from the admin calls endpoint and prints it. logs builds the
 * query from the options. A callReader gets an admin token through the content API, renews it when
 * less than a minute is left, and fetches pages. Each call is kept as the exact JSON text
 * received, cut out with rawArrayMember and spanScanner. The first page is printed back to front;
 * with --follow the loop sleeps, asks for calls after the page's latest marker and prints them in
 * order until something throws.
 */
#include "service/logs/logs.h"

#include <ostream>

#include "base/failure.h"
#include "base/unicode.h"
#include "service/client.h"
#include "service/logs/times.h"

namespace ostrel::service {

namespace {

// A scanner over JSON text that the parser has already accepted: it only finds where values begin and end.
struct spanScanner {
    std::string_view s;
    // This is the index of the next character; each method leaves it just past what it read.
    std::size_t i = 0;

    void space() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) i++;
    }
    // Called with i on the opening quote. After each backslash the next character is skipped, so
    // an escaped quote does not end the string; i ends just past the closing quote.
    void string() {
        for (i++; i < s.size() && s[i] != '"'; i++)
            if (s[i] == '\\') i++;
        i++;
    }
    // Expects i on the first character of a value. Strings inside objects and arrays are skipped
    // whole, so a ']' inside a string does not close anything, and depth counts the nested
    // brackets. Numbers, true, false and null run up to the next delimiter or whitespace.
    void value() {
        if (s[i] == '"') return string();
        if (s[i] == '{' || s[i] == '[') {
            int depth = 0;
            do {
                if (s[i] == '"') {
                    string();
                    continue;
                }
                if (s[i] == '{' || s[i] == '[') depth++;
                if (s[i] == '}' || s[i] == ']') depth--;
                i++;
            } while (depth > 0 && i < s.size());
            return;
        }
        while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' &&
               s[i] != '\n' && s[i] != '\r')
            i++;
    }
};

// expiresAt is set whenever token is non-empty, because refreshToken stores a token only after its
// expiry parses.
struct adminToken {
    std::string token;
    std::optional<zonedTime> expiresAt;
};

struct callPage {
    std::vector<std::string> calls;  // each as received
    // This is the service's marker for the newest call. In follow mode it is sent back as the
    // after parameter.
    std::string latest;
};

class callReader {
public:
    callReader(const config::settings& s, environment& env, std::string base) : s_(s), env_(env), base_(std::move(base)) {}

    // following: a page of logs --follow, whose answer may wait for calls by design.
    callPage fetch(const query& q, bool following = false) {
        refreshToken();
        request req{"GET", base_ + "/admin/v1/calls?" + encodeQuery(q), {{"Authorization", "Bearer " + token_.token}}, {}, {}};
        req.waits = following;
        callPage page;
        std::string body = doContent(req);
        // The whole body is decoded first, so malformed JSON or a non-array calls member fails
        // here as "decode calls". Only afterwards is the text cut into raw calls, and the span
        // scanner depends on that earlier check.
        try {
            json::value v = json::parse(body);
            json::objectReader r(v, "main.callPage", false);
            r.with("calls", [](const json::value& calls) {
                if (!calls.isArray())
                    throw errorf("json: cannot unmarshal {} into Go struct field callPage.calls of type []json.RawMessage",
                                 calls.kindName());
            });
            r.read("latest", page.latest);
            r.finish();
        } catch (const error& e) {
            throw e.wrap("decode calls");
        }
        // The string views point into body, so each one is copied into page.calls before body goes
        // out of scope.
        for (std::string_view call : rawArrayMember(body, "calls")) page.calls.emplace_back(call);
        return page;
    }

private:
    void refreshToken() {
        // A cached token is reused only if it has at least 60 seconds left. For example, a token
        // that expires 59 seconds from now is replaced.
        if (!token_.token.empty() && token_.expiresAt) {
            auto now = std::chrono::duration_cast<std::chrono::seconds>(env_.now().time_since_epoch()).count();
            if (token_.expiresAt->seconds - now >= 60) return;
        }
        // The admin token is requested through the content API with the configured settings. Only
        // the token it returns is sent to the calls endpoint.
        std::string path = "/content/v1/projects/" + escapeSegment(s_.project) + "/environments/" +
                           escapeSegment(s_.environment) + "/admin-token";
        std::string body = requestContent("POST", path, std::nullopt, s_);
        adminToken t;
        try {
            json::value v = json::parse(body);
            json::objectReader r(v, "main.adminToken", false);
            r.read("token", t.token);
            // A token with a control character is refused here, before any header is built from
            // it.
            config::checkToken(t.token);
            std::string expires;
            r.read("expiresAt", expires);
            r.finish();
            t.expiresAt = parseRFC3339(expires);
            if (!t.expiresAt)
                throw errorf("parsing time {} as \"2006-01-02T15:04:05Z07:00\": cannot parse", quote(expires));
        } catch (const error& e) {
            throw e.wrap("decode admin token");
        }
        // token_ is replaced only after every field has decoded. A refresh that fails throws and
        // leaves the old token in place.
        token_ = std::move(t);
    }

    const config::settings& s_;
    environment& env_;
    std::string base_;
    adminToken token_;
};

// Every failure is wrapped as "decode call". The at member must be a JSON string in RFC 3339 form.
loggedCall decodeCall(std::string_view raw) {
    loggedCall c;
    try {
        json::value v = json::parse(raw);
        json::objectReader r(v, "main.loggedCall", false);
        auto badTime = [&] { return errorf("parsing time {} as \"2006-01-02T15:04:05Z07:00\": cannot parse", quote(c.at)); };
        r.with("at", [&](const json::value& at) {
            if (!at.isString()) json::typeMismatch(at, r.type(), "at", "string");
            c.at = at.text();
            if (!parseRFC3339(c.at)) throw badTime();
        });
        r.read("source", c.source);
        r.read("module", c.module);
        r.read("function", c.function);
        r.read("player", c.player);
        r.read("outcome", c.outcome);
        r.read("code", c.code);
        r.read("ms", c.ms);
        r.read("release", c.release);
        r.with("log", [&](const json::value& log) {
            if (!log.isArray())
                throw errorf("json: cannot unmarshal {} into Go struct field loggedCall.log of type []main.logLine",
                             log.kindName());
            for (const auto& line : log.items()) {
                std::string level, message;
                json::objectReader lr(line, "main.logLine", false);
                lr.read("level", level);
                lr.read("message", message);
                lr.finish();
                c.log.emplace_back(level, message);
            }
        });
        r.finish();
        // This is checked again after finish because a body with no at member never runs the
        // callback above, which leaves c.at empty and unparsable.
        if (!parseRFC3339(c.at)) throw badTime();
    } catch (const error& e) {
        throw e.wrap("decode call");
    }
    return c;
}

// Counts UTF-8 code points. A zero length from decodeRune is treated as one byte, so the loop
// always moves forward.
std::size_t runeCount(std::string_view s) {
    std::size_t n = 0;
    while (!s.empty()) {
        auto [r, len] = decodeRune(s);
        s.remove_prefix(len == 0 ? 1 : len);
        n++;
    }
    return n;
}

// A failed write throws, which also stops the endless --follow loop.
void checkWritten(std::ostream& out) {
    if (!out) throw error("write output: the output stream failed");
}

}  // namespace

// Scans the text again to return each element's exact span. Keys are compared with
// json::equalFold, and a matching member that is not an array, such as null, yields no items. For
// example, {"calls":[{"x":1.0}]} gives the one item {"x":1.0}, with 1.0 kept as written.
std::vector<std::string_view> rawArrayMember(std::string_view object, std::string_view key) {
    spanScanner sc{object};
    std::vector<std::string_view> items;
    sc.space();
    if (sc.i >= object.size() || object[sc.i] != '{') return items;
    sc.i++;
    while (true) {
        sc.space();
        if (sc.i >= object.size() || object[sc.i] == '}') break;
        std::size_t keyStart = sc.i;
        sc.string();
        // The key's text is parsed as a JSON string, so escapes in it are resolved before the
        // comparison.
        std::string name = json::parse(object.substr(keyStart, sc.i - keyStart)).text();
        sc.space();
        sc.i++;  // ':'
        sc.space();
        std::size_t valueStart = sc.i;
        sc.value();
        if (json::equalFold(name, key)) {
            // A later member of the same name wins, as when decoding.
            items.clear();
            // inner sees only this member's value, so the element scan cannot run past it.
            spanScanner inner{object.substr(valueStart, sc.i - valueStart)};
            if (!inner.s.empty() && inner.s[0] == '[') {
                inner.i = 1;
                while (true) {
                    inner.space();
                    if (inner.i >= inner.s.size() || inner.s[inner.i] == ']') break;
                    std::size_t start = inner.i;
                    inner.value();
                    items.push_back(inner.s.substr(start, inner.i - start));
                    inner.space();
                    if (inner.i < inner.s.size() && inner.s[inner.i] == ',') inner.i++;
                }
            }
        }
        sc.space();
        if (sc.i < object.size() && object[sc.i] == ',') sc.i++;
    }
    return items;
}

std::string formatCall(const loggedCall& c) {
    // A call whose time does not parse is shown at 00:00:00.
    std::string time = "00:00:00";
    if (auto at = parseRFC3339(c.at)) {
        zonedTime local = localTime(at->seconds, at->nanos);
        // This gives the local seconds of the day, dropping the fraction. For example,
        // 14:05:09.5+02:00 read with a UTC local zone gives 12:05:09. The correction below keeps
        // the result non-negative for times before the epoch.
        std::int64_t secs = (local.seconds + local.offset) % 86400;
        if (secs < 0) secs += 86400;
        time = fmt::format("{:02}:{:02}:{:02}", secs / 3600, secs / 60 % 60, secs % 60);
    }
    std::string who = "project";
    // A player id longer than 8 bytes shows its first four and last four bytes around an ellipsis,
    // so player_12345 becomes play…2345. Ids of 8 bytes or fewer, including empty ones, show as
    // project.
    if (c.player.size() > 8) who = c.player.substr(0, 4) + "\u2026" + c.player.substr(c.player.size() - 4);
    std::string outcome;
    // over_time_limit gets its own wording. Other outcomes only have underscores turned into
    // spaces, so module_error becomes module error.
    if (c.outcome == "over_time_limit") {
        outcome = "over the time limit";
    } else {
        outcome = c.outcome;
        for (char& ch : outcome)
            if (ch == '_') ch = ' ';
    }
    if (!c.code.empty()) outcome += ":" + c.code;
    std::string out = fmt::format("{} {} {}.{} {} {} {}ms", time, c.source, c.module, c.function, who, outcome, c.ms);
    if (c.release != 0) out += fmt::format(" r{}", c.release);
    out += '\n';
    for (const auto& [level, message] : c.log) {
        std::string padded = level;
        // Levels are padded to five code points so that info and error line up. Longer levels such
        // as debug2 are left as they are.
        for (std::size_t n = runeCount(level); n < 5; n++) padded += ' ';
        out += fmt::format("    {} {}\n", padded, message);
    }
    return out;
}

void printCall(std::ostream& out, std::string_view raw, bool json) {
    if (json) {
        out << raw << '\n';
    } else {
        out << formatCall(decodeCall(raw));
    }
    // Each call is flushed at once so that --follow output shows as calls arrive, and a failed
    // stream throws.
    out.flush();
    checkWritten(out);
}

cli::result logs(const logsOptions& o, std::ostream& out, const config::settings& s, environment& env) {
    s.withProject();
    // Every request asks for at most 100 calls.
    query q{{"limit", "100"}};
    if (!o.module.empty()) q["module"] = o.module;
    if (!o.function.empty()) q["function"] = o.function;
    if (!o.player.empty()) q["player"] = o.player;
    if (o.errors) q["failed"] = "true";
    // --since is tried first as an RFC 3339 time and then as a duration back from now. For
    // example, 90m at 14:00Z becomes 12:30Z, which is written as 14:30 in a +02:00 local zone.
    if (!o.since.empty()) {
        std::optional<zonedTime> since = parseRFC3339(o.since);
        if (!since) {
            if (auto d = parseDuration(o.since))
                since = localTime(std::chrono::time_point_cast<clock_time::duration>(env.now() - std::chrono::nanoseconds(*d)));
        }
        if (!since) throw usageError("--since takes a duration such as 1h or a time such as 2026-10-27T14:00:00Z");
        q["since"] = formatRFC3339(*since);
    }
    // --game-address changes only the host used for the calls endpoint. The admin token is still
    // requested through the configured address.
    std::string base = config::normalizeAddress(o.gameAddress.empty() ? s.address : o.gameAddress);

    callReader reader(s, env, base);
    callPage page = reader.fetch(q);
    // The first page is printed back to front so that a newest-first page reads oldest first.
    // Follow pages below are printed in the order received.
    for (auto it = page.calls.rbegin(); it != page.calls.rend(); ++it) printCall(out, *it, o.json);
    if (!o.follow) return {};
    while (true) {
        env.sleep(std::chrono::seconds(1));
        // since applies only to the first page. Each later page asks only for calls after the
        // previous page's latest marker.
        q.erase("since");
        q["after"] = page.latest;
        // This loop never returns; it ends only when a fetch, a decode or a write throws.
        page = reader.fetch(q, true);
        for (const auto& call : page.calls) printCall(out, call, o.json);
    }
}

}  // namespace ostrel::service
