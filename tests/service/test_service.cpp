/*
 * An in-memory HTTP imitation of the content API, built on cpp-httplib and bound to a loopback
 * port, that test programs drive over real HTTP. Each request passes through the `serve` lambda,
 * which splits the raw path into percent-decoded segments, records the request, and lets a queued
 * scripted answer win before `route` hands it on to `projectRoute`, `moduleRoute` and `rowsRoute`.
 * Projects, module versions, draft rows, releases, tokens and logs all live in `impl` behind one
 * mutex, which every handler and every public accessor takes. Endpoints under `/_test` and the
 * public `testService` methods seed or inspect that state, and multipart module uploads are read
 * part by part so their order survives into the upload log. `start` serves on a thread of its own,
 * while `run` blocks the caller.
 */
#include "service/test_service.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

namespace ostrel::testing {

namespace {

using json = nlohmann::ordered_json;

// Compares byte by byte after lowercasing each byte, so "content-type" equals "Content-Type".
// Strings of different lengths are unequal at once. The header lookups below use it because HTTP
// header names ignore case.
bool equalFold(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); i++)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Turns each %XX escape into its byte and, only when plusIsSpace is set, '+' into a space. Query
// pairs decode '+' and path segments do not, so "/a+b" keeps its plus. A '%' not followed by two
// hex digits is copied unchanged: "%41" becomes "A", while "%4" at the very end stays "%4".
std::string percentDecode(const std::string& s, bool plusIsSpace) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); i++) {
        // Both s[i+1] and s[i+2] must exist before they are read. For "ab%4" the '%' sits at i=2,
        // i+2 is 4 and not below the size 4, so the '%' falls through and is copied literally.
        if (s[i] == '%' && i + 2 < s.size() + 0 && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            // The two digits are read in base 16, so "2F" gives 47, a '/'. The caller splits the
            // path before decoding, so an encoded slash stays inside its own segment and never
            // adds one.
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            // Skips the two hex digits; the loop's own increment then moves past the escape.
            i += 2;
        } else if (s[i] == '+' && plusIsSpace) {
            out += ' ';
        } else {
            out += s[i];
        }
    }
    return out;
}

// Every separator ends a field, so empty fields are kept. "/a//b" gives "", "a", "", "b", and an
// empty string gives one empty field. The router depends on the leading "" that comes from a
// path's first slash.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        std::size_t end = s.find(sep, start);
        // When no separator remains, substr with npos takes the rest of the string as the last
        // field.
        out.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// Formats a time point as UTC with whole seconds and a trailing Z, using the reentrant gmtime_r,
// or gmtime_s on Windows, so concurrent callers do not share a static tm.
std::string rfc3339(std::chrono::system_clock::time_point t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &tt);
#else
    gmtime_r(&tt, &tm);
#endif
    char buf[32];
    // The format always yields 20 characters, which fits the 32-byte buffer with its terminator.
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// What a handler produces: status, body text and content type. `serve` copies these into the
// httplib response and leaves the body out for status 204.
struct answer {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
};

// Serializes the value compactly with the given status, which is 200 unless a creation passes 201.
answer ok(const json& v, int status = 200) { return {status, v.dump(), "application/json"}; }

// Builds the error envelope {"error": {"code", "message", "field"?}}, then copies the members of
// extra to the top level beside it. For example, draft_invalid adds "problems" next to "error".
// Because the JSON is ordered, "error" is always written first.
answer fail(int status, const std::string& code, const std::string& message, json extra = json::object(),
            const std::string& field = "") {
    json e = {{"code", code}, {"message", message}};
    if (!field.empty()) e["field"] = field;
    json body = json::object();
    body["error"] = e;
    // The members of extra are added after "error", so a member of extra that is itself named
    // "error" would replace the envelope.
    for (auto& [k, v] : extra.items()) body[k] = v;
    return {status, body.dump(), "application/json"};
}

// A request as the router sees it: the raw path split into decoded segments.
struct call {
    // A reference to the httplib request; a call object exists only during one `serve` invocation,
    // so it never outlives that request.
    const httplib::Request& req;
    // For any path that begins with '/', the first segment is the empty string, which is why every
    // pattern below starts with "".
    std::vector<std::string> seg;
    // When a query key repeats, emplace keeps its first value; the recorded request keeps every
    // pair in order.
    std::map<std::string, std::string> query;
    std::string body;
    // Null for every request that did not arrive as multipart through the upload handler.
    const std::vector<uploadPart>* parts = nullptr;  // a multipart body, in the order sent

    // The method must match exactly and the segment counts must be equal. "*" accepts any single
    // segment, so {"", "content", "v1", "tokens", "*"} matches "/content/v1/tokens/tok_3". It does
    // not match "/content/v1/tokens", and it does not match that path with a trailing slash, whose
    // extra empty segment changes the count.
    bool is(const std::string& method, std::initializer_list<const char*> pattern) const {
        if (req.method != method || seg.size() != pattern.size()) return false;
        std::size_t i = 0;
        for (const char* p : pattern) {
            if (std::string(p) != "*" && seg[i] != p) return false;
            i++;
        }
        return true;
    }
    // A missing parameter and an empty one both give "", so callers cannot tell the two apart.
    std::string param(const std::string& k) const {
        auto it = query.find(k);
        return it == query.end() ? std::string() : it->second;
    }
    // Any parse failure becomes nullopt, and so does an empty body, which does not parse as JSON.
    // Handlers then answer with their own 400 or 422.
    std::optional<json> jsonBody() const {
        try {
            return json::parse(body);
        } catch (...) {
            return std::nullopt;
        }
    }
};

// A published or seeded module version. Uploaded and test-added versions get ids from the shared
// counter ("mv_N"), while seeded ones get ids built from their version text. A version is shared
// unless it names its owning project.
struct moduleVersion {
    std::string id, slug, version;
    bool dev = false, shared = true;
    std::string project;  // the owner of a version that is not shared
    json manifest;
    json samples = json::object();  // name -> {"title"?, "description", "catalogs" (or "rows"): {catalog: [bodies]}}
    json contract;                  // null when none was uploaded
};

// A draft catalog row. Its version starts at 1 and grows by one on each PUT; a PUT must quote the
// current version or it is refused with row_changed.
struct row {
    std::string id;
    std::int64_t version = 1;
    json body;
    // The row in the shape every row endpoint answers with.
    json value() const { return {{"id", id}, {"version", version}, {"body", body}}; }
};

// Per-environment state of a project. Call positions come from the impl-wide callPosition counter,
// so they increase across all projects and environments, not per environment.
struct environmentState {
    std::string name, sdkKey;
    json allowedOrigins = json::array();
    std::vector<json> releases;                     // oldest first
    std::vector<std::pair<std::int64_t, json>> calls;  // position, call; oldest first
};

// A project and its draft. Every draft change (rows, currencies, installs, samples) raises
// revision; POST releases compares it with expectedDraftRevision, and row paging uses it as the
// cursor stamp.
struct project {
    std::string id, name, description, dayStart, plan = "free";
    std::set<std::string> members;
    std::int64_t revision = 1;
    std::map<std::string, std::string> installed;  // slug -> version id
    // Draft rows keyed by (module, catalog). The vector order is the order in which rows are
    // listed, released and moved.
    std::map<std::pair<std::string, std::string>, std::vector<row>> rows;
    std::vector<json> currencies;
    std::map<std::string, environmentState> environments;
    std::vector<json> images;
};

// An operator as the operator and device-token endpoints return it.
struct operatorRecord {
    std::string id, email, name;
    json value() const { return {{"id", id}, {"email", email}, {"name", name}}; }
};

// The manifest of the seeded inventory versions. Its "items" catalog is keyed by id with Item
// requiring id and name, and "settings" is single, holding at most one row. The version is spliced
// into the JSON text, and it is only called with the seeded version strings.
json inventoryManifest(const std::string& version) {
    return json::parse(R"({
  "name": "inventory", "version": ")" + version + R"(",
  "types": {"Item": {"type": "object", "properties": {"id": {"type": "string"}, "name": {"type": "string"},
            "price": {"type": "integer"}}, "required": ["id", "name"]}},
  "content": {
    "items": {"schema": {"$ref": "Item"}, "key": "id"},
    "settings": {"schema": {"type": "object"}, "single": true}
  }
})");
}

// Version numbers and ranges as the content API understands them: X.Y.Z with an optional pre-release after
// "-" and build metadata after "+" (ignored). A dev build X.Y.Z-dev.N counts as X.Y.Z when a range is checked.
struct semver {
    // Missing numbers stay 0; the pre-release identifiers are the dot-separated parts after '-'.
    std::int64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;
};

// Digits only, at most 18 of them, so std::stoll cannot overflow: 999,999,999,999,999,999 is below
// 2^63−1, about 9.22×10^18. Leading zeros are accepted, so "01" counts as numeric, and the empty
// string does not.
bool numeric(const std::string& s) {
    return !s.empty() && s.size() <= 18 && std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// Parses "X", "X.Y" or "X.Y.Z" (with a pre-release only when all three are given); `parts` gets how many
// numbers were written.
std::optional<semver> parseVersion(const std::string& text, int* parts = nullptr) {
    // Everything from '+' on is build metadata and is dropped, so "1.2.0+b7" parses as 1.2.0.
    // Without a parts pointer exactly three numbers are needed; ranges pass one so that "1" and
    // "1.2" are accepted.
    std::string v = text.substr(0, text.find('+'));
    std::string core = v, pre;
    // Only the first '-' divides: "1.2.0-dev.3" gives core "1.2.0" and pre "dev.3", and any later
    // hyphens stay inside the pre-release.
    if (auto dash = v.find('-'); dash != std::string::npos) {
        core = v.substr(0, dash);
        pre = v.substr(dash + 1);
        // A dash with nothing after it, as in "1.2.0-", is not a version.
        if (pre.empty()) return std::nullopt;
    }
    auto nums = split(core, '.');
    if (nums.empty() || nums.size() > 3) return std::nullopt;
    // Without the parts pointer, "1.2" is rejected; that is the form manifest versions and
    // compared versions must have.
    if (!parts && nums.size() != 3) return std::nullopt;
    // A pre-release needs all three numbers even in a range, so "1.2-dev" is rejected.
    if (!pre.empty() && nums.size() != 3) return std::nullopt;
    semver out;
    std::int64_t* fields[] = {&out.major, &out.minor, &out.patch};
    for (std::size_t i = 0; i < nums.size(); i++) {
        // Catches empty numbers as well as letters: "1..2" splits into "1", "", "2", and the empty
        // one fails.
        if (!numeric(nums[i])) return std::nullopt;
        *fields[i] = std::stoll(nums[i]);
    }
    if (!pre.empty())
        for (const auto& id : split(pre, '.')) {
            // An empty identifier, as in "1.2.0-dev..1", makes the whole text unreadable.
            if (id.empty()) return std::nullopt;
            out.pre.push_back(id);
        }
    // The count of written numbers is reported only on success.
    if (parts) *parts = static_cast<int>(nums.size());
    return out;
}

// Semantic version precedence: numbers first, then a pre-release below its release, identifiers compared
// numerically when both are numbers, numbers below words, a shorter list below a longer one it begins.
int compareVersions(const semver& a, const semver& b) {
    // Returns -1, 0 or 1, and decides on the first field that differs, checking major, then minor,
    // then patch.
    auto cmp = [](std::int64_t x, std::int64_t y) { return x < y ? -1 : x > y ? 1 : 0; };
    if (int c = cmp(a.major, b.major)) return c;
    if (int c = cmp(a.minor, b.minor)) return c;
    if (int c = cmp(a.patch, b.patch)) return c;
    // With equal numbers, a release sorts above any of its pre-releases: 1.2.0 is above
    // 1.2.0-dev.5.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
    // Identifiers are compared pairwise. For dev.9 against dev.10, "dev" equals "dev", then 9 and
    // 10 are compared as numbers, so dev.10 is higher, whereas a text comparison would have put
    // "10" first.
    for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); i++) {
        const std::string &x = a.pre[i], &y = b.pre[i];
        bool nx = numeric(x), ny = numeric(y);
        if (nx && ny) {
            // Both parts are at most 18 digits here, so stoll never overflows.
            if (int c = cmp(std::stoll(x), std::stoll(y))) return c;
        } else if (nx != ny) {
            // A numeric identifier sorts below a word: "1" is below "alpha".
            return nx ? -1 : 1;
        } else if (x != y) {
            // Two words are compared bytewise, so "Beta" sorts below "alpha".
            return x < y ? -1 : 1;
        }
    }
    // When one list begins the other, the longer one is higher: "alpha" is below "alpha.1".
    return cmp(static_cast<std::int64_t>(a.pre.size()), static_cast<std::int64_t>(b.pre.size()));
}

