// The catalog commands: declarations of an installed module and the draft rows of one catalog.
#include "base/failure.h"
#include "service/admin.h"
#include "service/client.h"

namespace ostrel::service {

namespace {

struct catalogName {
    std::string module, catalog;
};

// Accepts exactly one slash with text on both sides. For example, "shop/items" gives module "shop"
// and catalog "items", while "/items", "shop/", "shop/a/b" and "shop" are all usage errors.
catalogName splitCatalog(const std::string& arg) {
    std::size_t slash = arg.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == arg.size() ||
        arg.find('/', slash + 1) != std::string::npos)
        throw usageError("catalog must be <module>/<catalog>");
    return {arg.substr(0, slash), arg.substr(slash + 1)};
}

// {"body": <the object as read>} with more members after it; the object's bytes are kept as they are.
std::string rowEnvelope(const std::string& object, const std::string& rest) {
    std::string body = "{\"body\":" + object;
    if (!rest.empty()) body += "," + rest;
    return body + "}";
}

// Fetches the module's details through showModule, then takes manifest.types and the
// manifest.content entry named by the catalog. Decoding errors raised inside the try are wrapped
// as "decode module manifest".
cli::result showCatalog(const catalogName& name, const config::settings& s) {
    cli::result details = showModule(name.module, true, s);
    json::value declaration, types;
    bool found = false;
    try {
        json::objectReader r(*details.value, "main.moduleDetails", false);
        json::value manifest;
        r.read("manifest", manifest);
        r.finish();
        json::objectReader m(manifest, "main.moduleManifest", false);
        json::value content;
        m.read("types", types);
        m.read("content", content);
        m.finish();
        // A missing or null content member is not an error here; it just leaves found false.
        if (!content.isNull() && !content.isObject())
            throw errorf("json: cannot unmarshal {} into Go struct field .manifest.content of type map[string]json.RawMessage",
                         content.kindName());
        if (content.isObject())
            if (const json::value* d = content.find(name.catalog)) {
                declaration = *d;
                found = true;
            }
    } catch (const error& e) {
        throw e.wrap("decode module manifest");
    }
    // Exit 4 matches the exit code that contentFailure gives a 404 answer.
    if (!found)
        throw failureError(4, "catalog_not_found",
                           fmt::format("module {} declares no catalog {}", name.module, name.catalog));
    json::value v = json::value::object();
    v.set("module", json::value::string(name.module));
    v.set("catalog", json::value::string(name.catalog));
    v.set("declaration", declaration);
    v.set("types", types);
    return jsonResult(v);
}

}  // namespace

cli::result catalogCommand(const adminCall& c) {
    const config::settings& s = c.settings;
    const std::string p = projectPath(s);
    // Listing needs only a module name, so it runs before splitCatalog would reject an argument
    // that has no slash.
    if (c.command == "catalog list") {
        query q = pageQuery(c.opts.limit, c.opts.cursor);
        return contentResult("GET", withQuery(p + "/modules/" + argumentSegment(c.args[0], "module") + "/catalogs", q),
                             std::nullopt, s);
    }
    catalogName name = splitCatalog(c.args[0]);
    if (c.command == "catalog show") return showCatalog(name, s);

    // Both halves are escaped with escapeSegment, so a name like ".." becomes %2E%2E instead of
    // walking up the path.
    const std::string rows = p + "/modules/" + escapeSegment(name.module) + "/catalogs/" + escapeSegment(name.catalog) + "/rows";
    if (c.command == "catalog rows") {
        query q = pageQuery(c.opts.limit, c.opts.cursor);
        // The key filter is added only when one was given; otherwise just limit and cursor go out.
        if (!c.opts.key.empty()) q["key"] = c.opts.key;
        return contentResult("GET", withQuery(rows, q), std::nullopt, s);
    }
    if (c.command == "catalog add-row") {
        std::string object = readProjectJSON(c.opts.file, *c.env.in);
        return contentResult("POST", rows, rowEnvelope(object, ""), s);
    }
    // Every command from here on reads a second argument as the row id.
    const std::string row = rows + "/" + argumentSegment(c.args[1], "row id");
    if (c.command == "catalog get-row") return contentResult("GET", row, std::nullopt, s);
    if (c.command == "catalog update-row") {
        std::string object = readProjectJSON(c.opts.file, *c.env.in);
        // The version is checked after the file is read, so a bad or missing file is reported
        // first.
        if (c.opts.expectedVersion < 1) throw usageError("--expected-version is required and must be positive");
        return contentResult("PUT", row, rowEnvelope(object, fmt::format("\"version\":{}", c.opts.expectedVersion)), s);
    }
    // contentResult discards the DELETE answer and returns {"deleted":true}.
    if (c.command == "catalog delete-row") return contentResult("DELETE", row, std::nullopt, s);
    // catalog move-row
    json::value body = json::value::map();
    if (!c.opts.after.empty()) body.set("after", json::value::string(c.opts.after));
    requestContent("POST", row + "/move", encodeBody(body), s);
    json::value moved = json::value::object();
    moved.set("moved", json::value::boolean(true));
    return jsonResult(moved);
}

}  // namespace ostrel::service
