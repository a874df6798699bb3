// project create, project show.
#include "base/failure.h"
#include "service/admin.h"
#include "service/client.h"

namespace ostrel::service {

cli::result projectGroup(const adminCall& c) {
    // description is always sent, empty when the option was not given. dayStart is added only when
    // non-empty, so the field is otherwise absent from the body.
    if (c.command == "project create") {
        json::value body = json::value::map();
        body.set("name", json::value::string(c.args[0]));
        body.set("description", json::value::string(c.opts.description));
        if (!c.opts.dayStart.empty()) body.set("dayStart", json::value::string(c.opts.dayStart));
        return contentResult("POST", "/content/v1/projects", encodeBody(body), c.settings);
    }
    // Every other command is project show: a GET of the project path from the settings.
    return contentResult("GET", projectPath(c.settings), std::nullopt, c.settings);
}

}  // namespace ostrel::service
