#include "service/client.h"

#include <curl/curl.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <istream>
#include <memory>

#include "base/failure.h"
#include "base/files.h"
#include "service/trust.h"
#include "base/os/path_text.h"

namespace ostrel::service {

namespace {

// How long establishing a connection may take. Requests themselves have no overall limit: an upload or a
// slow validation may legitimately take long.
constexpr long connectTimeoutMs = 30000;
constexpr int maxRedirects = 10;

struct curlGlobal {
    curlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// The one handle of the process. Resetting it between requests keeps its live connections, so the
// requests of one command share a connection.
std::unique_ptr<CURL, void (*)(CURL*)>& handleSlot() {
    static curlGlobal global;
    static std::unique_ptr<CURL, void (*)(CURL*)> handle(nullptr, curl_easy_cleanup);
    return handle;
}

CURL* sharedHandle() {
    auto& handle = handleSlot();
    if (!handle) handle.reset(curl_easy_init());
    if (!handle) throw error("start the HTTP client: failed");
    return handle.get();
}

struct parsedURL {
    std::string scheme, host, port;
    // host, with ":port" when the URL names one: how failures name the place that could not be reached.
    std::string label;
    // scheme, host and effective port: requests carry credentials only within one origin.
    std::string origin;
};

parsedURL parseURL(const std::string& url) {
    std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
    if (!u) throw error("build request: out of memory");
    CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) throw errorf("build request: {}: {}", quote(url), curl_url_strerror(rc));
    auto part = [&](CURLUPart p, unsigned flags = 0) {
        char* v = nullptr;
        std::string out;
        if (curl_url_get(u.get(), p, &v, flags) == CURLUE_OK && v) out = v;
        curl_free(v);
        return out;
    };
    parsedURL p;
    p.scheme = part(CURLUPART_SCHEME);
    p.host = part(CURLUPART_HOST);
    p.port = part(CURLUPART_PORT);
    p.label = p.port.empty() ? p.host : p.host + ":" + p.port;
    std::string lowerHost = p.host;
    for (char& c : lowerHost) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    p.origin = p.scheme + "://" + lowerHost + ":" + part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    return p;
}

// Whether sending the request twice does no harm.
bool mayRepeat(std::string_view method) { return method == "GET" || method == "HEAD"; }

bool isRedirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// Whether an address is reached over TLS (or stands for one that is, in tests).
bool secure(const parsedURL& u) {
    if (u.scheme == "https") return true;
    const auto& origins = rules().secureOrigins;
    return std::find(origins.begin(), origins.end(), u.origin) != origins.end();
}

}  // namespace

std::size_t answerCapacity(std::size_t capacity, std::size_t needed, std::size_t limit) {
    std::size_t want = std::max(capacity * 2, needed);
    // Every step copies what the answer holds into a new buffer, which holds both for a moment: from half
    // the limit on, the next step is the limit itself, taken while the answer holds at most half of it.
    if (want >= limit / 2) want = limit;
    return std::max(std::min(want, limit), needed);
}

namespace {

// "256 MiB", "1024 bytes": a limit as a message states it.
std::string byteSize(std::size_t n) {
    if (n >= (std::size_t(1) << 20) && n % (std::size_t(1) << 20) == 0) return fmt::format("{} MiB", n >> 20);
    return fmt::format("{} bytes", n);
}

// The stall guard of one hop: counts from the status line, or from the last byte of the answer since.
struct stallGuard {
    CURL* handle = nullptr;
    std::chrono::milliseconds limit{0};
    std::chrono::steady_clock::time_point last;
    curl_off_t seen = -1;  // bytes of the answer at the last look; -1 before the status line
    bool stalled = false;
};

int watchStall(void* target, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    auto* g = static_cast<stallGuard*>(target);
    const auto now = std::chrono::steady_clock::now();
    long status = 0;
    curl_easy_getinfo(g->handle, CURLINFO_RESPONSE_CODE, &status);
    // Before the answer begins the service may take its time (a slow validation, an upload).
    if (status == 0 || received != g->seen) {
        g->seen = status == 0 ? -1 : received;
        g->last = now;
        return 0;
    }
    if (now - g->last < g->limit) return 0;
    g->stalled = true;
    return 1;
}

std::string durationText(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return fmt::format("{} seconds", d.count() / 1000);
    return fmt::format("{} ms", d.count());
}

// Where one hop's body goes: collected, or handed to the caller's sink once the final status is known.
struct bodyTarget {
    CURL* handle = nullptr;
    std::string* collected = nullptr;
    const answerSink* sink = nullptr;
    // The address of the hop, for the failure of an answer past its bound.
    const std::string* url = nullptr;
    bool started = false;
    bool wanted = false;
    std::exception_ptr failed;

