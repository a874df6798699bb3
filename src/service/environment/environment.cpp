// environment show, environment set-origins.
#include "base/failure.h"
#include "service/admin.h"
#include "service/client.h"

namespace ostrel::service {

cli::result environmentGroup(const adminCall& c) {
    const config::settings& s = c.settings;
    const std::string p = projectPath(s);
    // Only set-origins writes. Every other command that reaches this function shows the selected
    // environment.
    if (c.command == "environment set-origins")
        return contentResult("PUT", p + "/environments/" + escapeSegment(s.environment) + "/allowed-origins",
                             readProjectJSON(c.opts.file, *c.env.in), s);

    // The service lists every environment, so the selected one is picked out by name on this side.
    // A null answer passes this check and goes on to the loop.
    json::value list = decodeAnswer(requestContent("GET", p + "/environments", std::nullopt, s));
    if (!list.isNull() && !list.isArray())
        throw errorf("decode environments: json: cannot unmarshal {} into Go value of type []json.RawMessage",
                     list.kindName());
    for (const auto& item : list.items()) {
        std::string name;
        try {
            json::objectReader r(item, "main.environmentName", false);
            r.read("name", name);
            r.finish();
        } catch (const error& e) {
            throw e.wrap("decode environment");
        }
        // The first item whose name matches is returned. If no item matches, the command fails
        // with code 4 and environment_not_found.
        if (name == s.environment) return projectResult(item);
    }
    throw failureError(4, "environment_not_found", fmt::format("no environment {}", s.environment));
}

}  // namespace ostrel::service
