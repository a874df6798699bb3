/*
 * Validates a module's optional admin block against the rest of the module: the content catalogs
 * and row types declared in the source, the primitives, timers and functions of the built
 * manifest, and the manifests of required modules. checkAdmin builds an adminCheck that holds
 * references to these inputs, and run walks the block in a fixed order: settings, then pages with
 * their children, track layouts and row widgets, then field widgets, enum labels, and the player
 * card and dashboard widgets. The first problem throws an error whose prefix names the failing
 * element, and nothing is changed. An owner of "project" marks data all players share, and an
 * empty owner marks data of a player.
 */
#include "contract/admin.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/failure.h"
#include "contract/schema.h"

namespace ostrel::contract {

namespace {

// These are the allowed values. An empty string in a layout list means no layout was given, and
// that is accepted.
const std::vector<std::string_view> pageSections = {"economy", "engagement", "players", "config"};
const std::vector<std::string_view> pageLayouts = {"", "table", "cards", "timeline", "track"};
const std::vector<std::string_view> childLayouts = {"", "table", "track"};
const std::vector<std::string_view> fieldWidgets = {"markdown", "ref", "image"};
const std::vector<std::string_view> primitiveWidgets = {"counter", "value", "set", "regen"};

// A linear search. It works on the vectors here and on moduleIcons alike.
template <typename List>
bool oneOf(const List& list, std::string_view s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

// Builds the "want" part of messages; pageSections, for example, gives "economy, engagement,
// players, config".
template <typename List>
std::string joined(const List& list) {
    std::string out;
    for (const auto& s : list) {
        if (!out.empty()) out += ", ";
        out += s;
    }
    return out;
}

using properties = std::map<std::string, const typeSchema*>;

// Holds only references to checkAdmin's arguments. checkAdmin builds it and runs it in one
// expression, so it never outlives them.
class adminCheck {
public:
    adminCheck(const std::map<std::string, manifest>& required, const source& src, const manifest& built)
        : required_(required), src_(src), built_(built), types_(src.types) {}

    // The settings check runs first and rejects any page that shows the settings catalog. The
    // slugs set is shared by all pages, so a duplicate slug is caught on its second page.
    void run(const admin& a) {
        if (a.settings) checkSettings(a);
        std::set<std::string> slugs;
        for (const adminPage& page : a.pages) checkPage(page, slugs);
        checkFields(a);
        checkLabels(a);
        checkWidgets("admin player", a.player, true);
        checkWidgets("admin dashboard", a.dashboard, false);
    }

private:
    const std::map<std::string, manifest>& required_;
    const source& src_;
    const manifest& built_;
    // The type table of the source, used to find row types, list their properties and follow type
    // references.
    const contract& types_;

    // ---- terms ----

    const declaredCatalog* catalogOf(const std::string& name) const {
        auto it = src_.content.find(name);
        return it == src_.content.end() ? nullptr : &it->second;
    }

    // A catalog whose row type is not in types gets empty properties. Every property check on it
    // then fails with an error instead of reading a missing entry.
    properties rowProperties(const declaredCatalog& c) const {
        auto it = types_.find(c.row);
        return it == types_.end() ? properties{} : types_.properties(it->second);
    }

    static bool has(const properties& props, const std::string& name) { return props.count(name) > 0; }

    // True only when the property exists and its schema's type is "integer" as written, without
    // following a reference.
    static bool integerProperty(const properties& props, const std::string& name) {
        auto it = props.find(name);
        return it != props.end() && it->second->type == "integer";
    }

    // True when the built manifest has at least one primitive or timer owned by "project". Every
    // widget of a live page depends on this.
    bool sharedPart() const {
        for (const auto& [name, p] : built_.primitives)
            if (p.owner == "project") return true;
        for (const auto& [name, t] : built_.timers)
            if (t.owner == "project") return true;
        return false;
    }

    // The fields of the records R for an owner: the keyed primitives named R, a dot and the field.
    std::map<std::string, const primitive*> recordFields(const std::string& records, const std::string& owner) const {
        std::map<std::string, const primitive*> out;
        if (records.empty()) return out;
        // For records "scores" and owner "", a keyed, player-owned primitive "scores.best" becomes
        // field "best". Primitives that are not keyed or have another owner are skipped. Empty
        // records returns no fields, which checkRecords reports as an error.
        std::string prefix = records + ".";
        for (const auto& [name, p] : built_.primitives)
            if (name.starts_with(prefix) && p.keyed && p.owner == owner) out[name.substr(prefix.size())] = &p;
        return out;
    }

    // Null when the manifest has no function of that name; callers treat that as an error.
    const function* functionOf(const std::string& name) const {
        auto it = built_.functions.find(name);
        return it == built_.functions.end() ? nullptr : &it->second;
    }

    // ---- 1. settings ----

    void checkSettings(const admin& a) const {
        // run calls this only when settings is present, so the dereference has a value.
        const adminSettings& s = *a.settings;
        const declaredCatalog* c = catalogOf(s.catalog);
        // catalogOf gives null for an unknown name. A catalog that exists but is not single is
        // refused the same way.
        if (!c || !c->single) throw errorf("admin settings: {} is not a single catalog of content", quote(s.catalog));
        // The settings catalog is shown only by the module, so a page that names it fails even if
        // the page is otherwise valid.
        for (const adminPage& page : a.pages)
            if (page.catalog == s.catalog)
                throw errorf("admin page {}: the settings are shown by the module, not by a page", page.slug);
        properties props = rowProperties(*c);
        for (const adminSection& section : s.sections) {
            // Every settings field must be a property of the single catalog's row type.
            if (section.title.empty() || section.fields.empty())
                throw error("admin settings: a section needs a title and fields");
            for (const auto& field : section.fields)
                if (!has(props, field))
                    throw errorf("admin settings: {} is not a property of {}", quote(field), c->row);
        }
    }

    // ---- 2. pages ----

    static bool slugText(const std::string& slug) {
        // Only lowercase ASCII letters, digits and dashes are allowed, in any position, so "-a"
        // and "a--b" pass. An empty slug fails.
        if (slug.empty()) return false;
        return std::all_of(slug.begin(), slug.end(),
                           [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-'; });
    }

    void checkPage(const adminPage& page, std::set<std::string>& slugs) const {
        std::string prefix = "admin page " + page.slug;
        // Because || short-circuits, an invalid slug is never inserted. insert's second part is
        // false for a repeated slug, and both faults get the same message.
        if (!slugText(page.slug) || !slugs.insert(page.slug).second)
            throw errorf("{}: a page slug is lowercase letters, digits and dashes, unique in the module", prefix);
        if (page.title.empty()) throw errorf("{}: a page needs a title", prefix);
        if (!oneOf(pageSections, page.section))
            throw errorf("{}: section {}, want {}", prefix, quote(page.section), joined(pageSections));
        if (!page.icon.empty() && !oneOf(moduleIcons, page.icon))
            throw errorf("{}: icon {}, want one of {}", prefix, quote(page.icon), joined(moduleIcons));
        // Widgets are checked as live widgets on every page, before the page kind is chosen.
        checkLiveWidgets(prefix, page.widgets);
        // The page kind comes from which keys are set. With no catalog and no catalogs the page is
        // live. With catalogs set the page is joined, and checkJoinedPage then rejects a catalog
        // set as well. Otherwise it is a catalog page.
        if (page.catalog.empty() && page.catalogs.empty()) return checkLivePage(prefix, page);
        if (!page.catalogs.empty()) return checkJoinedPage(prefix, page);
        checkCatalogPage(prefix, page);
    }

    // A live page must have widgets and must set none of the keys a catalog page takes.
    void checkLivePage(const std::string& prefix, const adminPage& page) const {
        if (!page.item.empty() || !page.layout.empty() || !page.columns.empty() || !page.sort.empty() ||
            !page.filters.empty() || page.card || !page.threshold.empty() || !page.lanes.empty() || page.detail ||
            !page.row.empty() || page.widgets.empty())
            throw errorf("{}: a page names a catalog, catalogs, or only widgets of the shared type as a page of live data",
                         prefix);
    }

    // A joined page needs two or more catalogs and takes columns as its only other key.
    void checkJoinedPage(const std::string& prefix, const adminPage& page) const {
        if (!page.catalog.empty() || !page.layout.empty() || !page.sort.empty() || !page.filters.empty() || page.card ||
            !page.threshold.empty() || !page.lanes.empty() || page.detail || !page.row.empty() ||
            page.catalogs.size() < 2)
            throw errorf("{}: a page of catalogs names two or more of them instead of catalog and takes only columns",
                         prefix);
        std::set<std::string> named;
        for (const auto& name : page.catalogs) {
            const declaredCatalog* c = catalogOf(name);
            // Each name must be a catalog that exists, is not single, and appears once. Every
            // column must then be a property of each named catalog's row type.
            if (!c || c->single || !named.insert(name).second)
                throw errorf("{}: {} is not a catalog of content that is not single, named once", prefix, quote(name));
            properties props = rowProperties(*c);
            for (const auto& column : page.columns)
                if (!has(props, column)) throw errorf("{}: {} is not a property of {}", prefix, quote(column), c->row);
        }
    }

    // An empty list counts as complete.
    static bool sectionsComplete(const std::vector<adminSection>& sections) {
        return std::all_of(sections.begin(), sections.end(),
                           [](const adminSection& s) { return !s.title.empty() && !s.fields.empty(); });
    }

    void checkCatalogPage(const std::string& prefix, const adminPage& page) const {
        const declaredCatalog* c = catalogOf(page.catalog);
        if (!c) throw errorf("{}: content has no catalog {}", prefix, quote(page.catalog));
        // A single catalog is shown as a form: any list key, a card, or detail children fail, and
        // detail sections remain allowed.
        if (c->single && (!page.layout.empty() || !page.columns.empty() || !page.sort.empty() ||
                          !page.filters.empty() || page.card || (page.detail && !page.detail->children.empty())))
            throw errorf("{}: the page of a single catalog is a form, it takes only detail.sections", prefix);
        // Because pageLayouts holds "", a page with no layout passes this check.
        if (!oneOf(pageLayouts, page.layout))
            throw errorf("{}: layout {}, want table, cards, timeline or track", prefix, quote(page.layout));
        // A timeline needs the catalog to declare a window.
        if (page.layout == "timeline" && c->window.empty())
            throw errorf("{}: the timeline layout needs a catalog with a window", prefix);
        if (page.detail && !sectionsComplete(page.detail->sections))
            throw errorf("{}: a detail section needs a title and fields", prefix);

        properties props = rowProperties(*c);
        // Every property name the page uses is gathered and checked against the row type: columns,
        // filters, sort, card badges, the card's image, title and subtitle when set, and detail
        // section fields.
        std::vector<std::string> names(page.columns);
        names.insert(names.end(), page.filters.begin(), page.filters.end());
        // A leading '-' is stripped from sort, so "-level" checks the property "level". sort[0] is
        // read only when sort is not empty.
        if (!page.sort.empty()) names.push_back(page.sort[0] == '-' ? page.sort.substr(1) : page.sort);
        if (page.card) {
            names.insert(names.end(), page.card->badges.begin(), page.card->badges.end());
            for (const std::string* s : {&page.card->image, &page.card->title, &page.card->subtitle})
                if (!s->empty()) names.push_back(*s);
        }
        if (page.detail)
            for (const adminSection& section : page.detail->sections)
                names.insert(names.end(), section.fields.begin(), section.fields.end());
        for (const auto& name : names)
            if (!has(props, name)) throw errorf("{}: {} is not a property of {}", prefix, quote(name), c->row);

        // Runs for every layout, so threshold and lanes are refused on any layout other than
        // track.
        checkTrack(prefix, page.layout, page.threshold, page.lanes, props);
        if (page.detail)
            for (const adminChild& child : page.detail->children) checkChild(prefix, child, *c, props);
        // Row widgets come last; checkRowWidgets refuses them on a single catalog.
        checkRowWidgets(prefix, page.row, *c);
    }

    // ---- 3. children ----

    void checkChild(const std::string& pagePrefix, const adminChild& child, const declaredCatalog& page,
                    const properties& pageProps) const {
        // The prefix names the page and the child, for example "admin page shop child items".
        std::string prefix = pagePrefix + " child " + child.catalog;
        const declaredCatalog* c = catalogOf(child.catalog);
        if (child.title.empty() || !c || c->single)
            throw errorf("{}: a child needs a title and a catalog of content that is not single", prefix);
        if (!oneOf(childLayouts, child.layout))
            throw errorf("{}: layout {}, want table or track", prefix, quote(child.layout));
        if (child.match.empty())
            throw errorf("{}: match names the property of {} that holds a property of {}", prefix, c->row, page.row);
        properties props = rowProperties(*c);
        // Each match entry pairs a property of the child's row (the key) with a property of the
        // page's row (the value), as in {"shopId": "id"}.
        for (const auto& [key, value] : child.match)
            if (!has(props, key) || !has(pageProps, value))
                throw errorf("{}: match {}: {} pairs a property of {} with a property of {}", prefix, quote(key),
                             quote(value), c->row, page.row);
        if (!sectionsComplete(child.sections)) throw errorf("{}: a detail section needs a title and fields", prefix);
        std::vector<std::string> names(child.columns);
        for (const adminSection& section : child.sections)
            names.insert(names.end(), section.fields.begin(), section.fields.end());
        for (const auto& name : names)
            if (!has(props, name)) throw errorf("{}: {} is not a property of {}", prefix, quote(name), c->row);
        checkTrack(prefix, child.layout, child.threshold, child.lanes, props);
        // Every row widget of a child must be a records widget. checkRowWidgets then applies the
        // records rules against the child's catalog.
        for (std::size_t i = 0; i < child.row.size(); i++)
            if (child.row[i].type != "records")
                throw errorf("{} row widget {}: type {}, want records: a child shows the record of each row in its columns",
                             prefix, i, quote(child.row[i].type));
        checkRowWidgets(prefix, child.row, *c);
    }

    // ---- 4. track layout ----

    static void checkTrack(const std::string& prefix, const std::string& layout, const std::string& threshold,
                           const std::vector<adminLane>& lanes, const properties& props) {
        // Outside the track layout, threshold and lanes must both be empty.
        if (layout != "track") {
            if (!threshold.empty() || !lanes.empty())
                throw errorf("{}: threshold and lanes belong to the track layout", prefix);
            return;
        }
        // The track layout needs threshold to name an integer property of the row and at least one
        // lane.
        if (!integerProperty(props, threshold) || lanes.empty())
            throw errorf("{}: the track layout needs threshold, an integer property, and lanes", prefix);
        // Each lane needs a title and a field that is a property of the row.
        for (const adminLane& lane : lanes)
            if (lane.title.empty() || !has(props, lane.field))
                throw errorf("{}: a lane needs a title and a property, got {}", prefix, quote(lane.field));
    }

    // ---- 5. admin fields ----

    void checkFields(const admin& a) const {
        // Keys are type names, and each maps property names to the field widget settings for that
        // property.
        for (const auto& [typeName, fields] : a.fields) {
            auto it = types_.find(typeName);
            // The type must exist in types and be an object type (structure()).
            if (it == types_.end() || !it->second.structure())
                throw errorf("admin fields {}: types has no object type {}", typeName, quote(typeName));
            properties props = types_.properties(it->second);
            for (const auto& [property, f] : fields) {
                std::string prefix = "admin fields " + typeName + "." + property;
                auto p = props.find(property);
                // Field widgets apply only to string properties, and an unknown property fails the
                // same way.
                if (p == props.end() || p->second->type != "string")
                    throw errorf("{}: a field widget is for a string property of {}", prefix, typeName);
                if (!oneOf(fieldWidgets, f.widget))
                    throw errorf("{}: widget {}, want markdown, ref or image", prefix, quote(f.widget));
                // A field that names a module points into a required module. The widget must be
                // ref, the module must be listed in requires, and its manifest must have the
                // catalog with a key. continue skips the local catalog check.
                if (!f.module.empty()) {
                    if (f.widget != "ref") throw errorf("{}: only the ref widget names a module", prefix);
                    if (!src_.requirements.count(f.module)) throw errorf("{}: {} is not in requires", prefix, quote(f.module));
                    // If requires lists the module but required_ has no manifest for it, c stays
                    // null and the same missing-catalog error is thrown.
                    auto m = required_.find(f.module);
                    const catalog* c = nullptr;
                    if (m != required_.end()) {
                        auto ct = m->second.content.find(f.catalog);
                        if (ct != m->second.content.end()) c = &ct->second;
                    }
                    if (!c || c->key.empty())
                        throw errorf("{}: the module {} has no catalog {} that has a key", prefix, f.module,
                                     quote(f.catalog));
                    continue;
                }
                bool ref = f.widget == "ref";
                const declaredCatalog* c = f.catalog.empty() ? nullptr : catalogOf(f.catalog);
                // ref is allowed only when a catalog is named, and it needs a catalog that exists
                // and has a key. For example, markdown with a catalog fails, and ref with no
                // catalog fails.
                if (ref != !f.catalog.empty() || (ref && (!c || c->key.empty())))
                    throw errorf("{}: the ref widget, and only it, names a catalog that has a key", prefix);
            }
        }
    }

    // ---- 6. labels ----

    void checkLabels(const admin& a) const {
        // The label map must be the same size as the enum's value list and must hold a non-empty
        // label for each value. Map keys are unique, so together these allow no extra labels.
        for (const auto& [typeName, labels] : a.labels) {
            auto it = types_.find(typeName);
            if (it == types_.end() || it->second.enumValues.empty() || labels.size() != it->second.enumValues.size())
                throw errorf("admin labels {}: labels name each value of an enum type of types", typeName);
            for (const auto& v : it->second.enumValues) {
                auto label = labels.find(v);
                if (label == labels.end() || label->second.empty())
                    throw errorf("admin labels {}: no label of {}", typeName, quote(v));
            }
        }
    }

    // ---- widgets: a page of live data ----

    void checkLiveWidgets(const std::string& pagePrefix, const std::vector<adminWidget>& widgets) const {
        // A page with no widgets skips the shared-part requirement.
        if (widgets.empty()) return;
        if (!sharedPart())
            throw errorf("{}: widgets show the data all players share, a module with a type that embeds {}.{}",
                         pagePrefix, "ostrel", "Project");
        for (std::size_t i = 0; i < widgets.size(); i++) {
            const adminWidget& w = widgets[i];
            std::string prefix = fmt::format("{} widget {}", pagePrefix, i);
            // key, period and order are refused here because only a sorted-set row widget takes
            // them.
            if (!w.key.empty() || !w.period.empty() || !w.order.empty())
                throw errorf("{}: key, period and order belong to a sorted-set widget of a row", prefix);
            if (!w.catalogs.empty() && w.type != "records") throw errorf("{}: catalogs belong to a records widget", prefix);
            if (!w.actions.empty()) throw errorf("{}: actions belong to a view of the player card", prefix);
            // Live records belong to the shared part. A null row means no row is present, so a
            // field with of fails.
            if (w.type == "records") {
                checkRecords(prefix, "project", nullptr, w);
            } else if (w.type == "timer") {
                // The timer must exist and be owned by "project".
                auto t = built_.timers.find(w.primitive);
                if (t == built_.timers.end() || t->second.owner != "project")
                    throw errorf("{}: the shared part has no timer {}", prefix, quote(w.primitive));
                // A timer that names records needs a records widget on the same page whose
                // primitive is those records.
                if (!w.records.empty() && std::none_of(widgets.begin(), widgets.end(), [&](const adminWidget& o) {
                        return o.type == "records" && o.primitive == w.records;
                    }))
                    throw errorf("{}: a timer shows on the page of a record of {}, a records widget of the same page "
                                 "lists them",
                                 prefix, quote(w.records));
            } else if (oneOf(primitiveWidgets, w.type)) {
                // The primitive's type must equal the widget type string exactly, and the
                // primitive must be unkeyed and owned by "project".
                auto p = built_.primitives.find(w.primitive);
                if (p == built_.primitives.end() || p->second.type != w.type || p->second.keyed ||
                    p->second.owner != "project")
                    throw errorf("{}: the shared part has no {} {}", prefix, w.type, quote(w.primitive));
            } else {
                throw errorf("{}: type {}, want records, counter, value, set, regen or timer", prefix, quote(w.type));
            }
        }
    }

    // ---- widgets: the rows of a catalog page or a child ----

    void checkRowWidgets(const std::string& ownerPrefix, const std::vector<adminWidget>& widgets,
                         const declaredCatalog& c) const {
        // Nothing to check when there are no row widgets, so a single catalog without them passes.
        if (widgets.empty()) return;
        if (c.single) throw errorf("{}: the page of a single catalog has no rows, so no row widgets", ownerPrefix);
        properties props = rowProperties(c);
        for (std::size_t i = 0; i < widgets.size(); i++) {
            const adminWidget& w = widgets[i];
            std::string prefix = fmt::format("{} row widget {}", ownerPrefix, i);
            if (!w.actions.empty()) throw errorf("{}: actions belong to a view of the player card", prefix);
            if (w.type == "records") {
                // A records widget on a row reads the record under the row's key, so the catalog
                // must declare one.
                if (c.key.empty())
                    throw errorf("{}: a records widget of a row reads the record under the key of the row, {} has no key",
                                 prefix, c.row);
                if (!w.catalog.empty() || !w.catalogs.empty() || !w.records.empty() || !w.key.empty() ||
                    !w.period.empty() || !w.order.empty())
                    throw errorf("{}: a records widget of a row takes title, primitive, columns and fields", prefix);
                // Passing the row's properties is what lets a field use of here.
                checkRecords(prefix, "project", &props, w);
                continue;
            }
            // Any non-records widget must be sorted-set. Its primitive's type is spelled
            // "sortedSet" in the manifest, and the widget type is "sorted-set".
            if (w.type != "sorted-set") throw errorf("{}: type {}, want sorted-set or records", prefix, quote(w.type));
            auto p = built_.primitives.find(w.primitive);
            if (p == built_.primitives.end() || p->second.type != "sortedSet")
                throw errorf("{}: the module has no sorted set {}", prefix, quote(w.primitive));
            if (!w.function.empty() || !w.confirm.empty() || !w.catalog.empty() || !w.catalogs.empty() ||
                !w.columns.empty() || !w.fields.empty() || !w.records.empty())
                throw errorf("{}: a sorted-set widget takes title, primitive, key, period and order", prefix);
            // key, period and order are each optional, but any that is set must be a property of
            // the row.
            for (const std::string* name : {&w.key, &w.period, &w.order})
                if (!name->empty() && !has(props, *name))
                    throw errorf("{}: {} is not a property of {}", prefix, quote(*name), c.row);
        }
    }

    // ---- widgets: records ----

    bool keyedCatalog(const std::string& name) const {
        // True only for a catalog that exists in content and has a non-empty key.
        const declaredCatalog* c = catalogOf(name);
        return c && !c->key.empty();
    }

    void checkRecords(const std::string& prefix, const std::string& owner, const properties* row,
                      const adminWidget& w) const {
        // The widget's primitive names the records, the prefix that recordFields matches.
        const std::string& records = w.primitive;
        auto fields = recordFields(records, owner);
        // Empty fields means the module has no keyed primitives under that name for this owner.
        if (fields.empty() || w.title.empty())
            throw errorf("{}: a records widget needs a title and records of the module, got {}", prefix, quote(records));
        // A single catalog uses catalog, and two or more use catalogs. A one-entry catalogs, or
        // catalogs together with catalog, fails; for example catalogs ["a"] fails.
        if (w.catalogs.size() == 1 || (w.catalogs.size() >= 2 && !w.catalog.empty()))
            throw errorf("{}: catalogs names two or more catalogs instead of catalog", prefix);
        std::vector<std::string> catalogs;
        if (!w.catalog.empty()) catalogs.push_back(w.catalog);
        catalogs.insert(catalogs.end(), w.catalogs.begin(), w.catalogs.end());
        // Every catalog named either way must exist and have a key.
        for (const auto& name : catalogs)
            if (!keyedCatalog(name)) throw errorf("{}: content has no catalog {} with a key", prefix, quote(name));
        // Each column and each field name must be a field of the records.
        std::vector<std::string> names(w.columns);
        for (const auto& [name, f] : w.fields) names.push_back(name);
        for (const auto& name : names)
            if (!fields.count(name))
                throw errorf("{}: the records {} have no field {}", prefix, quote(records), quote(name));
        for (const auto& [name, f] : w.fields) {
            // at() cannot throw here, because the loop above already checked every field name.
            const primitive& p = *fields.at(name);
            // of is allowed only on a row's records widget. It must name an integer property of
            // the row and be set on a counter field with no widget and no catalog.
            if (!f.of.empty()) {
                if (!row || !integerProperty(*row, f.of) || p.type != "counter" || !f.widget.empty() ||
                    !f.catalog.empty())
                    throw errorf("{}: field {}: of names an integer property of the row that a counter of a records "
                                 "widget of a row is counted against",
                                 prefix, quote(name));
                continue;
            }
            // A field with neither widget nor catalog needs no further check.
            if (f.widget.empty() && f.catalog.empty()) continue;
            // Only two forms are accepted: player with no catalog, or ref with a keyed catalog.
            // Both apply only to value or set fields.
            bool player = f.widget == "player" && f.catalog.empty();
            bool ref = f.widget == "ref" && keyedCatalog(f.catalog);
            if (!(player || ref) || (p.type != "value" && p.type != "set"))
                throw errorf("{}: field {}: widget {}, want player, or ref with a catalog that has a key, on a value or "
                             "a set",
                             prefix, quote(name), quote(f.widget));
        }
    }

    // ---- widgets: the player card and the project dashboard ----

    void checkWidgets(const std::string& listPrefix, const std::vector<adminWidget>& widgets, bool playerCard) const {
        for (std::size_t i = 0; i < widgets.size(); i++) {
            const adminWidget& w = widgets[i];
            std::string prefix = fmt::format("{} widget {}", listPrefix, i);
            if (!w.key.empty() || !w.period.empty() || !w.order.empty())
                throw errorf("{}: key, period and order belong to a sorted-set widget of a row", prefix);
            if (!w.catalogs.empty() && w.type != "records") throw errorf("{}: catalogs belong to a records widget", prefix);
            // Actions are refused on every type except view.
            if (!w.actions.empty() && w.type != "view") throw errorf("{}: actions belong to a view", prefix);
            // table is the one type both lists accept; its columns must be properties of the
            // catalog's row.
            if (w.type == "table") {
                const declaredCatalog* c = catalogOf(w.catalog);
                if (!c) throw errorf("{}: content has no catalog {}", prefix, quote(w.catalog));
                properties props = rowProperties(*c);
                for (const auto& column : w.columns)
                    if (!has(props, column)) throw errorf("{}: {} is not a property of {}", prefix, quote(column), c->row);
                continue;
            }
            // The dashboard takes only table, so every other type stops here unless the list is
            // the player card.
            if (!playerCard)
                throw errorf("{}: type {} shows a player, the project dashboard takes table only", prefix, quote(w.type));
            if (w.type == "action-button") {
                if (!functionOf(w.function) || w.title.empty())
                    throw errorf("{}: an action-button needs a title and a function of the module, got {}", prefix,
                                 quote(w.function));
            } else if (w.type == "ledger") {
            } else if (w.type == "view") {
                checkView(prefix, w);
            } else if (w.type == "records") {
                // Player records have the empty owner, and with no row a field with of fails.
                checkRecords(prefix, "", nullptr, w);
            } else if (w.type == "timer") {
                auto t = built_.timers.find(w.primitive);
                // A player timer has an empty owner, so a timer owned by "project" is refused
                // here.
                if (t == built_.timers.end() || !t->second.owner.empty())
                    throw errorf("{}: the player has no timer {}", prefix, quote(w.primitive));
            } else if (oneOf(primitiveWidgets, w.type)) {
                auto p = built_.primitives.find(w.primitive);
                // As on live pages the type must match exactly, but here the owner must be empty
                // and keyed primitives are allowed.
                if (p == built_.primitives.end() || p->second.type != w.type || !p->second.owner.empty())
                    throw errorf("{}: the player has no {} {}", prefix, w.type, quote(w.primitive));
            } else {
                throw errorf("{}: type {}, want view, action-button, counter, value, set, regen, timer, ledger, records "
                             "or table",
                             prefix, quote(w.type));
            }
        }
    }

    // ---- views ----

    void checkView(const std::string& prefix, const adminWidget& w) const {
        const function* fn = functionOf(w.function);
        // A view calls a query that takes no arguments.
        if (!fn || fn->kind != "query" || fn->arguments || w.title.empty())
            throw errorf("{}: a view needs a title and a query of the module without arguments, got {}", prefix,
                         quote(w.function));
        if (!w.confirm.empty() || !w.primitive.empty() || !w.catalog.empty() || !w.records.empty())
            throw errorf("{}: a view takes title, function, columns, fields and actions", prefix);
        // The result is followed through type references. A list is unwrapped one level to its
        // item type, so a list of objects checks the object.
        const typeSchema* row = fn->result ? types_.follow(&*fn->result) : nullptr;
        if (row && row->type == "array") row = row->items ? types_.follow(row->items.get()) : nullptr;
        // What is left must be an object type, because columns, fields and action paths are its
        // properties.
        if (!row || !row->structure())
            throw errorf("{}: the result of {} is an object type of types or a list of them", prefix, w.function);
        properties props = types_.properties(*row);
        std::vector<std::string> names(w.columns);
        for (const auto& [name, f] : w.fields) names.push_back(name);
        for (const auto& name : names)
            if (!has(props, name))
                throw errorf("{}: {} is not a property of the result of {}", prefix, quote(name), w.function);
        for (const auto& [name, f] : w.fields) {
            if (!f.catalog.empty() || !f.of.empty())
                throw errorf("{}: field {}: a field of a view takes title and widget", prefix, quote(name));
            if (f.widget.empty()) continue;
            // at() cannot throw, because every field name was checked against props above.
            const typeSchema* p = props.at(name);
            const typeSchema* followed = types_.follow(p);
            // badge needs a string once the reference is followed. progress is decided by
            // types_.progress on the unfollowed property.
            bool badge = f.widget == "badge" && followed && followed->type == "string";
            bool progress = f.widget == "progress" && types_.progress(*p);
            if (!badge && !progress)
                throw errorf("{}: field {}: widget {}, want progress on {{done, of}} integers or a list of them, or "
                             "badge on a string",
                             prefix, quote(name), quote(f.widget));
        }
        for (std::size_t i = 0; i < w.actions.size(); i++) {
            const adminAction& a = w.actions[i];
            std::string actionPrefix = fmt::format("{} action {}", prefix, i);
            const function* target = functionOf(a.function);
            if (!target || a.title.empty())
                throw errorf("{}: an action needs a title and a function of the module, got {}", actionPrefix,
                             quote(a.function));
            properties arguments;
            // When the target takes no arguments, arguments stays empty and any with key fails.
            if (target->arguments)
                if (const typeSchema* args = types_.follow(&*target->arguments)) arguments = types_.properties(*args);
            // with maps an argument name of the target to a path in the view's row type.
            for (const auto& [key, path] : a.with) {
                if (!has(arguments, key))
                    throw errorf("{}: {} is not an argument of {}", actionPrefix, quote(key), a.function);
                // Paths are checked against row, the object type after unwrapping a list, not
                // against the list.
                if (!types_.path(*row, path))
                    throw errorf("{}: {} is not a path in the result of {}", actionPrefix, quote(path), w.function);
            }
        }
    }
};

}  // namespace

void checkAdmin(const std::map<std::string, manifest>& required, const source& src, const manifest& built) {
    // A source without an admin block has nothing to check.
    if (!src.admin) return;
    adminCheck(required, src, built).run(*src.admin);
}

}  // namespace ostrel::contract