// Compares full X.Y.Z texts by precedence. It is used for sorting version lists and for choosing
// the highest version that fits.
int compareVersionText(const std::string& a, const std::string& b) {
    auto x = parseVersion(a), y = parseVersion(b);
    if (x && y) return compareVersions(*x, *y);
    // A text that does not parse sorts below one that does.
    if (x || y) return x ? 1 : -1;  // unreadable versions sort below readable ones
    // Two unreadable texts fall back to plain string order, so the sort stays consistent.
    return a.compare(b) < 0 ? -1 : a == b ? 0 : 1;
}

// A version range: "^X[.Y[.Z]]", "~X[.Y[.Z]]", "X[.Y[.Z]]" (missing numbers match anything), an exact
// version with a pre-release ("1.2.3-dev.2"), or "*" / "latest" for any version.
struct versionRange {
    // Set for "*", "latest" and "x"; it matches every readable version.
    bool any = false;
    std::string exact;  // set for a version with a pre-release: only that version matches
    semver low, high;   // low <= base < high

    // A version that does not parse never matches, not even `any`. An exact range compares whole
    // texts, so "1.2.3-dev.2" matches only itself.
    bool matches(const std::string& version) const {
        auto v = parseVersion(version);
        if (!v) return false;
        if (any) return true;
        if (!exact.empty()) return version == exact;
        semver base = *v;
        // The pre-release is dropped, so a dev build counts as its base. ^1.2 spans [1.2.0,
        // 2.0.0), and 1.2.0-dev.1 has base 1.2.0, so it matches.
        base.pre.clear();
        // The interval is half-open: low is included and high is not.
        return compareVersions(low, base) <= 0 && compareVersions(base, high) < 0;
    }
};

// The empty text fails: it has no operator, and parseVersion rejects the single empty field it
// splits into.
std::optional<versionRange> parseRange(const std::string& text) {
    versionRange r;
    // These three spellings mean any version and skip all parsing.
    if (text == "*" || text == "latest" || text == "x") {
        r.any = true;
        return r;
    }
    char op = text.empty() ? 0 : text[0];
    // '=' is stripped and then treated exactly like a bare version.
    std::string rest = (op == '^' || op == '~' || op == '=') ? text.substr(1) : text;
    int parts = 0;
    auto v = parseVersion(rest, &parts);
    if (!v) return std::nullopt;
    if (!v->pre.empty()) {
        // A pre-release cannot combine with ^ or ~; with no operator or with '=' it becomes an
        // exact match.
        if (op == '^' || op == '~') return std::nullopt;
        r.exact = rest;
        return r;
    }
    r.low = *v;
    r.high = *v;
    auto nextMajor = [&] { r.high = {v->major + 1, 0, 0, {}}; };
    auto nextMinor = [&] { r.high = {v->major, v->minor + 1, 0, {}}; };
    auto nextPatch = [&] { r.high = {v->major, v->minor, v->patch + 1, {}}; };
    // Caret keeps the leftmost nonzero number fixed. ^1.2 gives [1.2.0, 2.0.0), ^0.3 gives [0.3.0,
    // 0.4.0) and ^0.0.4 gives [0.0.4, 0.0.5). ^0 gives [0.0.0, 1.0.0) because parts is 1, and ^0.0
    // gives [0.0.0, 0.1.0) because parts is 2.
    if (op == '^') {
        if (v->major > 0 || parts == 1) nextMajor();
        else if (v->minor > 0 || parts == 2) nextMinor();
        else nextPatch();
    } else if (op == '~') {
        // Tilde fixes the major alone when only one number is written, so ~1 gives [1.0.0, 2.0.0);
        // otherwise ~1.2 and ~1.2.3 both stop below 1.3.0.
        if (parts == 1) nextMajor();
        else nextMinor();
    } else {
        // A bare version leaves its missing numbers open. "1" gives [1.0.0, 2.0.0) and "1.2" gives
        // [1.2.0, 1.3.0). "1.2.3" gives [1.2.3, 1.2.4), which admits only 1.2.3 and its dev
        // builds.
        if (parts == 1) nextMajor();
        else if (parts == 2) nextMinor();
        else nextPatch();
    }
    return r;
}

// Writes the first n bytes as two lowercase hex digits each, high nibble first. The upload log
// uses it so that a test can check the leading bytes of a binary part as text.
std::string hexPrefix(const std::string& bytes, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes.size() && i < n; i++) {
        auto b = static_cast<unsigned char>(bytes[i]);
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The module name of a built manifest ("module"; older manifests of this service say "name").
std::string manifestModule(const json& manifest) {
    // Prefers "module" over "name"; a member that is not a string is skipped, and the result is
    // empty when neither member gives a string.
    if (!manifest.is_object()) return {};
    for (const char* k : {"module", "name"})
        if (manifest.contains(k) && manifest[k].is_string()) return manifest[k].get<std::string>();
    return {};
}

std::string textOf(const json& object, const char* key) {
    // Returns "" for a missing member, a member that is not a string, or a value that is not an
    // object, so callers treat all three alike.
    if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return {};
    return object[key].get<std::string>();
}

}  // namespace

// Header names are matched without regard to case and the first match wins. A missing header gives
// "", so use hasHeader to tell missing from empty.
std::string recordedRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (equalFold(k, name)) return v;
    return {};
}

// The same case-insensitive match as header, but it only says whether the name is present.
bool recordedRequest::hasHeader(const std::string& name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return equalFold(h.first, name); });
}

// Query keys are matched exactly, with case. For a repeated key the first value wins, although
// every pair stays in `query`.
std::string recordedRequest::param(const std::string& name) const {
    for (const auto& [k, v] : query)
        if (k == name) return v;
    return {};
}

// Presence test for a query key, so "?dev" with no value can be told apart from a missing dev.
bool recordedRequest::hasParam(const std::string& name) const {
    return std::any_of(query.begin(), query.end(), [&](const auto& q) { return q.first == name; });
}

// All service state. Every member below `mu` is read and written only while `mu` is held: `serve`
// holds it for the whole routing of a request, and every public method takes it. The helper
// methods here assume the lock is already taken.
struct testService::impl {
    httplib::Server server;
    std::thread thread;
    // Zero until start or run binds a port.
    int port = 0;

    // Mutable so that const accessors such as requests() can lock it.
    mutable std::mutex mu;
    std::vector<recordedRequest> recorded;
    // A queue of canned answers. The first entry whose path and method fit a request answers it
    // and is removed, so each entry is used once, in the order queued.
    std::deque<std::tuple<std::string, std::string, scriptedAnswer>> scripted;  // path, method, answer

    std::map<std::string, operatorRecord> operators;
    // Looked up by the bearer secret. A token is deleted by its id, which is why the id is kept
    // beside the operator.
    std::map<std::string, std::pair<std::string, std::string>> tokens;  // secret -> (token id, operator id)
    // Tracks one device login: how many token polls it has seen, and whether a secret was already
    // handed out for it.
    struct deviceCode {
        std::string hostname;
        int polls = 0;
        bool used = false;
    };
    std::map<std::string, deviceCode> deviceCodes;
    // The poll on which the token is granted. With 2, the first poll answers an empty secret and
    // the second gives the token.
    int approvalPoll = 2;
    // Secret -> (project id, environment name, expiry); only GET /admin/v1/calls accepts these.
    std::map<std::string, std::tuple<std::string, std::string, std::chrono::system_clock::time_point>> adminTokens;
    std::vector<moduleVersion> versions;
    std::map<std::string, project> projects;
    std::string skill = "# Ostrel\n\nThe Ostrel skill for coding agents.\n";
    // One counter for every generated id, so numbers are shared across prefixes: after mv_1 the
    // next row id is row_2.
    std::int64_t counter = 0;
    std::int64_t callPosition = 0;
    // Raw bytes of the most recent accepted image upload.
    std::string lastUpload;

