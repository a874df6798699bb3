// release check, publish, list, show.
#include <charconv>

#include "base/failure.h"
#include "service/admin.h"
#include "service/client.h"

namespace ostrel::service {

namespace {

// Fetches the draft validation and decodes it strictly. A valid draft returns the decoded answer.
// Otherwise it throws a multi-line message with failure code 5, "release_refused", carrying the
// raw answer's JSON fields.
cli::result checkRelease(const config::settings& s) {
    std::string body = requestContent("GET", projectPath(s) + "/draft/validation", std::nullopt, s);
    json::value answer;
    bool valid = false;
    struct problem {
        std::string message, module, catalog;
    };
    std::vector<problem> problems;
    try {
        answer = json::parse(body);
        json::objectReader r(answer, "main.draftValidation", false);
        r.read("valid", valid);
        r.with("problems", [&](const json::value& list) {
            // A problems member that is present but null or of another kind fails here, in Go
            // decoder wording.
            if (!list.isArray())
                throw errorf("json: cannot unmarshal {} into Go struct field draftValidation.problems of type []main.draftProblem",
                             list.kindName());
            for (const auto& item : list.items()) {
                problem p;
                json::objectReader pr(item, "main.draftProblem", false);
                pr.read("message", p.message);
                pr.read("module", p.module);
                pr.read("catalog", p.catalog);
                pr.finish();
                problems.push_back(p);
            }
        });
        r.finish();
    } catch (const error& e) {
        throw e.wrap("decode draft validation");
    }
    // When valid is true, any listed problems are ignored.
    if (valid) return projectResult(answer);

    // Each problem adds one line. Module "shop", catalog "items" and message "no price" give
    // "shop/items: no price". With no module this becomes "/items: no price", and with neither
    // module nor catalog only the message is shown.
    std::string message = "the draft has problems";
    for (const auto& p : problems) {
        message += '\n';
        std::string place = p.module;
        if (!p.catalog.empty()) place += "/" + p.catalog;
        if (!place.empty()) message += place + ": ";
        message += p.message;
    }
    throw error(message, failure{5, "release_refused", {}, jsonFields(body), {}});
}

cli::result publishRelease(const adminCall& c) {
    const config::settings& s = c.settings;
    // A negative value means the option was not given. The publish must name the draft revision it
    // expects.
    if (c.opts.expectedRevision < 0) throw usageError("--expected-revision is required; run ostrel release check first");
    json::value body = json::value::map();
    body.set("expectedDraftRevision", json::value::number(c.opts.expectedRevision));
    body.set("note", json::value::string(c.opts.note));
    std::string answer = requestContent("POST", projectPath(s) + "/releases", encodeBody(body), s);
    // The service's answer fields are returned with "project" set from the settings.
    json::value result = jsonFields(answer);
    result.set("project", json::value::string(s.project));
    return jsonResult(result);
}

}  // namespace

cli::result releaseGroup(const adminCall& c) {
    const config::settings& s = c.settings;
    // The environment's releases path is built from the settings before dispatch. Only list and
    // show use it.
    const std::string releases = projectPath(s) + "/environments/" + escapeSegment(s.environment) + "/releases";
    if (c.command == "release check") return checkRelease(s);
    if (c.command == "release publish") return publishRelease(c);
    if (c.command == "release list")
        return contentResult("GET", withQuery(releases + "/page", pageQuery(c.opts.limit, c.opts.cursor)), std::nullopt, s);
    // release show
    const std::string& arg = c.args[0];
    std::int64_t number = 0;
    std::string_view digits = arg;
    // One leading '+' is dropped here because from_chars does not accept it. "-5" and "+-5" are
    // then rejected by the explicit '-' check.
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // Rejected inputs: empty, "0", trailing text such as "7x", and values beyond int64 (ec is
    // set).
    if (digits.empty() || digits[0] == '-' || ec != std::errc() || end != digits.data() + digits.size() || number < 1)
        throw usageError("release version must be a positive integer");
    // to_string normalises the number, so "+007" requests ".../releases/7".
    return contentResult("GET", releases + "/" + std::to_string(number), std::nullopt, s);
}

}  // namespace ostrel::service
