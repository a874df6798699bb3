// module list, module show, module apply-sample.
#include "base/failure.h"
#include "service/admin.h"
#include "service/client.h"

namespace ostrel::service {

namespace {

// Sends a GET with no body through requestContent and returns the decoded answer. It is used only
// for the two list lookups in showModule.
json::value getJSON(const std::string& path, const config::settings& s) {
    return decodeAnswer(requestContent("GET", path, std::nullopt, s));
}

// A text member of a list element; members of another kind fail like a decoder would.
std::string textMember(const json::value& item, std::string_view key, std::string_view type) {
    std::string out;
    try {
        // Both the read and the finish step run inside the try. An error from either one gets the
        // same "decode module list" prefix as the kind check in listItems.
        json::objectReader r(item, std::string(type), false);
        r.read(key, out);
        r.finish();
    } catch (const error& e) {
        throw e.wrap("decode module list");
    }
    return out;
}

// A JSON null answer counts as an empty list, returned by reference to a function-local static.
// Any other kind that is not an array throws a message worded like Go's decoder, naming the
// value's kind and the given type name.
const std::vector<json::value>& listItems(const json::value& v, std::string_view type) {
    static const std::vector<json::value> none;
    if (v.isNull()) return none;
    if (!v.isArray())
        throw errorf("decode module list: json: cannot unmarshal {} into Go value of type {}", v.kindName(), type);
    return v.items();
}

}  // namespace

cli::result showModule(const std::string& argument, bool installedOnly, const config::settings& s) {
    std::size_t at = argument.find('@');
    std::string name = argument.substr(0, at);
    std::string version = at == std::string::npos ? std::string() : argument.substr(at + 1);
    // Rejects "@1" (empty name), "shop@" (empty version) and "a@b@c" (a second '@'). A bare name
    // passes.
    if (name.empty() || (at != std::string::npos && (version.empty() || version.find('@') != std::string::npos)))
        throw usageError("module must be <module> or <module>@<version>");

    const std::string p = projectPath(s);
    // Fetches the details of one module version by its id, escaped as a single path segment.
    auto versionDetails = [&](const std::string& id) {
        // The id comes from the service, not from the command line: an empty one is the service's fault.
        if (id.empty()) throw error("module version id must not be empty");
        return contentResult("GET", p + "/module-versions/" + escapeSegment(id), std::nullopt, s);
    };
    {
        // Without a version, installed modules are searched first, matching by slug. The first
        // match answers with the details of its versionId.
        if (version.empty()) {
            json::value installed = getJSON(p + "/modules", s);
            for (const auto& item : listItems(installed, "[]main.installedModule"))
                if (textMember(item, "slug", "main.installedModule") == name)
                    return versionDetails(textMember(item, "versionId", "main.installedModule"));
        }
        // This point is reached when no installed module matched, or when a version was given.
        // With installedOnly set, a given version is never looked up among published versions.
        // moduleGroup passes false here.
        if (installedOnly)
            throw failureError(4, "module_not_found", fmt::format("module {} is not installed in the draft", name));
        // A bare name that is not installed falls back to the module's selection endpoint.
        if (version.empty()) return contentResult("GET", p + "/modules/" + escapeSegment(name) + "/selection", std::nullopt, s);
        // With a version, every published version is listed. Both slug and version must match
        // exactly, and the first match wins.
        json::value versions = getJSON(p + "/modules/versions", s);
        for (const auto& item : listItems(versions, "[]main.moduleVersion"))
            if (textMember(item, "slug", "main.moduleVersion") == name &&
                textMember(item, "version", "main.moduleVersion") == version)
                return versionDetails(textMember(item, "id", "main.moduleVersion"));
        // The message repeats the whole argument, including "@version".
        throw failureError(4, "module_not_found", fmt::format("no published module {}", argument));
    }
}

cli::result moduleGroup(const adminCall& c) {
    const config::settings& s = c.settings;
    const std::string p = projectPath(s);
    if (c.command == "module list") {
        // The module filter only applies to the available-versions page, so combining it with
        // --installed is a usage error.
        if (c.opts.installed && !c.opts.module.empty())
            throw usageError("--module filters available versions; use module show to inspect an installed module");
        query q = pageQuery(c.opts.limit, c.opts.cursor);
        if (c.opts.installed) return contentResult("GET", withQuery(p + "/modules/page", q), std::nullopt, s);
        if (!c.opts.module.empty()) q["module"] = c.opts.module;
        return contentResult("GET", withQuery(p + "/modules/versions/page", q), std::nullopt, s);
    }
    // Any command other than list and show is treated as apply-sample.
    if (c.command == "module show") return showModule(c.args[0], false, s);
    // module apply-sample
    return contentResult("POST",
                         p + "/modules/" + argumentSegment(c.args[0], "module") + "/samples/" +
                             argumentSegment(c.args[1], "sample"),
                         std::nullopt, s);
}

}  // namespace ostrel::service