    // Seeds one operator with a token, shared releases 1.0.0 and 1.1.0 of inventory that carry a
    // starter sample, quests 0.1.0, and the seeded project with inventory 1.0.0 installed. None of
    // these ids use the counter, so the first generated id is still number 1.
    impl() {
        operators["op_1"] = {"op_1", operatorEmail, "Dev Operator"};
        tokens[seededToken] = {seededTokenID, "op_1"};
        for (const char* v : {"1.0.0", "1.1.0"}) {
            moduleVersion mv;
            mv.slug = "inventory";
            mv.version = v;
            mv.id = std::string("mv_inventory_") + v;
            mv.manifest = inventoryManifest(v);
            mv.samples = json::parse(R"({"starter": {"description": "Two starter items",
                "rows": {"items": [{"id": "sword", "name": "Sword"}, {"id": "shield", "name": "Shield"}]}}})");
            versions.push_back(mv);
        }
        moduleVersion quests;
        quests.slug = "quests";
        quests.version = "0.1.0";
        quests.id = "mv_quests_0.1.0";
        quests.manifest = {{"name", "quests"}, {"version", "0.1.0"}, {"types", json::object()}, {"content", json::object()}};
        quests.samples = json::object();
        versions.push_back(quests);
        // Runs last, so the project sees the versions pushed above.
        newProject(seededProject, seededProjectName, "op_1");
    }

    // Increments before use, so the first id for any prefix is prefix + "1".
    std::string next(const std::string& prefix) { return prefix + std::to_string(++counter); }

    // projects[id] creates the entry or reuses it; reusing an id keeps its rows and only adds the
    // member. Every project starts with inventory 1.0.0 installed and with staging and prod
    // environments, whose sdk keys are built from the environment name and the project id.
    project& newProject(const std::string& id, const std::string& name, const std::string& op) {
        project& p = projects[id];
        p.id = id;
        p.name = name;
        p.members.insert(op);
        p.installed["inventory"] = "mv_inventory_1.0.0";
        for (const char* env : {"staging", "prod"}) {
            environmentState& e = p.environments[env];
            e.name = env;
            e.sdkKey = std::string("sdk_") + env + "_" + id;
            e.allowedOrigins = json::array({"http://localhost:3000"});
        }
        return p;
    }

    // A release whose modules carry whatever manifests a test gives, listed like every other release.
    std::int64_t addRelease(const std::string& projectID, const std::string& environment, json modules) {
        // Through operator[], an unknown project id or environment name creates an empty entry.
        // The release number is the count plus one and is stored as both "number" and "version".
        environmentState& e = projects[projectID].environments[environment];
        e.name = environment;
        std::int64_t number = static_cast<std::int64_t>(e.releases.size()) + 1;
        e.releases.push_back({{"number", number}, {"version", number}, {"environment", environment},
                              {"modules", std::move(modules)}});
        return number;
    }

    // Linear search by id. The pointer stays valid only until `versions` grows, because push_back
    // may reallocate.
    const moduleVersion* version(const std::string& id) const {
        for (const auto& v : versions)
            if (v.id == id) return &v;
        return nullptr;
    }

    // The full answer for one version; samples are listed by name and description only, without
    // their rows.
    json details(const moduleVersion& v) const {
        json samples = json::array();
        if (v.samples.is_object())
            for (auto& [name, s] : v.samples.items())
                samples.push_back({{"name", name}, {"description", textOf(s, "description")}});
        return {{"id", v.id}, {"slug", v.slug}, {"version", v.version}, {"dev", v.dev}, {"shared", v.shared},
                {"manifest", v.manifest}, {"samples", samples}};
    }

    // The short form used in version lists and in range lookups.
    json versionSummary(const moduleVersion& v) const {
        return {{"id", v.id}, {"slug", v.slug}, {"version", v.version}, {"dev", v.dev}, {"shared", v.shared}};
    }

    // One page of items; the cursor is the offset, prefixed with a stamp that must still match.
    std::optional<answer> page(const call& c, const std::vector<json>& items, json& out, const std::string& stamp = "") {
        // Items are served from an offset; a cursor is "stamp:offset" and must carry the caller's
        // stamp. With 120 items, limit 50 and stamp "r": the first page holds items 0–49 with next
        // "r:50", and "r:100" gives items 100–119 with no next. A limit or offset that is not a
        // number makes stoll throw, which `serve` turns into a 500.
        std::int64_t limit = 50;
        if (!c.param("limit").empty()) limit = std::stoll(c.param("limit"));
        if (limit < 1 || limit > 200) return fail(400, "invalid_limit", "limit must be between 1 and 200");
        std::size_t offset = 0;
        if (std::string cursor = c.param("cursor"); !cursor.empty()) {
            auto at = cursor.find(':');
            // A cursor without a colon, or with another stamp, is answered 409. Row pages stamp
            // with the draft revision, so a row change between two pages expires their cursor.
            if (at == std::string::npos || cursor.substr(0, at) != stamp)
                return fail(409, "cursor_expired", "the draft changed; read again from the first page");
            offset = std::stoul(cursor.substr(at + 1));
        }
        out = {{"items", json::array()}};
        for (std::size_t i = offset; i < items.size() && i < offset + static_cast<std::size_t>(limit); i++)
            out["items"].push_back(items[i]);
        // "next" is present only while items remain past this page.
        if (offset + static_cast<std::size_t>(limit) < items.size())
            out["next"] = stamp + ":" + std::to_string(offset + static_cast<std::size_t>(limit));
        // nullopt means `out` was filled; otherwise the returned answer is the failure to send.
        return std::nullopt;
    }

    // The prefix must be exactly "Bearer " with that case; the rest, which may be empty, is the
    // secret.
    std::optional<std::string> bearer(const httplib::Request& req) const {
        std::string h = req.get_header_value("Authorization");
        if (h.rfind("Bearer ", 0) != 0) return std::nullopt;
        return h.substr(7);
    }

    answer route(const call& c);
    answer control(const call& c);
    answer projectRoute(const call& c, project& p);
    answer moduleRoute(const call& c, project& p);
    answer rowsRoute(const call& c, project& p, const std::string& module, const std::string& catalog);
    answer calls(const call& c);

    // Null when the module is not installed, or when its installed version's manifest has no
    // "content" object naming the catalog. textOf on that null gives an empty key, so callers then
    // skip every key check.
    json catalogDeclaration(const project& p, const std::string& module, const std::string& catalog) const {
        auto it = p.installed.find(module);
        if (it == p.installed.end()) return nullptr;
        const moduleVersion* v = version(it->second);
        if (!v || !v->manifest.is_object() || !v->manifest.contains("content") || !v->manifest["content"].is_object() ||
            !v->manifest["content"].contains(catalog))
            return nullptr;
        return v->manifest["content"][catalog];
    }

    // Only rows carrying "invalid": true count here; missing or repeated keys and required members
    // are reported by catalogProblems and do not block a release.
    json validation(const project& p) const {
        json problems = json::array();
        for (const auto& [key, rs] : p.rows)
            for (const auto& r : rs)
                if (r.body.is_object() && r.body.value("invalid", false))
                    problems.push_back({{"message", "row " + r.id + " is marked invalid"}, {"module", key.first},
                                        {"catalog", key.second}});
        return {{"valid", problems.empty()}, {"revision", p.revision}, {"problems", problems}};
    }

    // Every request to an upload path, with its answered status and its parts. It also records
    // scripted answers and refusals, so a test can count attempts.
    std::vector<recordedUpload> uploads;

    // Publishes the draft as the next release of staging: its installed modules and its catalog rows.
    std::int64_t publishDraft(project& p, const std::string& note) {
        // The next staging release: its number is the count plus one, and it holds the installed
        // modules plus the row bodies grouped as module -> catalog -> bodies in row order. The
        // draft revision is recorded but not raised.
        environmentState& e = p.environments["staging"];
        json content = json::object();
        for (const auto& [key, rs] : p.rows)
            for (const auto& r : rs) content[key.first][key.second].push_back(r.body);
        std::int64_t number = static_cast<std::int64_t>(e.releases.size()) + 1;
        e.releases.push_back({{"number", number}, {"version", number}, {"environment", "staging"}, {"note", note},
                              {"revision", p.revision}, {"modules", releaseModules(p)}, {"content", content}});
        return number;
    }

    // A project sees shared versions and its own, never another project's.
    bool visible(const moduleVersion& v, const project& p) const { return v.shared || v.project == p.id; }

    // The version a range selects among those a project sees: the highest release that fits, else the
    // highest dev build that fits.
    const moduleVersion* pick(const project& p, const std::string& slug, const versionRange& r) const {
        // A release always beats a dev build, whatever the numbers: if 1.2.0 and 1.3.0-dev.1 both
        // fit ^1.2, 1.2.0 is chosen. Within the same kind the highest precedence wins, and on a
        // tie the version found first stays.
        const moduleVersion* best = nullptr;
        for (const auto& v : versions) {
            if (v.slug != slug || !visible(v, p) || !r.matches(v.version)) continue;
            if (!best || (best->dev && !v.dev) ||
                (best->dev == v.dev && compareVersionText(v.version, best->version) > 0))
                best = &v;
        }
        return best;
    }

    json installedModule(const std::string& slug, const std::string& id) const {
        // An id that names no version still gives an entry, with an empty version, shared false
        // and an empty manifest.
        const moduleVersion* v = version(id);
        return {{"slug", slug}, {"versionId", id}, {"version", v ? v->version : ""}, {"shared", v ? v->shared : false},
                {"manifest", v ? v->manifest : json::object()}};
    }

    json releaseModules(const project& p) const {
        // Modules appear in slug order from the map; installed ids that name no version are left
        // out.
        json modules = json::array();
        for (const auto& [slug, id] : p.installed)
            if (const moduleVersion* mv = version(id))
                modules.push_back({{"slug", slug}, {"version", mv->version}, {"manifest", mv->manifest}});
        return modules;
    }

    // The "requires" of a manifest: module name -> range text; false when it is not an object of texts.
    static bool requiresOf(const moduleVersion& v, std::vector<std::pair<std::string, std::string>>& out) {
        // A missing or null "requires" is fine and leaves out empty. A value that is not an
        // object, or a range that is not a string, gives false, which planInstall reports as a
        // conflict.
        out.clear();
        if (!v.manifest.is_object() || !v.manifest.contains("requires") || v.manifest["requires"].is_null()) return true;
        const json& req = v.manifest["requires"];
        if (!req.is_object()) return false;
        for (auto& [name, range] : req.items()) {
            if (!range.is_string()) return false;
            out.emplace_back(name, range.get<std::string>());
        }
        return true;
    }

    struct installPlan {
        // Starts as a copy of the current draft, so modules the installation does not touch stay
        // as they are.
        std::map<std::string, std::string> installed;  // the draft after the installation: slug -> version id
        // No duplicates: `listed` appends a slug only on its first mention.
        std::vector<std::string> order;                // the modules the installation puts in, the module first
        std::string conflict;                          // why it cannot be done; empty when it can
    };

    // Installs a version and, recursively, what it requires: an installed version that fits a range stays,
    // otherwise the range selects one. Modules that stay must accept every version that changes.
    installPlan planInstall(const project& p, const moduleVersion& root) const {
        // Places the root, then walks its requires depth-first. A module already placed in this
        // plan must fit the range; an installed version that fits stays; otherwise pick selects
        // one and places it in turn. For example, if shop 0.3.0 requires inventory ^1.2 and the
        // draft has inventory 1.0.0, 1.0.0 does not fit, pick finds 1.2.0, and the order is shop,
        // inventory. A second pass then checks that modules the plan leaves alone accept every
        // changed version.
        installPlan plan;
        plan.installed = p.installed;
        // A module is marked as changing before its requires are walked, so a cycle back to it
        // takes the changing branch instead of recursing again.
        std::set<std::string> changing;
        auto listed = [&](const std::string& slug) {
            if (std::find(plan.order.begin(), plan.order.end(), slug) == plan.order.end()) plan.order.push_back(slug);
        };
        // Held in a std::function so that the lambda can call itself.
        std::function<bool(const moduleVersion&)> place = [&](const moduleVersion& v) {
            plan.installed[v.slug] = v.id;
            changing.insert(v.slug);
            listed(v.slug);
            std::vector<std::pair<std::string, std::string>> req;
            if (!requiresOf(v, req)) {
                plan.conflict = "the requires of " + v.slug + " " + v.version + " is not an object of version ranges";
                return false;
            }
            for (const auto& [name, rangeText] : req) {
                auto r = parseRange(rangeText);
                std::string who = v.slug + " " + v.version + " requires " + name + " " + rangeText;
                if (!r) {
                    plan.conflict = who + ", which is not a version range";
                    return false;
                }
                // A module already chosen in this plan is never replaced. A second range that
                // rejects that choice is a conflict, not a reason to choose again.
                if (changing.count(name)) {
                    const moduleVersion* chosen = version(plan.installed[name]);
                    if (chosen && r->matches(chosen->version)) continue;
                    plan.conflict = who + ", but the installation puts in " + name + " " + (chosen ? chosen->version : "");
                    return false;
                }
                // A currently installed version that fits is kept and listed, but it is not marked
                // as changing.
                if (auto it = p.installed.find(name); it != p.installed.end())
                    if (const moduleVersion* current = version(it->second); current && r->matches(current->version)) {
                        listed(name);
                        continue;
                    }
                const moduleVersion* next = pick(p, name, *r);
                if (!next) {
                    plan.conflict = who + ", and no version of " + name + " for the project fits";
                    return false;
                }
                if (!place(*next)) return false;
            }
            return true;
        };
        // On a conflict the partly built plan is returned as it stands; install reads `conflict`
        // before it uses `installed`.
        if (!place(root)) return plan;
        // The second pass covers modules outside `changing`, whose own requires were never checked
        // against the new choices.
        for (const auto& [slug, id] : plan.installed) {
            if (changing.count(slug)) continue;
            const moduleVersion* v = version(id);
            std::vector<std::pair<std::string, std::string>> req;
            if (!v || !requiresOf(*v, req)) continue;
            for (const auto& [name, rangeText] : req) {
                // Requires aimed at modules that stay are not checked here.
                if (!changing.count(name)) continue;
                const moduleVersion* chosen = version(plan.installed[name]);
                auto r = parseRange(rangeText);
                // In a module that stays, an unreadable range counts as a conflict just like a
                // range that is not met.
                if (!r || !chosen || !r->matches(chosen->version)) {
                    plan.conflict = "installed " + v->slug + " " + v->version + " requires " + name + " " + rangeText +
                                    ", which " + name + " " + (chosen ? chosen->version : "") + " does not satisfy";
                    return plan;
                }
            }
        }
        return plan;
    }

    // Installs a version into the draft: the answer lists the installed modules it put in, or a failure.
    std::optional<answer> install(project& p, const std::string& module, const json* body, json& out) {
        // Failures come in order: no versionId gives 422; an unknown version, or one the project
        // cannot see, gives 404; a version of another module gives 422; a plan conflict gives 409.
        // Only then is the draft replaced.
        std::string id = body && body->is_object() ? textOf(*body, "versionId") : "";
        if (id.empty()) return fail(422, "invalid_request", "versionId is required", json::object(), "versionId");
        const moduleVersion* v = version(id);
        if (!v || !visible(*v, p)) return fail(404, "module_not_found", "no module version " + id + " for the project");
        if (v->slug != module)
            return fail(422, "module_mismatch", "module version " + id + " is of " + v->slug + ", not of " + module,
                        json::object(), "versionId");
        installPlan plan = planInstall(p, *v);
        if (!plan.conflict.empty()) return fail(409, "requires_conflict", plan.conflict);
        // The revision rises even when the plan leaves the draft as it was, for example when the
        // same version is installed again.
        p.installed = plan.installed;
        p.revision++;
        out = json::array();
        // Entries follow the plan's order, with the requested module first, then those it placed
        // or kept.
        for (const auto& slug : plan.order) out.push_back(installedModule(slug, p.installed[slug]));
        return std::nullopt;
    }

    // The schema a reference names ("#/types/Item" or "Item"), followed through aliases.
    static json resolveSchema(const json& manifest, json schema) {
        // Follows up to 16 $ref hops, accepting "#/types/Item" or "Item". A reference to an
        // unknown type gives an empty object, which requires nothing. A reference cycle stops
        // after 16 hops with whatever schema was reached.
        for (int depth = 0; depth < 16 && schema.is_object() && schema.contains("$ref") && schema["$ref"].is_string();
             depth++) {
            std::string ref = schema["$ref"];
            if (ref.rfind("#/types/", 0) == 0) ref = ref.substr(8);
            if (!manifest.contains("types") || !manifest["types"].is_object() || !manifest["types"].contains(ref))
                return json::object();
            schema = manifest["types"][ref];
        }
        return schema;
    }

    // The properties a row must have: those of the types it extends ("allOf"), then its own "required".
    static void requiredMembers(const json& manifest, const json& schemaIn, std::vector<std::string>& out, int depth = 0) {
        // The depth limit bounds nested allOf. Required names from allOf parts come first, then
        // the schema's own, and duplicates are kept, so a name required twice is reported twice
        // per row. For inventory's items, {"$ref": "Item"} resolves to Item and yields id and
        // name.
        if (depth > 16) return;
        json schema = resolveSchema(manifest, schemaIn);
        if (!schema.is_object()) return;
        if (schema.contains("allOf") && schema["allOf"].is_array())
            for (const auto& part : schema["allOf"]) requiredMembers(manifest, part, out, depth + 1);
        if (schema.contains("required") && schema["required"].is_array())
            for (const auto& name : schema["required"])
                if (name.is_string()) out.push_back(name);
    }

    // The problems of one draft catalog: keys missing or repeated, rows marked invalid, required members
    // missing, a single catalog with more than one row.
    json catalogProblems(const project& p, const std::string& module, const std::string& catalog, const json& decl) const {
        // A row lacking the key member is reported once as having no key, and again as missing it
        // when the key is also required; the shop row in the publishing test shows both messages.
        // Without an installed version, only the key, invalid and single checks run.
        json problems = json::array();
        auto it = p.rows.find({module, catalog});
        // A static empty vector gives `rs` something to refer to when the catalog has no rows yet.
        static const std::vector<row> none;
        const std::vector<row>& rs = it == p.rows.end() ? none : it->second;
        auto add = [&](const std::string& message, std::vector<std::string> ids) {
            problems.push_back({{"message", message}, {"rows", ids}});
        };
        // No "key" in the declaration means no key checks at all.
        std::string key = textOf(decl, "key");
        if (!key.empty()) {
            // A vector rather than a map, so problems about repeated keys are listed in the order
            // the keys first appeared.
            std::vector<std::pair<std::string, std::vector<std::string>>> byKey;  // key text -> rows, first seen first
            for (const auto& r : rs) {
                // A key member that is null counts as missing.
                if (!r.body.is_object() || !r.body.contains(key) || r.body[key].is_null()) {
                    add("row " + r.id + " has no " + key, {r.id});
                    continue;
                }
                // Keys are compared as dumped JSON, so 1 and "1" are different keys, and the
                // message quotes strings: two rows with id "sword" give `2 rows have the id
                // "sword"`.
                std::string k = r.body[key].dump();
                auto at = std::find_if(byKey.begin(), byKey.end(), [&](const auto& e) { return e.first == k; });
                if (at == byKey.end()) byKey.push_back({k, {r.id}});
                else at->second.push_back(r.id);
            }
            for (const auto& [k, ids] : byKey)
                if (ids.size() > 1) add(std::to_string(ids.size()) + " rows have the " + key + " " + k, ids);
        }
        for (const auto& r : rs)
            if (r.body.is_object() && r.body.contains("invalid") && r.body["invalid"] == true) add("row " + r.id + " is marked invalid", {r.id});
        const moduleVersion* v = nullptr;
        if (auto inst = p.installed.find(module); inst != p.installed.end()) v = version(inst->second);
        if (v && decl.is_object()) {
            std::vector<std::string> required;
            // Required members are gathered from both "row" and "schema" declarations.
            for (const char* k : {"row", "schema"})
                if (decl.contains(k)) requiredMembers(v->manifest, decl[k], required);
            for (const auto& r : rs)
                for (const auto& name : required)
                    if (!r.body.is_object() || !r.body.contains(name))
                        add("row " + r.id + " misses the required " + name, {r.id});
        }
        // A catalog declared single reports one problem listing every row once it holds more than
        // one.
        if (decl.is_object() && decl.contains("single") && decl["single"] == true && rs.size() > 1) {
            std::vector<std::string> ids;
            for (const auto& r : rs) ids.push_back(r.id);
            add("the single catalog " + catalog + " holds " + std::to_string(rs.size()) + " rows", ids);
        }
        return problems;
    }

    // A module upload: a project's own version (p set) or a version shared with every project.
    answer upload(const call& c, const project* p) {
        // Refusals come in order: not multipart, a missing part, a wasm part without the
        // WebAssembly magic "\0asm", a part that is not a JSON object, a bad module name, a bad
        // version. Then the version is numbered and checked for a clash, and it is stored only if
        // nothing failed, so a refused upload adds no version.
        bool dev = c.param("dev") == "true";
        if (!c.parts)
            return fail(422, "invalid_upload",
                        "the upload must be multipart/form-data with the parts wasm, manifest, samples and contract");
        // Returns the first part with that name; a later part with the same name is never read.
        auto part = [&](const std::string& name) -> const uploadPart* {
            for (const auto& pt : *c.parts)
                if (pt.name == name) return &pt;
            return nullptr;
        };
        for (const char* name : {"wasm", "manifest", "samples", "contract"})
            if (!part(name)) return fail(422, "invalid_upload", std::string("the upload has no part ") + name, json::object(), name);
        const std::string& wasm = part("wasm")->content;
        // The magic is built with an explicit length of 4 because the literal starts with a NUL
        // byte, which would otherwise end the string.
        if (wasm.size() < 4 || wasm.compare(0, 4, std::string("\0asm", 4)) != 0)
            return fail(422, "invalid_upload", "the wasm part is not a WebAssembly module", json::object(), "wasm");
        json parsed[3];
        const char* jsonParts[] = {"manifest", "samples", "contract"};
        for (int i = 0; i < 3; i++) {
            // Parses without throwing; a failed parse is marked discarded and answered 422 naming
            // the part.
            parsed[i] = json::parse(part(jsonParts[i])->content, nullptr, false);
            if (parsed[i].is_discarded() || !parsed[i].is_object())
                return fail(422, "invalid_upload", std::string("the ") + jsonParts[i] + " part is not a JSON object",
                            json::object(), jsonParts[i]);
        }
        const json& manifest = parsed[0];
        std::string slug = manifestModule(manifest), base = textOf(manifest, "version");
        // The name must start with a letter and use only lowercase letters and digits:
        // "inventory2" passes, while "2inv" and "my-mod" fail.
        bool slugOK = !slug.empty() && slug[0] >= 'a' && slug[0] <= 'z' &&
                      std::all_of(slug.begin(), slug.end(), [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'); });
        if (!slugOK)
            return fail(422, "invalid_upload", "the manifest needs a module name of lowercase letters and digits",
                        json::object(), "manifest.module");
        // Exactly three numbers are required, and a pre-release is allowed, so "1.2.0-rc.1" passes
        // while "1.2" fails.
        if (!parseVersion(base))
            return fail(422, "invalid_upload", "the manifest needs a version such as 1.2.0, not \"" + base + "\"",
                        json::object(), "manifest.version");
        // A shared version is seen by every project, so it must not repeat any version of the module.
        auto inScope = [&](const moduleVersion& v) { return v.slug == slug && (!p || visible(v, *p)); };
        // A shared upload, where p is null, checks every version of the slug; a project upload
        // checks only the versions that project sees.
        std::string number = base;
        if (dev) {
            std::int64_t n = 0;
            // The next dev number is one above the highest in scope. With 1.2.0-dev.1 and
            // 1.2.0-dev.3 present the new version is 1.2.0-dev.4, and with none it is 1.2.0-dev.1.
            std::string prefix = base + "-dev.";
            for (const auto& v : versions) {
                if (!inScope(v)) continue;
                // Once the base is released, any dev build of it is refused; the version in the
                // manifest must be raised first.
                if (!v.dev && v.version == base)
                    return fail(409, "version_released",
                                slug + " " + base + " is released already; raise the version in manifest.json for a dev build");
                if (v.version.rfind(prefix, 0) == 0 && numeric(v.version.substr(prefix.size())))
                    n = std::max<std::int64_t>(n, std::stoll(v.version.substr(prefix.size())));
            }
            number = prefix + std::to_string(n + 1);
        } else {
            // A release clashes only with the identical text, so earlier dev builds of the same
            // base do not block it.
            for (const auto& v : versions)
                if (inScope(v) && v.version == base)
                    return fail(409, "version_exists", slug + " " + base + " is published already");
        }
        moduleVersion mv;
        mv.id = next("mv_");
        mv.slug = slug;
        mv.version = number;
        mv.dev = dev;
        // With no project the version is shared and has no owner.
        mv.shared = p == nullptr;
        mv.project = p ? p->id : "";
        mv.manifest = manifest;
        mv.samples = parsed[1];
        mv.contract = parsed[2];
        versions.push_back(mv);
        // The answer names the stored id, slug and final version, so a client learns the dev
        // number the service assigned.
        return ok({{"id", mv.id}, {"slug", mv.slug}, {"version", mv.version}, {"shared", mv.shared}, {"dev", mv.dev}}, 201);
    }

    // Adds a version as a test describes it.
    std::string addModuleVersion(const json& body) {
        // Throws std::invalid_argument for bad input; the /_test endpoint turns that into 422.
        // Unlike an upload, it does not refuse a version that already exists.
        if (!body.is_object()) throw std::invalid_argument("a module version must be a JSON object");
        moduleVersion mv;
        mv.slug = textOf(body, "slug");
        mv.version = textOf(body, "version");
        if (mv.slug.empty() || mv.version.empty()) throw std::invalid_argument("a module version needs slug and version");
        if (!parseVersion(mv.version)) throw std::invalid_argument("version " + mv.version + " is not a semantic version");
        // Without an explicit boolean, dev follows the text: any version containing "-dev." counts
        // as a dev build.
        mv.dev = body.contains("dev") && body["dev"].is_boolean() ? body["dev"].get<bool>()
                                                                  : mv.version.find("-dev.") != std::string::npos;
        // Shared unless told otherwise; a version that is not shared must name its project, or the
        // call throws.
        mv.shared = body.contains("shared") && body["shared"].is_boolean() ? body["shared"].get<bool>() : true;
        mv.project = mv.shared ? "" : textOf(body, "project");
        if (!mv.shared && mv.project.empty()) throw std::invalid_argument("a version that is not shared needs its project");
        mv.manifest = body.contains("manifest") && body["manifest"].is_object() ? body["manifest"] : json::object();
        // Fills in the module name and version the manifest lacks, so manifestModule and the
        // listings always find them.
        if (!mv.manifest.contains("module") && !mv.manifest.contains("name")) mv.manifest["module"] = mv.slug;
        if (!mv.manifest.contains("version")) mv.manifest["version"] = mv.version;
        if (body.contains("contract")) mv.contract = body["contract"];
        if (body.contains("samples") && body["samples"].is_object()) mv.samples = body["samples"];
        mv.id = next("mv_");
        versions.push_back(mv);
        return mv.id;
    }

    // Adds a row with no key or declaration check, which lets tests put in rows the row endpoints
    // would refuse. It throws for an unknown project and raises the draft revision.
    std::string addRow(const std::string& projectID, const std::string& module, const std::string& catalog, json body) {
        auto it = projects.find(projectID);
        if (it == projects.end()) throw std::invalid_argument("no project " + projectID);
        auto& rs = it->second.rows[{module, catalog}];
        rs.push_back({next("row_"), 1, std::move(body)});
        it->second.revision++;
        return rs.back().id;
    }
};

// Order matters: /_test control endpoints come first, with no token, then the skill and
// device-login endpoints, then /admin with its own token. Everything after that needs a personal
// access token.
answer testService::impl::route(const call& c) {
    const auto& s = c.seg;
    // s[0] is the empty segment before the leading slash; this checks the first real segment.
    if (s.size() >= 2 && s[0] == "" && s[1] == "_test") return control(c);
    if (c.is("GET", {"", "content", "v1", "skill.md"})) return {200, skill, "text/markdown; charset=utf-8"};
    if (c.is("POST", {"", "content", "v1", "device", "codes"})) {
        auto body = c.jsonBody();
        if (!body || !body->is_object() || !(*body).contains("hostname"))
            return fail(400, "invalid_request", "hostname is required");
        std::string code = next("dc_");
        // A hostname that is not a string makes get throw, and `serve` answers that with 500.
        deviceCodes[code] = {(*body)["hostname"].get<std::string>(), 0, false};
        // An interval of 0 lets clients poll again at once.
        return ok({{"deviceCode", code},
                   {"verificationUrl", "http://127.0.0.1:" + std::to_string(port) + "/device?code=" + code},
                   {"expiresIn", 600},
                   {"interval", 0}});
    }
    if (c.is("POST", {"", "content", "v1", "device", "token"})) {
        auto body = c.jsonBody();
        std::string code = body && body->is_object() ? body->value("deviceCode", "") : "";
        auto it = deviceCodes.find(code);
        if (it == deviceCodes.end() || it->second.used)
            return fail(404, "device_code_not_found", "unknown or used device code");
        // The poll is counted before the comparison. With approvalPoll 2, poll 1 answers an empty
        // secret and poll 2 issues the token; after that the code is used and any further poll
        // gets 404.
        if (++it->second.polls < approvalPoll) return ok({{"secret", ""}});
        it->second.used = true;
        std::string secret = next("pat_secret_"), id = next("tok_");
        tokens[secret] = {id, "op_1"};
        // The new token always belongs to op_1.
        return ok({{"token", {{"id", id}}}, {"secret", secret}, {"operator", operators["op_1"].value()}});
    }
    // Any path whose first real segment is "admin" goes here; calls serves only GET
    // /admin/v1/calls.
    if (s.size() >= 3 && s[1] == "admin") return calls(c);

    // Everything below needs a personal access token.
    auto secret = bearer(c.req);
    // A missing header, another scheme and an unknown secret all get the same 401.
    if (!secret || !tokens.count(*secret)) return fail(401, "unauthorized", "a valid personal access token is required");
    const std::string op = tokens[*secret].second;

    // s[4] is the token id, not the secret, so a client can delete the token it is using.
    if (c.is("DELETE", {"", "content", "v1", "tokens", "*"})) {
        for (auto it = tokens.begin(); it != tokens.end(); ++it)
            if (it->second.first == s[4]) {
                // A token of another operator is refused with 403.
                if (it->second.second != op) return fail(403, "forbidden", "not your token");
                tokens.erase(it);
                return {204, "", ""};
            }
        return fail(404, "token_not_found", "no such token");
    }
    if (c.is("GET", {"", "content", "v1", "operator"})) return ok(operators[op].value());
    // Only projects the operator belongs to are listed, and the role is always owner.
    if (c.is("GET", {"", "content", "v1", "projects"})) {
        json list = json::array();
        for (const auto& [id, p] : projects)
            if (p.members.count(op)) list.push_back({{"id", p.id}, {"name", p.name}, {"role", "owner"}});
        return ok(list);
    }
    if (c.is("POST", {"", "content", "v1", "projects"})) {
        auto body = c.jsonBody();
        if (!body || !body->is_object() || body->value("name", "").empty())
            return fail(422, "invalid_project", "a project needs a name", json::object(), "name");
        // The name is converted to a string here; a name that is not a string makes the conversion
        // throw, which becomes a 500.
        project& p = newProject(next("prj_"), (*body)["name"], op);
        p.description = body->value("description", "");
        p.dayStart = body->value("dayStart", "00:00");
        return ok({{"id", p.id}, {"name", p.name}, {"description", p.description}, {"dayStart", p.dayStart},
                   {"plan", p.plan}},
                  201);
    }
    // The shared upload path: a null project makes the version visible to every project.
    if (c.is("POST", {"", "content", "v1", "modules"})) return upload(c, nullptr);
    // A project the caller does not belong to gets the same 404 as one that does not exist.
    if (s.size() >= 5 && s[1] == "content" && s[2] == "v1" && s[3] == "projects") {
        auto it = projects.find(s[4]);
        if (it == projects.end() || !it->second.members.count(op))
            return fail(404, "project_not_found", "no project " + s[4]);
        return projectRoute(c, it->second);
    }
    return fail(404, "not_found", "no endpoint " + c.req.method + " " + c.req.target);
}

// s[4] is the project id and s[5] picks the area; moduleRoute handles both module paths.
answer testService::impl::projectRoute(const call& c, project& p) {
    const auto& s = c.seg;
    const std::string& m = c.req.method;
    if (s.size() == 5 && m == "GET")
        return ok({{"id", p.id}, {"name", p.name}, {"description", p.description}, {"dayStart", p.dayStart},
                   {"role", "owner"}, {"plan", p.plan}});
    if (s.size() < 6) return fail(404, "not_found", "no endpoint");
    const std::string& what = s[5];
    if (what == "modules" || what == "module-versions") return moduleRoute(c, p);
    if (what == "currencies") {
        if (s.size() == 6 && m == "GET") return ok({{"items", p.currencies}});
        if (s.size() == 6 && m == "POST") {
            auto body = c.jsonBody();
            if (!body || !body->is_object() || body->value("slug", "").empty())
                return fail(422, "invalid_currency", "a currency needs a slug", json::object(), "slug");
            // Slugs are compared as JSON values, so a second currency with the same slug is
            // refused with 409.
            for (const auto& cur : p.currencies)
                if (cur["slug"] == (*body)["slug"]) return fail(409, "currency_exists", "the currency exists already");
            json cur = {{"slug", (*body)["slug"]}, {"name", body->value("name", "")}, {"icon", body->value("icon", "")},
                        {"clientVisible", body->value("clientVisible", false)}};
            p.currencies.push_back(cur);
            p.revision++;
            return ok(cur, 201);
        }
        if (s.size() == 7) {
            // A currency is addressed by its slug in s[6].
            auto it = std::find_if(p.currencies.begin(), p.currencies.end(), [&](const json& j) { return j["slug"] == s[6]; });
            if (it == p.currencies.end()) return fail(404, "currency_not_found", "no currency " + s[6]);
            // PUT replaces all three fields, and any one omitted falls back to its default, so
            // leaving out "name" clears it.
            if (m == "PUT") {
                auto body = c.jsonBody();
                if (!body || !body->is_object()) return fail(400, "invalid_request", "a JSON object is required");
                (*it)["name"] = body->value("name", "");
                (*it)["icon"] = body->value("icon", "");
                (*it)["clientVisible"] = body->value("clientVisible", false);
                p.revision++;
                return ok(*it);
            }
            if (m == "DELETE") {
                // Deletion is refused while any row in any catalog has a "currency" member equal
                // to this slug.
                for (const auto& [key, rs] : p.rows)
                    for (const auto& r : rs)
                        if (r.body.is_object() && r.body.value("currency", "") == s[6])
                            return fail(409, "currency_in_use", "draft content refers to the currency");
                p.currencies.erase(it);
                p.revision++;
                return {204, "", ""};
            }
        }
    }
    if (what == "environments") {
        if (s.size() == 6 && m == "GET") {
            json list = json::array();
            for (const char* name : {"staging", "prod"}) {
                // newProject creates both environments, so operator[] only finds them here.
                const auto& e = p.environments[name];
                list.push_back({{"name", e.name}, {"sdkKey", e.sdkKey}, {"allowedOrigins", e.allowedOrigins}});
            }
            return ok(list);
        }
        // The count check comes before operator[], so an unknown environment is never created.
        if (s.size() < 7 || !p.environments.count(s[6])) return fail(404, "environment_not_found", "no environment");
        environmentState& e = p.environments[s[6]];
        if (s.size() == 8 && s[7] == "allowed-origins" && m == "PUT") {
            auto body = c.jsonBody();
            if (!body || !body->is_object() || !(*body).contains("allowedOrigins") || !(*body)["allowedOrigins"].is_array())
                return fail(422, "invalid_origins", "allowedOrigins must be a list", json::object(), "allowedOrigins");
            // Changing origins does not raise the draft revision; environment settings are not
            // part of the draft.
            e.allowedOrigins = (*body)["allowedOrigins"];
            return ok({{"name", e.name}, {"sdkKey", e.sdkKey}, {"allowedOrigins", e.allowedOrigins}});
        }
        if (s.size() == 8 && s[7] == "admin-token" && m == "POST") {
            std::string token = next("adm_");
            // Admin tokens last ten minutes; calls compares that expiry with the current time.
            auto expires = std::chrono::system_clock::now() + std::chrono::minutes(10);
            adminTokens[token] = {p.id, e.name, expires};
            return ok({{"token", token}, {"expiresAt", rfc3339(expires)}});
        }
        // Releases are listed newest first, both as a plain list and in pages.
        if (s.size() >= 8 && s[7] == "releases" && m == "GET") {
            std::vector<json> newest(e.releases.rbegin(), e.releases.rend());
            if (s.size() == 8) return ok(newest);
            if (s.size() == 9 && s[8] == "page") {
                json out;
                // The stamp is always "r", so a release cursor never expires.
                if (auto f = page(c, newest, out, "r")) return *f;
                return ok(out);
            }
            if (s.size() == 9) {
                // A single release is found by comparing its number as text with the segment.
                for (const auto& r : e.releases)
                    if (std::to_string(r["number"].get<std::int64_t>()) == s[8]) return ok(r);
                return fail(404, "release_not_found", "no release " + s[8]);
            }
        }
    }
    if (what == "draft" && s.size() == 7 && s[6] == "validation" && m == "GET") return ok(validation(p));
    // The draft is released only if the caller saw the current revision and validation finds no
    // problems; the answer carries the new number.
    if (what == "releases" && s.size() == 6 && m == "POST") {
        auto body = c.jsonBody();
        // operator[] turns a missing member into null, which fails the integer test and gives 422.
        if (!body || !body->is_object() || !(*body)["expectedDraftRevision"].is_number_integer())
            return fail(422, "invalid_request", "expectedDraftRevision is required");
        if ((*body)["expectedDraftRevision"].get<std::int64_t>() != p.revision)
            return fail(409, "draft_changed", "the draft changed since it was checked; run release check again");
        json v = validation(p);
        if (!v["valid"].get<bool>()) return fail(409, "draft_invalid", "the draft has problems", {{"problems", v["problems"]}});
        // A note that is absent or not a string becomes "".
        std::int64_t number = publishDraft(p, body->contains("note") && (*body)["note"].is_string() ? (*body)["note"] : "");
        return ok({{"number", number}, {"environment", "staging"}, {"revision", p.revision}}, 201);
    }
    if (what == "images" && s.size() == 6 && m == "POST") {
        // The file's type is decided from its leading bytes alone; the declared content type is
        // only echoed back.
        if (!c.req.has_file("file")) return fail(422, "invalid_image", "a file part named file is required");
        auto f = c.req.get_file_value("file");
        std::string type;
        const std::string& d = f.content;
        if (d.rfind("\x89PNG\r\n\x1a\n", 0) == 0) type = "png";
        else if (d.rfind("\xff\xd8\xff", 0) == 0) type = "jpeg";
        else if (d.size() >= 12 && d.compare(0, 4, "RIFF") == 0 && d.compare(8, 4, "WEBP") == 0) type = "webp";
        if (type.empty()) return fail(422, "unsupported_image", "the image must be a png, jpeg or webp");
        std::string id = next("img_");
        json image = {{"id", id}, {"url", "https://images.example.test/" + id + "." + type}, {"fileName", f.filename},
                      {"partType", f.content_type}, {"size", d.size()}};
        // Kept so a test can compare the bytes it sent with what arrived.
        lastUpload = d;
        p.images.push_back(image);
        return ok(image, 201);
    }
    return fail(404, "not_found", "no endpoint " + m + " " + c.req.target);
}

// s[5] is "modules" or "module-versions", and s[6] is a version id, a listing word or a module
// slug.
answer testService::impl::moduleRoute(const call& c, project& p) {
    const auto& s = c.seg;
    const std::string& m = c.req.method;
    if (s[5] == "module-versions") {
        // Without braces the nested if falls through to the 404 when the id is unknown.
        if (s.size() == 7 && m == "GET")
            if (const moduleVersion* v = version(s[6])) return ok(details(*v));
        return fail(404, "module_not_found", "no module version " + (s.size() > 6 ? s[6] : ""));
    }
    // Installed modules in slug order, each with its version and manifest.
    auto installedList = [&] {
        std::vector<json> list;
        for (const auto& [slug, id] : p.installed) list.push_back(installedModule(slug, id));
        return list;
    };
    // Every version the project sees, by module name, the newest first.
    auto visibleVersions = [&](const std::string& module) {
        // Sorted by slug, and within a slug from the highest version down; stable_sort keeps equal
        // versions in the order stored.
        std::vector<const moduleVersion*> list;
        for (const auto& v : versions)
            if (visible(v, p) && (module.empty() || v.slug == module)) list.push_back(&v);
        std::stable_sort(list.begin(), list.end(), [](const moduleVersion* a, const moduleVersion* b) {
            if (a->slug != b->slug) return a->slug < b->slug;
            return compareVersionText(a->version, b->version) > 0;
        });
        std::vector<json> out;
        for (const auto* v : list) out.push_back(versionSummary(*v));
        return out;
    };
    if (s.size() == 6 && m == "GET") return ok(installedList());
    if (s.size() == 7 && s[6] == "page" && m == "GET") {
        json out;
        if (auto f = page(c, installedList(), out, "m")) return *f;
        return ok(out);
    }
    // GET lists every visible version, and POST uploads a version owned by this project.
    if (s.size() >= 7 && s[6] == "versions") {
        if (s.size() == 7 && m == "GET") return ok(visibleVersions(""));
        if (s.size() == 7 && m == "POST") return upload(c, &p);
        if (s.size() == 8 && s[7] == "page" && m == "GET") {
            json out;
            // The optional "module" parameter narrows the pages to one slug.
            if (auto f = page(c, visibleVersions(c.param("module")), out, "v")) return *f;
            return ok(out);
        }
    }
    if (s.size() < 7) return fail(404, "not_found", "no endpoint");
    const std::string& module = s[6];
    // A module counts as known only if some version of it is visible to the project, even when it
    // is installed.
    bool known = std::any_of(versions.begin(), versions.end(),
                             [&](const moduleVersion& v) { return v.slug == module && visible(v, p); });
    if (!known) return fail(404, "module_not_found", "no module " + module + " for the project");
    // PUT installs the version named by versionId and answers the modules the installation put in.
    if (s.size() == 7 && m == "PUT") {
        auto body = c.jsonBody();
        json out;
        if (auto f = install(p, module, body ? &*body : nullptr, out)) return *f;
        return ok(out);
    }
    // Picks with an any range: the highest release the project sees, else the highest dev build.
    if (s.size() == 8 && s[7] == "selection" && m == "GET") {
        versionRange any;
        any.any = true;
        const moduleVersion* best = pick(p, module, any);
        if (!best) return fail(404, "module_not_found", "no version of " + module + " for the project");
        return ok(details(*best));
    }
    if (s.size() == 9 && s[7] == "versions" && m == "GET") {
        // The segment is already percent-decoded, so "%5E1.2" arrives as "^1.2".
        auto range = parseRange(s[8]);
        if (!range) return fail(422, "invalid_range", "\"" + s[8] + "\" is not a version range such as ^1.2, ~1.2 or 1.2.3");
        const moduleVersion* best = pick(p, module, *range);
        if (!best) return fail(404, "module_not_found", "no version of " + module + " for the project fits " + s[8]);
        // The contract is null for versions that never had one uploaded.
        return ok({{"module", versionSummary(*best)}, {"manifest", best->manifest}, {"contract", best->contract}});
    }
    // Installs, then publishes staging at once. Unlike POST releases, there is no expected
    // revision and no validation; an install failure is returned and nothing is released.
    if (s.size() == 8 && s[7] == "release" && m == "POST") {
        auto body = c.jsonBody();
        json installed;
        if (auto f = install(p, module, body ? &*body : nullptr, installed)) return *f;
        return ok({{"version", publishDraft(p, "")}}, 201);
    }
    // Copies a sample's rows into the draft. A row whose key value some row already has is
    // skipped; rows added earlier from this same sample count too, because `rs` grows as they are
    // added.
    if (s.size() == 9 && s[7] == "samples" && m == "POST") {
        auto it = p.installed.find(module);
        if (it == p.installed.end()) return fail(404, "module_not_found", "module " + module + " is not installed");
        const moduleVersion* v = version(it->second);
        if (!v || !v->samples.is_object() || !v->samples.contains(s[8]) || !v->samples[s[8]].is_object())
            return fail(404, "sample_not_found", "no sample " + s[8]);
        const json& sample = v->samples[s[8]];
        // Uploaded samples hold their rows in "catalogs", the seeded ones in "rows".
        json catalogs = sample.contains("catalogs") ? sample["catalogs"] : sample.contains("rows") ? sample["rows"] : json::object();
        // Also refuses a sample whose catalogs value is not an object.
        if (!catalogs.is_object()) return fail(422, "invalid_sample", "sample " + s[8] + " holds no catalogs");
        int added = 0, skipped = 0;
        for (auto& [catalog, bodies] : catalogs.items()) {
            if (!bodies.is_array()) continue;
            auto& rs = p.rows[{module, catalog}];
            // A catalog the installed manifest does not declare has no key, so all of its rows are
            // added.
            std::string key = textOf(catalogDeclaration(p, module, catalog), "key");
            for (const auto& b : bodies) {
                bool taken = !key.empty() && b.is_object() && b.contains(key) && std::any_of(rs.begin(), rs.end(), [&](const row& r) {
                    return r.body.is_object() && r.body.contains(key) && r.body[key] == b[key];
                });
                if (taken) {
                    skipped++;
                    continue;
                }
                rs.push_back({next("row_"), 1, b});
                added++;
            }
        }
        // The revision rises even when every row was skipped.
        p.revision++;
        return ok({{"module", module}, {"sample", s[8]}, {"added", added}, {"skipped", skipped}});
    }
    // GET lists the declared catalogs in pages; a single catalog answers with its declaration and
    // problems, and deeper paths go to the row endpoints.
    if (s.size() >= 8 && s[7] == "catalogs") {
        auto inst = p.installed.find(module);
        if (inst == p.installed.end()) return fail(404, "module_not_found", "module " + module + " is not installed");
        const moduleVersion* v = version(inst->second);
        if (s.size() == 8 && m == "GET") {
            std::vector<json> list;
            if (v && v->manifest.is_object() && v->manifest.contains("content") && v->manifest["content"].is_object())
                for (auto& [name, decl] : v->manifest["content"].items()) list.push_back({{"name", name}, {"declaration", decl}});
            json out;
            if (auto f = page(c, list, out, "c")) return *f;
            return ok(out);
        }
        // Only catalogs declared by the installed version can be addressed.
        json decl = catalogDeclaration(p, module, s[8]);
        if (decl.is_null()) return fail(404, "catalog_not_found", "module " + module + " declares no catalog " + s[8]);
        if (s.size() == 9 && m == "GET")
            return ok({{"module", module}, {"catalog", s[8]}, {"declaration", decl}, {"problems", catalogProblems(p, module, s[8], decl)}});
        if (s.size() >= 10 && s[9] == "rows") return rowsRoute(c, p, module, s[8]);
    }
    return fail(404, "not_found", "no endpoint " + m + " " + c.req.target);
}

// operator[] creates an empty row list for the pair on first use, so even a GET leaves an entry
// behind.
answer testService::impl::rowsRoute(const call& c, project& p, const std::string& module, const std::string& catalog) {
    const auto& s = c.seg;
    const std::string& m = c.req.method;
    auto& rs = p.rows[{module, catalog}];
    std::string key = textOf(catalogDeclaration(p, module, catalog), "key");
    // The key rule: no other row may hold an equal key value. On an update, `except` leaves out
    // the row being changed, so it keeps its own key.
    auto keyTaken = [&](const json& body, const std::string& except) {
        return !key.empty() && body.contains(key) && std::any_of(rs.begin(), rs.end(), [&](const row& r) {
                   return r.id != except && r.body.is_object() && r.body.contains(key) && r.body[key] == body[key];
               });
    };
    // A "key" filter matches only rows whose key member is a string equal to the parameter; when
    // the catalog has no key, a filter matches nothing.
    if (s.size() == 10 && m == "GET") {
        std::vector<json> list;
        for (const auto& r : rs)
            if (c.param("key").empty() || (!key.empty() && r.body.is_object() && r.body.contains(key) &&
                                           r.body[key].is_string() && r.body[key] == c.param("key")))
                list.push_back(r.value());
        json out;
        // The revision is the stamp, so any draft change between pages makes a later cursor answer
        // 409.
        if (auto f = page(c, list, out, std::to_string(p.revision))) return *f;
        return ok(out);
    }
    if (s.size() == 10 && m == "POST") {
        auto body = c.jsonBody();
        if (!body || !body->is_object() || !(*body).contains("body") || !(*body)["body"].is_object())
            return fail(422, "invalid_row", "a row needs a body object", json::object(), "body");
        if (keyTaken((*body)["body"], ""))
            return fail(409, "key_taken", "another row has this key", json::object(), "body." + key);
        rs.push_back({next("row_"), 1, (*body)["body"]});
        p.revision++;
        return ok(rs.back().value(), 201);
    }
    if (s.size() < 11) return fail(404, "not_found", "no endpoint");
    auto it = std::find_if(rs.begin(), rs.end(), [&](const row& r) { return r.id == s[10]; });
    if (it == rs.end()) return fail(404, "row_not_found", "no row " + s[10]);
    if (s.size() == 11 && m == "GET") return ok(it->value());
    // The client must send the version it read. On a mismatch the 409 carries the current row
    // under "row", so the client can merge and try again.
    if (s.size() == 11 && m == "PUT") {
        auto body = c.jsonBody();
        if (!body || !body->is_object() || !(*body)["body"].is_object() || !(*body)["version"].is_number_integer())
            return fail(422, "invalid_row", "a row update needs a body object and a version");
        if ((*body)["version"].get<std::int64_t>() != it->version)
            return fail(409, "row_changed", "the row changed since it was read", {{"row", it->value()}});
        if (keyTaken((*body)["body"], it->id))
            return fail(409, "key_taken", "another row has this key", json::object(), "body." + key);
        it->body = (*body)["body"];
        // A successful update raises both the row version and the draft revision.
        it->version++;
        p.revision++;
        return ok(it->value());
    }
    if (s.size() == 11 && m == "DELETE") {
        rs.erase(it);
        p.revision++;
        return {204, "", ""};
    }
    // Removes the row, then inserts it at the front when there is no "after", or just behind the
    // named row. For rows a, b, c, moving a after c leaves b, c after the removal; c sits at index
    // 1, so at is 2 and the order becomes b, c, a with position 2.
    if (s.size() == 12 && s[11] == "move" && m == "POST") {
        auto body = c.jsonBody();
        if (!body || !body->is_object()) return fail(400, "invalid_request", "a JSON object is required");
        row moved = *it;
        rs.erase(it);
        std::size_t at = 0;
        if (body->contains("after")) {
            // The conversion throws if "after" is not a string, which `serve` answers with 500.
            std::string after = (*body)["after"];
            auto a = std::find_if(rs.begin(), rs.end(), [&](const row& r) { return r.id == after; });
            if (a == rs.end()) {
                // With an unknown "after" the row goes back in at the front and the revision stays
                // as it was.
                rs.insert(rs.begin(), moved);  // put it back where nothing is lost
                return fail(404, "row_not_found", "no row " + after);
            }
            at = static_cast<std::size_t>(a - rs.begin()) + 1;
        }
        rs.insert(rs.begin() + static_cast<std::ptrdiff_t>(at), moved);
        p.revision++;
        return ok({{"id", moved.id}, {"position", at}});
    }
    return fail(404, "not_found", "no endpoint " + m + " " + c.req.target);
}

// Uses an admin token, not a personal one, and serves the calls of the token's project and
// environment.
answer testService::impl::calls(const call& c) {
    if (!c.is("GET", {"", "admin", "v1", "calls"})) return fail(404, "not_found", "no endpoint");
    auto secret = bearer(c.req);
    auto it = secret ? adminTokens.find(*secret) : adminTokens.end();
    // A token past its expiry gets the same 401 as an unknown one.
    if (it == adminTokens.end() || std::get<2>(it->second) < std::chrono::system_clock::now())
        return fail(401, "unauthorized", "a valid admin token is required");
    project& p = projects[std::get<0>(it->second)];
    environmentState& e = p.environments[std::get<1>(it->second)];
    std::int64_t after = c.param("after").empty() ? -1 : std::stoll(c.param("after"));
    std::int64_t limit = c.param("limit").empty() ? 100 : std::stoll(c.param("limit"));
    json list = json::array();
    std::int64_t latest = after < 0 ? 0 : after;
    // Walks from newest to oldest. latest becomes the highest position seen, whatever the filters,
    // and never less than `after`. With positions 1 to 5, after=2 and limit 2, the list holds 5
    // and 4 and latest is "5".
    for (auto r = e.calls.rbegin(); r != e.calls.rend(); ++r) {
        latest = std::max(latest, r->first);
        const json& call = r->second;
        if (r->first <= after) continue;
        if (!c.param("module").empty() && call.value("module", "") != c.param("module")) continue;
        if (!c.param("function").empty() && call.value("function", "") != c.param("function")) continue;
        if (!c.param("player").empty() && call.value("player", "") != c.param("player")) continue;
        // failed=true keeps every call whose outcome is not "ok", including calls with no outcome
        // at all.
        if (c.param("failed") == "true" && call.value("outcome", "") == "ok") continue;
        // Times are compared as text, which orders correctly only when both use the same UTC
        // format.
        if (!c.param("since").empty() && call.value("at", "") < c.param("since")) continue;
        // The limit caps the list, but the scan goes on so latest still counts every newer call.
        if (static_cast<std::int64_t>(list.size()) < limit) list.push_back(call);
    }
    return ok({{"calls", list}, {"latest", std::to_string(latest)}});
}

// The control endpoints need no token; `serve` neither records them nor lets scripted answers
// replace them.
answer testService::impl::control(const call& c) {
    const auto& s = c.seg;
    if (c.is("GET", {"", "_test", "requests"})) {
        json list = json::array();
        for (const auto& r : recorded) {
            json q = json::array(), h = json::array();
            for (const auto& [k, v] : r.query) q.push_back({k, v});
            for (const auto& [k, v] : r.headers) h.push_back({k, v});
            list.push_back({{"method", r.method}, {"target", r.target}, {"path", r.path}, {"query", q}, {"headers", h},
                            {"body", r.body}, {"remotePort", r.remotePort}});
        }
        // The replace handler substitutes invalid UTF-8 instead of throwing, since recorded bodies
        // can hold binary upload data.
        return {200, list.dump(-1, ' ', false, json::error_handler_t::replace), "application/json"};
    }
    if (c.is("POST", {"", "_test", "requests", "clear"})) {
        recorded.clear();
        return ok(json::object());
    }
    if (c.is("GET", {"", "_test", "uploads"})) {
        json list = json::array();
        for (const auto& u : uploads) {
            json parts = json::array();
            for (const auto& pt : u.parts)
                parts.push_back({{"name", pt.name}, {"filename", pt.filename}, {"contentType", pt.contentType},
                                 {"size", pt.content.size()},
                                 {"text", pt.filename.empty() ? pt.content : hexPrefix(pt.content, 4)}});
            list.push_back({{"target", u.target}, {"status", u.status}, {"parts", parts}});
        }
        return {200, list.dump(-1, ' ', false, json::error_handler_t::replace), "application/json"};
    }
    if (c.is("GET", {"", "_test", "projects", "*", "installed"})) {
        auto it = projects.find(s[3]);
        if (it == projects.end()) return fail(404, "project_not_found", "no project " + s[3]);
        json list = json::array();
        for (const auto& [slug, id] : it->second.installed)
            list.push_back({{"slug", slug}, {"versionId", id}, {"version", version(id) ? version(id)->version : ""}});
        return ok(list);
    }
    // Every endpoint below needs a JSON object body except the skill, which takes its raw body, so
    // that endpoint is checked on both branches.
    auto body = c.jsonBody();
    if (!body || !body->is_object()) {
        if (c.is("POST", {"", "_test", "skill"})) {
            skill = c.body;
            return ok(json::object());
        }
        return fail(400, "invalid_request", "a JSON object is required");
    }
    if (c.is("POST", {"", "_test", "answer"})) {
        // Scripted answers queued over HTTP carry no extra headers, unlike those given to
        // answerNext.
        scriptedAnswer a;
        a.status = body->value("status", 200);
        a.body = body->value("body", "");
        a.contentType = body->value("contentType", "application/json");
        scripted.emplace_back(body->value("path", ""), body->value("method", ""), a);
        return ok(json::object());
    }
    if (c.is("POST", {"", "_test", "calls"})) {
        // An unknown project id creates an empty entry through operator[].
        environmentState& e = projects[body->value("project", "")].environments[body->value("environment", "staging")];
        e.calls.emplace_back(++callPosition, (*body)["call"]);
        return ok(json::object());
    }
    if (c.is("POST", {"", "_test", "releases"})) {
        std::int64_t n = addRelease(body->value("project", ""), body->value("environment", "staging"), (*body)["modules"]);
        return ok({{"version", n}});
    }
    if (c.is("POST", {"", "_test", "module-versions"})) {
        try {
            // The thrown message becomes a 422 body.
            return ok({{"id", addModuleVersion(*body)}});
        } catch (const std::invalid_argument& e) {
            return fail(422, "invalid_request", e.what());
        }
    }
    if (c.is("POST", {"", "_test", "rows"})) {
        if (!body->contains("body") || !(*body)["body"].is_object())
            return fail(422, "invalid_request", "a row needs a body object");
        try {
            return ok({{"id", addRow(textOf(*body, "project"), textOf(*body, "module"), textOf(*body, "catalog"), (*body)["body"])}});
        } catch (const std::invalid_argument& e) {
            return fail(404, "project_not_found", e.what());
        }
    }
    if (c.is("POST", {"", "_test", "projects"})) {
        project& p = newProject(next("prj_"), body->value("name", "Game"), "op_1");
        return ok({{"id", p.id}});
    }
    if (c.is("POST", {"", "_test", "skill"})) {
        skill = c.body;
        return ok(json::object());
    }
    return fail(404, "not_found", "no control endpoint");
}

// The handlers capture the impl, which lives on the heap behind impl_, so its address stays the
// same as long as the service exists.
testService::testService() : impl_(std::make_unique<impl>()) {
    impl& m = *impl_;
    // `body` is the request body; a multipart upload comes as `parts` instead.
    auto serve = [&m](const httplib::Request& req, httplib::Response& res, const std::string& body,
                      const std::vector<uploadPart>* parts) {
        // The raw target is preferred, so the path is split before any decoding; httplib's path is
        // only the fallback.
        std::string target = req.target.empty() ? req.path : req.target;
        std::size_t q = target.find('?');
        std::string rawPath = target.substr(0, q);
        call c{req, {}, {}, body, parts};
        // Splitting first and decoding each piece afterwards keeps an encoded '/' inside one
        // segment.
        for (const auto& part : split(rawPath, '/')) c.seg.push_back(percentDecode(part, false));
        recordedRequest r;
        r.method = req.method;
        r.target = target;
        r.path = rawPath;
        if (q != std::string::npos)
            for (const auto& pair : split(target.substr(q + 1), '&')) {
                if (pair.empty()) continue;
                std::size_t eq = pair.find('=');
                std::string k = percentDecode(pair.substr(0, eq), true);
                std::string v = eq == std::string::npos ? "" : percentDecode(pair.substr(eq + 1), true);
                r.query.emplace_back(k, v);
                c.query.emplace(k, v);
            }
        // httplib adds the peer and local addresses as pseudo headers; they are left out so only
        // the headers the client sent are recorded.
        for (const auto& [k, v] : req.headers)
            if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT")
                r.headers.emplace_back(k, v);
        r.body = body;
        r.remotePort = req.remote_port;

        // The lock is held for the rest of the request, including routing, so requests are handled
        // one at a time.
        std::lock_guard<std::mutex> lock(m.mu);
        const auto& sg = c.seg;
        // Matches the same two upload paths as the streaming handler's pattern, by segments.
        bool isUpload = req.method == "POST" && sg.size() >= 4 && sg[0].empty() && sg[1] == "content" && sg[2] == "v1" &&
                        ((sg.size() == 4 && sg[3] == "modules") ||
                         (sg.size() == 7 && sg[3] == "projects" && sg[5] == "modules" && sg[6] == "versions"));
        // Logs the upload with its final status, whether it came from a scripted answer, a refusal
        // or success.
        auto finish = [&](int status) {
            if (isUpload) m.uploads.push_back({target, status, parts ? *parts : std::vector<uploadPart>{}});
        };
        // Control requests skip the record and the scripted queue, so a test's own inspection
        // leaves no trace.
        bool isControl = rawPath.rfind("/_test/", 0) == 0;
        if (!isControl) {
            m.recorded.push_back(r);
            for (auto it = m.scripted.begin(); it != m.scripted.end(); ++it) {
                const auto& [path, method, a] = *it;
                // An empty scripted method matches any method; the path is the raw path without
                // the query.
                if (path == rawPath && (method.empty() || method == req.method)) {
                    res.status = a.status;
                    for (const auto& [k, v] : a.headers) res.set_header(k, v);
                    res.set_content(a.body, a.contentType);
                    finish(a.status);
                    // Erasing invalidates the iterator, so the handler returns at once.
                    m.scripted.erase(it);
                    return;
                }
            }
        }
        answer a;
        try {
            // Any exception from routing, such as a failed conversion, becomes a 500 internal
            // answer with its message.
            a = m.route(c);
        } catch (const std::exception& e) {
            a = fail(500, "internal", e.what());
        }
        finish(a.status);
        res.status = a.status;
        // A 204 answer has no body; every other status gets one, with JSON as the default type.
        if (a.status != 204) res.set_content(a.body, a.contentType.empty() ? "application/json" : a.contentType);
    };
    // Every ordinary request arrives with its whole body already read.
    auto handle = [serve](const httplib::Request& req, httplib::Response& res) { serve(req, res, req.body, nullptr); };
    // Module uploads are read part by part, so that the parts keep the order in which they were sent.
    auto uploadHandle = [serve](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        // A body that is not multipart is read whole and passed on without parts, so upload
        // answers invalid_upload.
        if (!req.is_multipart_form_data()) {
            std::string body;
            reader([&](const char* data, std::size_t n) {
                body.append(data, n);
                return true;
            });
            serve(req, res, body, nullptr);
            return;
        }
        std::vector<uploadPart> parts;
        reader(
            [&](const httplib::MultipartFormData& header) {
                // Each part header opens a new part, and the data that follows is appended to the
                // latest part.
                parts.push_back({header.name, header.filename, header.content_type, ""});
                return true;
            },
            [&](const char* data, std::size_t n) {
                if (!parts.empty()) parts.back().content.append(data, n);
                return true;
            });
        serve(req, res, "", &parts);
    };
    // The pattern covers both the shared and the project upload paths; every other path and method
    // goes to handle.
    m.server.Post(R"(/content/v1/modules|/content/v1/projects/[^/]+/modules/versions)", uploadHandle);
    m.server.Get(".*", handle);
    m.server.Post(".*", handle);
    m.server.Put(".*", handle);
    m.server.Delete(".*", handle);
    m.server.Patch(".*", handle);
}

// Stops the server and joins the thread if start created one.
testService::~testService() { stop(); }

// Binds a free loopback port, serves it on a new thread and returns the port once the server runs.
int testService::start() {
    impl& m = *impl_;
    m.port = m.server.bind_to_any_port("127.0.0.1");
    if (m.port <= 0) throw std::runtime_error("test service: cannot bind a loopback port");
    // The thread refers to the impl, which outlives it because stop joins it first.
    m.thread = std::thread([&m] { m.server.listen_after_bind(); });
    // stop() only ends a server that is already running.
    while (!m.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The port is returned only after the wait, so stop can end the server from then on.
    return m.port;
}

// Blocks the calling thread until stop. The ready callback gets the port after binding and before
// serving begins, which is how the service process prints it.
void testService::run(const std::function<void(int)>& ready) {
    impl& m = *impl_;
    m.port = m.server.bind_to_any_port("127.0.0.1");
    if (m.port <= 0) throw std::runtime_error("test service: cannot bind a loopback port");
    ready(m.port);
    m.server.listen_after_bind();
}

// Returns at once without an impl. The thread is joined only when start created one; after run,
// the blocking call returns in its own thread.
void testService::stop() {
    if (!impl_) return;
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

// Zero until start or run binds.
int testService::port() const { return impl_->port; }
std::string testService::address() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

// Returns a copy taken under the lock, so callers can read it while requests continue.
std::vector<recordedRequest> testService::requests() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->recorded;
}

// The path is the raw path without its query; an empty method accepts any. Works on a snapshot
// from requests().
std::vector<recordedRequest> testService::requestsTo(const std::string& path, const std::string& method) const {
    std::vector<recordedRequest> out;
    for (auto& r : requests())
        if (r.path == path && (method.empty() || r.method == method)) out.push_back(r);
    return out;
}

void testService::clearRequests() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->recorded.clear();
}

// Queued behind earlier answers; the first request outside /_test with that path and a fitting
// method consumes it.
void testService::answerNext(const std::string& path, scriptedAnswer answer, const std::string& method) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->scripted.emplace_back(path, method, std::move(answer));
}

