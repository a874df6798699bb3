// `ostrel module install`: a published version and the modules it requires into the draft.
#include <optional>

#include "base/failure.h"
#include "module/require.h"
#include "module/service_records.h"
#include "service/client.h"

namespace ostrel::module {

namespace {

// One problem the catalog check reports: its message and the rows it concerns, in the order the
// service gave them.
struct catalogProblem {
    std::string message;
    std::vector<std::string> rows;
};

// Parses the body of a catalog check into its problems. Items, rows and the problems list must
// have the JSON types shown, or the decode fails with a message worded like a Go JSON decoder
// error. Every failure leaves this function as an error prefixed "decode catalog check".
std::vector<catalogProblem> decodeCatalogCheck(std::string_view body) {
    std::vector<catalogProblem> out;
    try {
        json::value v = json::parse(body);
        json::objectReader r(v, "main.catalogCheck", false);
        r.with("problems", [&](const json::value& list) {
            if (!list.isArray())
                throw errorf("json: cannot unmarshal {} into Go struct field catalogCheck.problems of type "
                             "[]main.catalogProblem",
                             list.kindName());
            for (const auto& item : list.items()) {
                catalogProblem p;
                json::objectReader pr(item, "main.catalogProblem", false);
                pr.read("message", p.message);
                pr.with("rows", [&](const json::value& rows) {
                    if (!rows.isArray())
                        throw errorf("json: cannot unmarshal {} into Go struct field catalogProblem.rows of type []string",
                                     rows.kindName());
                    for (const auto& row : rows.items()) {
                        // A null row becomes an empty string rather than being dropped, so the
                        // list keeps the length and positions of the service's rows.
                        if (row.isNull()) {
                            p.rows.emplace_back();
                            continue;
                        }
                        if (!row.isString())
                            throw errorf("json: cannot unmarshal {} into Go struct field catalogProblem.rows of type string",
                                         row.kindName());
                        p.rows.push_back(row.text());
                    }
                });
                pr.finish();
                out.push_back(std::move(p));
            }
        });
        r.finish();
    } catch (const error& e) {
        throw e.wrap("decode catalog check");
    }
    return out;
}

// Turns a list of texts into a JSON array of strings in the same order; an empty list gives an
// empty array.
json::value textList(const std::vector<std::string>& items) {
    json::value out = json::value::array();
    for (const auto& item : items) out.push(json::value::string(item));
    return out;
}

}  // namespace

cli::result installModule(const std::string& argument, const config::settings& s) {
    if (s.environment != "staging") throw usageError("module installation changes the draft; select --env staging");
    s.withProject();
    const std::size_t at = argument.find('@');
    const std::string name = argument.substr(0, at);
    const std::string version = at == std::string::npos ? std::string() : argument.substr(at + 1);
    if (name.empty() || (at != std::string::npos && version.empty()))
        throw usageError("ostrel module install takes one module, <slug> or <slug>@<version>");

    const std::string p = service::projectPath(s);
    std::vector<moduleVersion> candidates;
    // Keeps the listed versions of this slug in the service's order. Without a version, only those
    // whose dev flag is false are kept. With a version, only the one with exactly that version
    // text is kept, whatever its dev flag.
    for (auto& v : decodeModuleVersions(service::requestContent("GET", p + "/modules/versions", std::nullopt, s))) {
        if (v.slug != name) continue;
        if (version.empty() ? v.dev : v.version != version) continue;
        candidates.push_back(std::move(v));
    }
    // Exit code 4; the message names "inv" alone, or "inv 1.2" when a version was given.
    if (candidates.empty())
        throw failureError(4, "module_not_found",
                           fmt::format("no published module {} for the project, shared or of its own",
                                       version.empty() ? name : name + " " + version));

    // Snapshot taken before the install, so each module the install reports can be compared with
    // the version it had.
    const auto before = decodeInstalledModules(service::requestContent("GET", p + "/modules", std::nullopt, s));

    // Newest first; a version whose requirements clash with the draft gives way to the next one.
    std::optional<error> conflict;
    // The modules the successful PUT reports; it stays empty only if no candidate was accepted.
    std::optional<std::vector<installedModule>> changed;
    for (const auto& candidate : candidates) {
        json::value body = json::value::object();
        body.set("versionId", json::value::string(candidate.id));
        try {
            // Sends {"versionId": <id>} to the module's path, with the slug escaped as one path
            // segment. The first accepted candidate ends the loop, so later ones are never tried.
            changed = decodeInstalledModules(service::requestContent("PUT", p + "/modules/" + service::escapeSegment(name),
                                                                     service::encodeBody(body), s));
            break;
        } catch (const error& e) {
            // Only a requires_conflict moves on to the next candidate; any other failure ends the
            // command at once. The first conflict is kept, which is the newest candidate's.
            if (!e.classification() || e.classification()->code != "requires_conflict") throw;
            if (!conflict) conflict = e;
        }
    }
    // Candidates is never empty here, so reaching this with no result means every candidate was
    // refused with a conflict, and conflict is set.
    if (!changed) throw *conflict;

    // Read again after the install, so the catalog check covers every installed module, not only
    // the ones this install touched.
    const auto after = decodeInstalledModules(service::requestContent("GET", p + "/modules", std::nullopt, s));

    std::vector<std::string> lines;
    json::value modules = json::value::array();
    // For each module the install reports, its previous version is looked up by slug in the
    // snapshot. If it equals the new version, it counts as already installed. A different,
    // non-empty previous version counts as a change. Otherwise the module counts as newly
    // installed.
    for (const auto& m : *changed) {
        std::string previous;
        for (const auto& old : before)
            if (old.slug == m.slug) {
                previous = old.version;
                break;
            }
        if (previous == m.version)
            lines.push_back(fmt::format("{} {} was installed already", m.slug, m.version));
        else if (!previous.empty())
            lines.push_back(fmt::format("changed {} from {} to {}", m.slug, previous, m.version));
        else
            lines.push_back(fmt::format("installed {} {}", m.slug, m.version));
        json::value change = json::value::object();
        change.set("module", json::value::string(m.slug));
        change.set("version", json::value::string(m.version));
        // "previous" appears in the JSON only when the module was installed before.
        if (!previous.empty()) change.set("previous", json::value::string(previous));
        change.set("shared", json::value::boolean(m.shared));
        modules.push(std::move(change));
    }

    json::value problems = json::value::array();
    // One GET per catalog of every installed module; each problem found is added both as a text
    // line and as a JSON item.
    for (const auto& m : after)
        for (const auto& catalog : m.catalogs) {
            auto found = decodeCatalogCheck(service::requestContent(
                "GET", p + "/modules/" + service::escapeSegment(m.slug) + "/catalogs/" + service::escapeSegment(catalog),
                std::nullopt, s));
            for (const auto& problem : found) {
                lines.push_back(fmt::format("problem in {}/{}: {}", m.slug, catalog, problem.message));
                json::value item = json::value::object();
                item.set("module", json::value::string(m.slug));
                item.set("catalog", json::value::string(catalog));
                item.set("message", json::value::string(problem.message));
                item.set("rows", textList(problem.rows));
                problems.push(std::move(item));
            }
        }
    // The closing advice is added only when at least one problem was found.
    if (!problems.items().empty()) lines.push_back("fix the draft catalog problems before releasing");

    std::string text;
    // Lines are joined with single newlines, with none after the last.
    for (std::size_t i = 0; i < lines.size(); i++) {
        if (i > 0) text += '\n';
        text += lines[i];
    }
    json::value result = json::value::object();
    result.set("modules", std::move(modules));
    result.set("problems", std::move(problems));
    // The command's result pairs the human-readable text with a JSON object holding "modules" and
    // "problems".
    return cli::result{std::move(text), std::move(result)};
}

}  // namespace ostrel::module