    std::int64_t declaredLength() const {
        curl_off_t length = -1;
        if (curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) return -1;
        return static_cast<std::int64_t>(length);
    }

    // An answer kept in memory may not pass the client's limit: it fails as soon as it declares more, or
    // brings more, so that the excess is never held.
    void bound(std::size_t adding) const {
        const std::size_t limit = rules().maxAnswer;
        const std::int64_t declared = collected->empty() ? declaredLength() : -1;
        if ((declared >= 0 && static_cast<std::uint64_t>(declared) > limit) || collected->size() + adding > limit)
            throw errorf("read answer of {}: larger than {}, the most an answer may hold", *url, byteSize(limit));
    }

    // Decides, at the first byte of the body or after an answer without one, whether the sink gets it.
    void begin() {
        if (started) return;
        started = true;
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        char* location = nullptr;
        // A redirect's own body is never the answer.
        if (isRedirect(status) && curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
            return;
        wanted = sink->start ? sink->start(status, declaredLength()) : true;
    }
};

size_t collect(char* data, size_t size, size_t n, void* target) {
    auto* t = static_cast<bodyTarget*>(target);
    try {
        if (!t->sink) {
            t->bound(size * n);
            if (std::string& c = *t->collected; c.size() + size * n > c.capacity())
                c.reserve(answerCapacity(c.capacity(), c.size() + size * n, rules().maxAnswer));
            t->collected->append(data, size * n);
            return size * n;
        }
        // A download goes to its sink, which holds it on disk; libcurl itself ends a body at the length it
        // declared.
        t->begin();
        if (t->wanted && t->sink->write) t->sink->write(std::string_view(data, size * n));
        return size * n;
    } catch (...) {
        t->failed = std::current_exception();
        return 0;  // ends the transfer
    }
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); i++)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

struct headerList {
    curl_slist* list = nullptr;
    void add(const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (!next) throw error("build request: out of memory");
        list = next;
    }
    ~headerList() { curl_slist_free_all(list); }
};

}  // namespace

void closeConnections() { handleSlot().reset(); }

clientRules& rules() {
    static clientRules r;
    return r;
}

std::string escapeSegment(std::string_view s) {
    if (s == ".") return "%2E";
    if (s == "..") return "%2E%2E";
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        bool keep = std::isalnum(c) || std::strchr("-._~$&+=:@", c) != nullptr;
        if (keep && c != 0) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string encodeQuery(const query& q) {
    static const char hex[] = "0123456789ABCDEF";
    auto escape = [](std::string_view s) {
        std::string out;
        for (char ch : s) {
            unsigned char c = static_cast<unsigned char>(ch);
            if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
                out += ch;
            } else if (c == ' ') {
                out += '+';
            } else {
                out += '%';
                out += hex[c >> 4];
                out += hex[c & 15];
            }
        }
        return out;
    };
    std::string out;
    for (const auto& [k, v] : q) {
        if (!out.empty()) out += '&';
        out += escape(k);
        out += '=';
        out += escape(v);
    }
    return out;
}

std::string withQuery(std::string path, const query& q) {
    if (q.empty()) return path;
    return path + "?" + encodeQuery(q);
}

std::string_view reasonPhrase(long status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Request Entity Too Large";
        case 414: return "Request URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Requested Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "";
    }
}