// A parse error in callJSON throws to the caller; the position comes from the shared counter.
void testService::addCall(const std::string& project, const std::string& environment, const std::string& callJSON) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->projects[project].environments[environment].calls.emplace_back(++impl_->callPosition,
                                                                           json::parse(callJSON));
}

// Adds a release directly, with any manifests, without touching the draft.
std::int64_t testService::addRelease(const std::string& project, const std::string& environment,
                                     const std::string& modulesJSON) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->addRelease(project, environment, json::parse(modulesJSON));
}

// Creates a project owned by op_1, seeded like every other, and returns its generated id.
std::string testService::addProject(const std::string& name) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->newProject(impl_->next("prj_"), name, "op_1").id;
}

void testService::setSkill(std::string text) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->skill = std::move(text);
}

// Parse errors and std::invalid_argument from the impl reach the caller directly.
std::string testService::addModuleVersion(const std::string& versionJSON) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->addModuleVersion(json::parse(versionJSON));
}

// A copy of the upload log, oldest first.
std::vector<recordedUpload> testService::uploads() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->uploads;
}

// Slug -> version text. An unknown project gives an empty map, and ids naming no version are left
// out.
std::map<std::string, std::string> testService::installed(const std::string& project) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    std::map<std::string, std::string> out;
    auto it = impl_->projects.find(project);
    if (it == impl_->projects.end()) return out;
    for (const auto& [slug, id] : it->second.installed)
        if (const moduleVersion* v = impl_->version(id)) out[slug] = v->version;
    return out;
}

// Adds the row with no key check; an unknown project throws.
std::string testService::addRow(const std::string& project, const std::string& module, const std::string& catalog,
                                const std::string& bodyJSON) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->addRow(project, module, catalog, json::parse(bodyJSON));
}

// Empty until an image upload has been accepted.
std::string testService::lastUpload() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->lastUpload;
}

// Any n of 1 or less grants the token on the first poll.
void testService::setApprovalPoll(int n) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->approvalPoll = n;
}

}  // namespace ostrel::testing
