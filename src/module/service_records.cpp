/*
 * Turns the service's JSON answers into moduleVersion, resolvedVersion and installedModule
 * records, wording shape errors as Go's encoding/json does, with Go type names. A null list gives
 * an empty result and a null list item gives a default record. Every failure is rethrown wrapped
 * with what was being decoded.
 */
#include "module/service_records.h"

#include <algorithm>

#include "base/failure.h"

namespace ostrel::module {

namespace {

void readVersion(const json::value& v, moduleVersion& out, const std::string& type) {
    json::objectReader r(v, type, false);
    r.read("id", out.id);
    r.read("slug", out.slug);
    r.read("version", out.version);
    r.read("dev", out.dev);
    r.read("shared", out.shared);
    r.finish();
}

// Returns by reference: the static empty vector stands for a null list, and otherwise the items
// live as long as v.
const std::vector<json::value>& listOf(const json::value& v, std::string_view type) {
    static const std::vector<json::value> none;
    if (v.isNull()) return none;
    if (!v.isArray()) throw errorf("json: cannot unmarshal {} into Go value of type {}", v.kindName(), type);
    return v.items();
}

}  // namespace

resolvedVersion decodeResolvedVersion(std::string_view body) {
    resolvedVersion out;
    try {
        json::value v = json::parse(body);
        json::objectReader r(v, "main.resolvedVersion", false);
        r.with("module", [&](const json::value& m) {
            // A null module leaves out.module at its defaults; a null manifest stays null, which
            // requireByName reports as no built manifest.
            if (!m.isNull()) readVersion(m, out.module, "main.moduleVersion");
        });
        r.read("manifest", out.manifest);
        r.read("contract", out.contract);
        r.finish();
    } catch (const error& e) {
        throw e.wrap("decode version lookup");
    }
    return out;
}

std::vector<moduleVersion> decodeModuleVersions(std::string_view body) {
    std::vector<moduleVersion> out;
    try {
        json::value v = json::parse(body);
        for (const auto& item : listOf(v, "[]main.moduleVersion")) {
            moduleVersion mv;
            // A null item still adds a default record, so the result has one entry per array item.
            if (!item.isNull()) readVersion(item, mv, "main.moduleVersion");
            out.push_back(std::move(mv));
        }
    } catch (const error& e) {
        throw e.wrap("decode module versions");
    }
    return out;
}

std::vector<installedModule> decodeInstalledModules(std::string_view body) {
    std::vector<installedModule> out;
    try {
        json::value v = json::parse(body);
        for (const auto& item : listOf(v, "[]main.installedModule")) {
            installedModule m;
            json::objectReader r(item, "main.installedModule", false);
            r.read("slug", m.slug);
            r.read("version", m.version);
            r.read("shared", m.shared);
            r.with("manifest", [&](const json::value& manifest) {
                json::objectReader mr(manifest, "main.installedManifest", false);
                mr.with("content", [&](const json::value& content) {
                    // Catalogs are the keys of manifest.content; any kind other than an object or
                    // null is rejected with the message Go gives for a map field.
                    if (!content.isObject() && !content.isNull())
                        throw errorf("json: cannot unmarshal {} into Go struct field installedManifest.content of type "
                                     "map[string]json.RawMessage",
                                     content.kindName());
                    m.catalogs.clear();
                    for (const auto& member : content.members()) m.catalogs.push_back(member.key);
                });
                mr.finish();
            });
            r.finish();
            // Sorted and deduplicated once the record is read, so repeated content keys give one
            // name: keys b, a, b become a, b.
            std::sort(m.catalogs.begin(), m.catalogs.end());
            m.catalogs.erase(std::unique(m.catalogs.begin(), m.catalogs.end()), m.catalogs.end());
            out.push_back(std::move(m));
        }
    } catch (const error& e) {
        throw e.wrap("decode installed modules");
    }
    return out;
}

}  // namespace ostrel::module