namespace {

response perform(const request& original, const answerSink* sink) {
    // A line break in a header value would start a header of its own; nothing is sent then.
    for (const auto& [name, value] : original.headers)
        for (char c : name + value)
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f)
                throw errorf("header {}: holds a control character, the request is not sent", name);
    const parsedURL first = parseURL(original.url);
    std::string url = original.url;
    std::string method = original.method;
    std::optional<std::string> body = original.body;
    bool keepContentType = true;
    using steady = std::chrono::steady_clock;
    const steady::time_point deadline = steady::now() + original.timeout;
    std::string from;  // the address that answered with the redirect being followed
    bool fromSecure = false;
    for (int redirects = 0;; redirects++) {
        parsedURL target = redirects == 0 ? first : parseURL(url);
        // What came over https never continues in clear text: not the answer, not a request body.
        if (redirects > 0 && fromSecure && !secure(target))
            throw errorf("refused the redirect from {} to {}: an https address is never left for plain http", from, url);
        long timeoutMs = 0;
        if (original.timeout.count() > 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
            timeoutMs = left > 0 ? static_cast<long>(left) : 1;
        }
        // Credentials belong to the origin they were given for; a redirect elsewhere never carries them.
        bool sameOrigin = target.origin == first.origin;

        CURL* h = sharedHandle();
        curl_easy_reset(h);
        char errbuf[CURL_ERROR_SIZE] = {};
        std::string answer;
        bodyTarget into{h, &answer, sink, &url, false, false, nullptr};
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs);
        // libcurl sends a request again, unasked, when a connection it reused closes before any answer. The
        // service may have acted on the first copy, so only a read goes out on a reused connection; anything
        // else gets a new one, whose failure is never retried: it is reported and the request is not sent twice.
        curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, mayRepeat(method) ? 0L : 1L);
        if (timeoutMs > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
        stallGuard guard;
        guard.handle = h;
        guard.limit = rules().stallLimit;
        if (original.endStalled) {
            // A download may take long, but not stand still.
            curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
            curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 120L);
        } else if (!original.waits && guard.limit.count() > 0) {
            curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, watchStall);
            curl_easy_setopt(h, CURLOPT_XFERINFODATA, &guard);
            curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        }
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
#ifndef _WIN32
        // The system's trust anchors, found as Go finds them; on Windows the TLS library reads the system's
        // certificate store itself.
        if (target.scheme == "https") {
            const trustAnchors* anchors = nullptr;
            try {
                anchors = &systemTrustAnchors();
            } catch (const error& e) {
                throw errorf("reach {}: {}", original.reachName.empty() ? target.label : original.reachName, e.message());
            }
            std::string dirs;
            for (const auto& d : anchors->dirs) dirs += (dirs.empty() ? "" : ":") + d;
            curl_easy_setopt(h, CURLOPT_CAINFO, anchors->file.empty() ? nullptr : anchors->file.c_str());
            curl_easy_setopt(h, CURLOPT_CAPATH, dirs.empty() ? nullptr : dirs.c_str());
        }
