// currency list, create, update, delete.
#include "service/admin.h"
#include "service/client.h"

namespace ostrel::service {

cli::result currencyGroup(const adminCall& c) {
    const config::settings& s = c.settings;
    const std::string currencies = projectPath(s) + "/currencies";
    if (c.command == "currency list") return contentResult("GET", currencies, std::nullopt, s);
    if (c.command == "currency create") return contentResult("POST", currencies, readProjectJSON(c.opts.file, *c.env.in), s);
    // Only update and delete need a slug, so args[0] is read after the list and create checks. Any
    // other command that reaches this point is sent as DELETE.
    const std::string one = currencies + "/" + argumentSegment(c.args[0], "currency slug");
    if (c.command == "currency update") return contentResult("PUT", one, readProjectJSON(c.opts.file, *c.env.in), s);
    return contentResult("DELETE", one, std::nullopt, s);
}

}  // namespace ostrel::service
