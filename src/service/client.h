// The service client: every request to the hosted service goes through here. Requests carry the bearer
// token only to the address they were made for, answers that are not 2xx become classified failures that
// keep the service's own error code and extra members, and one connection is reused for a command's reads. A
// request that changes something (any method but GET and HEAD) is sent at most once: it goes out on a new
// connection, and when that connection fails the request is reported as unanswered, never sent again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/failure.h"
#include "base/json.h"
#include "cli/command.h"
#include "config/settings.h"

namespace ostrel::service {

// Query parameters; encoded form-style with keys in ascending order.
using query = std::map<std::string, std::string>;

struct request {
    std::string method;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    // How a failure to reach the service names it; the URL's host (and port) when empty.
    std::string reachName;
    // The limit of the whole request, redirects and body included; zero for none.
    std::chrono::milliseconds timeout{0};
    // End a transfer that stands still: below one byte a second for two minutes (downloads).
    bool endStalled = false;
    // An answer that may stand still by design (logs --follow, the sign-in poll): no stall guard.
    bool waits = false;
};

struct response {
    long status = 0;
    std::string body;
};

// Escapes one path segment as Go's url.PathEscape does: everything but the unreserved characters and
// $ & + = : @ is percent-encoded (so ; , ! ' ( ) * go out encoded). The segments "." and ".." are written as
// %2E and %2E%2E besides, so that no normalisation can turn them into a step up.
std::string escapeSegment(std::string_view s);
// The form encoding of a query ("a=1&b=x+y"), keys in ascending order.
std::string encodeQuery(const query& q);
// The standard reason phrase of an HTTP status ("Bad Gateway"); empty for unknown statuses.
std::string_view reasonPhrase(long status);

// Closes the connections kept open for reuse; the next request opens a new one.
void closeConnections();

// The most an answer kept in memory may hold (the service's JSON answers, the release source's checksum
// list): far above any real answer, so that a hostile or broken peer cannot make the tool hold gigabytes.
constexpr std::size_t maxAnswerBytes = std::size_t(256) << 20;

// What every request holds to, one set for the process. Tests narrow them to reach the limits with loopback
// servers: a small answer limit, and their plain-http address counted as https for the redirect rule.
struct clientRules {
    std::size_t maxAnswer = maxAnswerBytes;
    // The stall guard: an answer that has begun and then brings no byte for this long fails, naming the
    // address. Requests have no overall limit; only one standing still ends.
    std::chrono::milliseconds stallLimit{60000};
    // Origins ("http://127.0.0.1:8080") that count as https: a redirect from them to plain http is refused.
    std::vector<std::string> secureOrigins;
};
clientRules& rules();

// The capacity an answer kept in memory grows to when it must hold `needed` bytes (at most the limit, which
// the caller checks first): by doubling, and to the limit at once from half of it on, so that the answer and
// its copy while it grows never hold much more than the limit together.
std::size_t answerCapacity(std::size_t capacity, std::size_t needed, std::size_t limit);

// Performs a request and returns the answer whatever its status. No answer at all (refused connection, name
// resolution, TLS) is the error "reach <host[:port]>: <cause>". Redirects are followed, except one from https
// to plain http, which is refused naming both addresses; the token goes only to the origin it was given for,
// and a request that changes something is never sent again. An answer larger than rules().maxAnswer fails,
// naming the address, as soon as its declared length or its bytes pass the limit.
response send(const request& req);

// Where the answer of sendTo goes as it arrives, for bodies too large to hold in memory (downloads).
struct answerSink {
    // Called once, before any of the body, with the final status and the length the answer states (-1 when
    // it states none); returning false discards the body.
    std::function<bool(long status, std::int64_t length)> start;
    std::function<void(std::string_view chunk)> write;
};

// send, with the final answer's body handed to the sink instead of collected; returns the status. An
// exception thrown by the sink ends the transfer and is rethrown as it is. An answer that brings more than
// the length it declared fails naming the address.
long sendTo(const request& req, const answerSink& sink);

// A GET whose answer body is handed on as it arrives instead of being kept in memory: downloads. Redirects
// are followed as send follows them. `start` gets the final answer's status and its announced length (-1
// when it announces none) before any of its body, and says whether to take the body; `body` gets it piece by
// piece. An exception thrown by either ends the transfer and comes out of streamGet. No answer at all is
// "reach <host[:port]>: <cause>", and so is an answer that stalls for two minutes. Returns the final status.
long streamGet(const std::string& url, const std::function<bool(long status, long long length)>& start,
               const std::function<void(std::string_view)>& body);

// Performs a request that the caller built; a 2xx answer's body is returned, any other answer is thrown as
// contentFailure.
std::string doContent(const request& req);

// A request to the settings' address with its token. The body is compact JSON text, sent as it is.
std::string requestContent(std::string_view method, const std::string& path, const std::optional<std::string>& body,
                           const config::settings& s);
// Decodes an answer body (the decoding step named in the error).
json::value decodeAnswer(std::string_view body);

// An unsuccessful answer as a failure: exit 3 for 401/403, 4 for 404, 5 for 409, 6 for "invalid_module",
// else 1; the service's code, message, problems, field and top-level members.
error contentFailure(long status, std::string_view body);
// Every top-level member of a JSON object body; an empty map for anything else.
json::value jsonFields(std::string_view body);

// The usual administration request whose answer is shown unchanged; DELETE shows {"deleted": true}.
cli::result contentResult(std::string_view method, const std::string& path, const std::optional<std::string>& body,
                          const config::settings& s);
// Text: the answer indented by two spaces; JSON: the answer itself.
cli::result projectResult(const json::value& raw);
cli::result jsonResult(const json::value& v);

// "limit" (1 to 200) and "cursor" when given.
query pageQuery(std::int64_t limit, const std::string& cursor);
// The path with its encoded query, when it has one.
std::string withQuery(std::string path, const query& q);

// The JSON object of --file (a path, or "-" for standard input), at most 1 MB, returned byte for byte.
std::string readProjectJSON(const std::string& file, std::istream& in);

// Reads at most `limit` bytes of a stream.
std::string readLimited(std::istream& in, std::size_t limit);

// "/content/v1/projects/<project>" with the project escaped.
std::string projectPath(const config::settings& s);

// A compact JSON body (map keys sorted, <, > and & escaped).
std::string encodeBody(const json::value& v);

// A multipart/form-data body, part by part, under a random boundary.
class multipartForm {
public:
    multipartForm();
    // A file part ("application/octet-stream").
    void file(std::string_view name, std::string_view fileName, std::string_view data);
    // A plain field.
    void field(std::string_view name, std::string_view value);
    // The Content-Type header value with the boundary.
    std::string contentType() const;
    // The body with its closing boundary; the form is empty afterwards.
    std::string finish();

private:
    void header(std::string_view disposition);
    std::string boundary_;
    std::string body_;
};

}  // namespace ostrel::service