#endif
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &into);
        if (method == "GET") {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        } else if (method == "HEAD") {
            curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        } else {
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        if (body) {
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
        } else if (method == "POST" || method == "PUT" || method == "PATCH") {
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
        }

        headerList headers;
        bool hasContentType = false;
        for (const auto& [name, value] : original.headers) {
            if (equalFoldASCII(name, "Authorization") && !sameOrigin) continue;
            if (equalFoldASCII(name, "Content-Type")) {
                if (!keepContentType) continue;
                hasContentType = true;
            }
            headers.add(name + ": " + value);
        }
        // Only the headers the request names: no Accept, no Expect, no form content type of curl's own.
        headers.add("Accept:");
        headers.add("Expect:");
        if (!hasContentType) headers.add("Content-Type:");
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);

        CURLcode rc = curl_easy_perform(h);
        if (into.failed) std::rethrow_exception(into.failed);
        long status = 0;
        if (rc != CURLE_OK && guard.stalled)
            throw errorf("read answer of {}: nothing came for {}", url, durationText(guard.limit));
        if (rc != CURLE_OK) {
            std::string cause = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
            // Once a status line arrived the service was reached; what broke was reading its answer.
            if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status != 0)
                throw errorf("read answer: {}", cause);
            throw errorf("reach {}: {}", original.reachName.empty() ? target.label : original.reachName, cause);
        }
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        char* location = nullptr;
        bool redirect = isRedirect(status);
        if (redirect && curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
            if (redirects + 1 >= maxRedirects) throw errorf("reach {}: stopped after {} redirects", first.label, maxRedirects);
            from = url;
            fromSecure = secure(target);
            url = location;
            if (status != 307 && status != 308 && method != "GET" && method != "HEAD") {
                method = "GET";
                body.reset();
                keepContentType = false;
            }
            continue;
        }
        if (sink) into.begin();  // an answer without a body still reaches the sink
        return {status, std::move(answer)};
    }
}

}  // namespace

response send(const request& req) { return perform(req, nullptr); }

long sendTo(const request& req, const answerSink& sink) { return perform(req, &sink).status; }

long streamGet(const std::string& url, const std::function<bool(long status, long long length)>& start,
               const std::function<void(std::string_view)>& body) {
    request req;
    req.method = "GET";
    req.url = url;
    req.endStalled = true;
    answerSink sink{[&](long status, std::int64_t length) { return start(status, static_cast<long long>(length)); },
                    body};
    return sendTo(req, sink);
}

std::string doContent(const request& req) {
    response r = send(req);
    if (r.status < 200 || r.status > 299) throw contentFailure(r.status, r.body);
    return std::move(r.body);
}

std::string requestContent(std::string_view method, const std::string& path, const std::optional<std::string>& body,
                           const config::settings& s) {
    request req{std::string(method), s.address + path, {}, body, {}};
    if (body) req.headers.emplace_back("Content-Type", "application/json");
    if (!s.token.empty()) req.headers.emplace_back("Authorization", "Bearer " + s.token);
    return doContent(req);
}

json::value decodeAnswer(std::string_view body) {
    try {
        return json::parse(body);
    } catch (const error& e) {
        throw e.wrap("decode answer");
    }
}

json::value jsonFields(std::string_view body) {
    json::value fields = json::value::map();
    try {
        json::value v = json::parse(body);
        if (v.isObject())
            for (const auto& m : v.members()) fields.set(m.key, m.val);
    } catch (const error&) {
    }
    return fields;
}

error contentFailure(long status, std::string_view body) {
    std::string code, message, field;
    std::vector<std::string> problems;
    try {
        json::value v = json::parse(body);
        if (v.isObject()) {
            if (const json::value* e = v.find("error"); e && e->isObject()) {
                auto text = [&](std::string_view key, std::string& out) {
                    if (const json::value* m = e->find(key); m && m->isString()) out = m->text();
                };
                text("code", code);
                text("message", message);
                text("field", field);
            }
            if (const json::value* p = v.find("problems"); p && p->isArray())
                for (const auto& item : p->items())
                    if (item.isString()) problems.push_back(item.text());
        }
    } catch (const error&) {
        // Not JSON (a proxy's HTML page, for example): the status alone speaks.
    }

    int exit = 1;
    if (status == 401 || status == 403)
        exit = 3;
    else if (status == 404)
        exit = 4;
    else if (status == 409)
        exit = 5;
    else if (code == "invalid_module")
        exit = 6;

    if (!problems.empty()) {
        message += ": ";
        for (std::size_t i = 0; i < problems.size(); i++) {
            if (i > 0) message += "; ";
            message += problems[i];
        }
    }
    if (code.empty()) {
        code = "failed";
        message = fmt::format("Ostrel answered {} {}", status, reasonPhrase(status));
    }
    return error(std::move(message), failure{exit, std::move(code), std::move(field), jsonFields(body), {}});
}

cli::result projectResult(const json::value& raw) {
    return {json::encode(raw, json::encodeOptions{false, "  "}), raw};
}

cli::result jsonResult(const json::value& v) { return projectResult(v); }

cli::result contentResult(std::string_view method, const std::string& path, const std::optional<std::string>& body,
                          const config::settings& s) {
    if (method == "DELETE") {
        requestContent(method, path, body, s);
        json::value deleted = json::value::object();
        deleted.set("deleted", json::value::boolean(true));
        return jsonResult(deleted);
    }
    return projectResult(decodeAnswer(requestContent(method, path, body, s)));
}

query pageQuery(std::int64_t limit, const std::string& cursor) {
    if (limit < 1 || limit > 200) throw usageError("--limit must be between 1 and 200");
    query q{{"limit", std::to_string(limit)}};
    if (!cursor.empty()) q["cursor"] = cursor;
    return q;
}

std::string readLimited(std::istream& in, std::size_t limit) {
    std::string out;
    char buf[65536];
    while (out.size() < limit && in) {
        std::size_t want = std::min(sizeof buf, limit - out.size());
        in.read(buf, static_cast<std::streamsize>(want));
        out.append(buf, static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) throw error("read standard input: input/output error");
    return out;
}

std::string readProjectJSON(const std::string& file, std::istream& in) {
    constexpr std::size_t maxInput = 1 << 20;
    if (file.empty()) throw usageError("--file is required; use --file - to read JSON from stdin");
    std::string data = file == "-" ? readLimited(in, maxInput + 1) : readFileLimited(os::pathFromUtf8(file), maxInput + 1);
    if (data.size() > maxInput) throw usageError("JSON input must be at most 1 MB");
    bool object = false;
    try {
        object = json::parse(data).isObject();
    } catch (const error&) {
    }
    if (!object) throw usageError("--file must contain one JSON object");
    return data;
}

std::string projectPath(const config::settings& s) { return "/content/v1/projects/" + escapeSegment(s.project); }

std::string encodeBody(const json::value& v) { return json::encode(v); }

namespace {

// A name inside a quoted header parameter: quotes and backslashes escaped, line breaks dropped.
std::string quotedParameter(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c == '"' || c == '\\')
            out += '\\';
        else if (c == '\r' || c == '\n')
            continue;
        out += c;
    }
    return out;
}

}  // namespace

multipartForm::multipartForm() {
    unsigned char rnd[30];
    if (RAND_bytes(rnd, sizeof rnd) != 1) throw error("multipart boundary: no random bytes");
    for (unsigned char c : rnd) boundary_ += fmt::format("{:02x}", c);
}

void multipartForm::header(std::string_view disposition) {
    body_ += body_.empty() ? "--" : "\r\n--";
    body_ += boundary_;
    body_ += "\r\nContent-Disposition: form-data; ";
    body_ += disposition;
}

void multipartForm::file(std::string_view name, std::string_view fileName, std::string_view data) {
    header("name=\"" + quotedParameter(name) + "\"; filename=\"" + quotedParameter(fileName) + "\"");
    body_ += "\r\nContent-Type: application/octet-stream\r\n\r\n";
    body_ += data;
}

void multipartForm::field(std::string_view name, std::string_view value) {
    header("name=\"" + quotedParameter(name) + "\"");
    body_ += "\r\n\r\n";
    body_ += value;
}

std::string multipartForm::contentType() const { return "multipart/form-data; boundary=" + boundary_; }

std::string multipartForm::finish() {
    body_ += body_.empty() ? "--" : "\r\n--";
    body_ += boundary_;
    body_ += "--\r\n";
    return std::move(body_);
}

}  // namespace ostrel::service
