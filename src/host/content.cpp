// Content catalogs: filled by the test, checked for keys, index values and windows, read by the module.
#include <algorithm>
#include <optional>
#include <set>

#include "base/failure.h"
#include "host/state.h"

namespace ostrel::host {

namespace {

// The comparable form of a field's value: a string, or an integer that fits in 64 signed bits.
struct indexValue {
    // isString says which member is meaningful; the defaulted == compares all three members, so
    // the string "7" never equals the number 7, and the unused member keeps its default so it
    // cannot disturb equality.
    bool isString = false;
    std::string text;
    std::int64_t number = 0;
    bool operator==(const indexValue&) const = default;
};

// A null pointer (field absent) gives nothing; strings keep their text; numbers count only if
// asInt64 accepts them, so 2.5, arrays, objects, bools and null all give nullopt, which checkRows
// rejects and content.by never matches.
std::optional<indexValue> indexOf(const json::value* v) {
    if (!v) return std::nullopt;
    if (v->isString()) return indexValue{true, v->text(), 0};
    if (auto n = v->asInt64()) return indexValue{false, {}, *n};
    return std::nullopt;
}

// The body is tried as a JSON string first, then as a 64-bit integer; no body or anything else,
// such as null, gives nullopt. In the integer case text stays empty, the same shape indexOf
// builds, so == can match them.
std::optional<indexValue> indexOfBody(const request& r) {
    indexValue iv;
    if (!r.hasBody) return std::nullopt;
    if (decodeString(r.body, iv.text)) {
        iv.isString = true;
        return iv;
    }
    if (decodeInt64(r.body, iv.number)) return iv;
    return std::nullopt;
}

// An absent or null field leaves the zero time, which open and checkRows read as no bound; a
// non-string traps with Go's message, and text parseTime refuses traps with the parser's reason.
instant windowTime(json::objectReader& w, std::string_view field) {
    instant t;
    const json::value* v = w.take(field);
    if (!v || v->isNull()) return t;
    if (!v->isString()) throw trap{"Time.UnmarshalJSON: input is not a JSON string"};
    std::string problem;
    if (!parseTime(v->text(), t, problem)) throw trap{std::move(problem)};
    return t;
}

// The row's window field decoded as a window; a row without one has neither start nor end.
void readWindow(contentRow& row, const std::string& field) {
    // hasWindow is set before the null check, so a row whose window field is absent or null still
    // counts as read, with zero start and end, which open treats as open at every time.
    const json::value* v = row.value.find(field);
    row.hasWindow = true;
    if (!v || v->isNull()) return;
    json::objectReader w(*v, "ostrel.Window", false);
    row.start = windowTime(w, "start");
    row.end = windowTime(w, "end");
}

// Windows are half-open: open from start inclusive until end exclusive, and a zero bound means
// unbounded on that side; for 10:00 to 12:00, 11:59:59.999999999 is open and 12:00:00 is not.
bool open(const contentRow& row, const instant& now) {
    return (row.start.isZero() || !(now < row.start)) && (row.end.isZero() || now < row.end);
}

// The first problem of the rows a test puts into a catalog, or none.
std::optional<std::string> checkRows(const testCatalog& c, std::vector<contentRow>& rows) {
    // Collects key texts to find repeats; the later row is the one reported, so two rows with "a"
    // give "row 1".
    std::set<std::string, std::less<>> keys;
    for (std::size_t i = 0; i < rows.size(); i++) {
        contentRow& row = rows[i];
        // Rules run row by row and the first failure returns, so a row's key problem is reported
        // before its index or window problems.
        if (!c.key.empty()) {
            const json::value* k = row.value.find(c.key);
            if (!k || !k->isString() || k->text().empty())
                return fmt::format("row {}: field {} must be a non-empty string", i, quote(c.key));
            if (!keys.insert(k->text()).second)
                return fmt::format("row {}: field {} repeats the key {}", i, quote(c.key), quote(k->text()));
        }
        // An index field may be absent or null; only a present, non-null value must be a string or
        // an integer.
        for (const std::string& index : c.indexes) {
            const json::value* v = row.value.find(index);
            if (v && !v->isNull() && !indexOf(v))
                return fmt::format("row {}: field {} must be a string or an integer", i, quote(index));
        }
        // readWindow stores start and end in the row itself, so rows is taken by reference and the
        // kept rows carry decoded windows for open; an end equal to the start is rejected since it
        // must be strictly later.
        if (!c.window.empty()) {
            readWindow(row, c.window);
            if (!row.end.isZero() && !(row.start < row.end))
                return fmt::format("row {}: field {} must end after it starts", i, quote(c.window));
        }
    }
    // Rows are sorted by start, stably so equal starts keep input order, and only neighbours are
    // compared: an earlier row with no end overlaps any later one, and a start before the previous
    // end overlaps, while touching windows such as 12:00 end and 12:00 start pass.
    if (c.exclusive && !c.window.empty() && rows.size() > 1) {
        std::vector<const contentRow*> order;
        for (const contentRow& row : rows) order.push_back(&row);
        std::stable_sort(order.begin(), order.end(),
                         [](const contentRow* x, const contentRow* y) { return x->start < y->start; });
        for (std::size_t i = 1; i < order.size(); i++)
            if (order[i - 1]->end.isZero() || order[i]->start < order[i - 1]->end)
                return fmt::format("the exclusive field {} of two rows overlaps", quote(c.window));
    }
    return std::nullopt;
}

// Names the JSON kind from the first character alone for the Go-style unmarshal messages; empty
// text and any unmatched first character report "number".
std::string_view literalKind(std::string_view text) {
    switch (text.empty() ? ' ' : text.front()) {
        case '"': return "string";
        case '{': return "object";
        case 't':
        case 'f': return "bool";
        case 'n': return "null";
        default: return "number";
    }
}

// Replaces out rather than appending to it, joining each row's stored text in stored order.
void appendRows(std::string& out, const std::vector<const contentRow*>& rows) {
    out = "[";
    for (std::size_t i = 0; i < rows.size(); i++) {
        if (i > 0) out += ',';
        out += rows[i]->text;
    }
    out += ']';
}

// Gives nullptr for an undeclared name, and each caller reports that in its own words.
const testCatalog* catalogOf(test& t, const std::string& name) {
    auto it = t.described.content.find(name);
    return it == t.described.content.end() ? nullptr : &it->second;
}

}  // namespace

// An undeclared catalog is a message, not a trap, while a missing body, a non-array or a
// non-object item traps; nothing is stored until every row passes, so a rejected put leaves the
// earlier rows in place.
void putContent(test& t, const request& r, response& a) {
    const testCatalog* c = catalogOf(t, r.name);
    if (!c) {
        a.message = fmt::format("content {} is not declared", quote(r.name));
        return;
    }
    if (!r.hasBody) throw trap{"unexpected end of JSON input"};
    std::vector<std::string_view> items;
    // The literal null is taken as no rows, which empties the catalog.
    if (r.body != "null" && !splitArray(r.body, items))
        fail("json: cannot unmarshal {} into Go value of type []json.RawMessage", literalKind(r.body));
    std::vector<contentRow> rows(items.size());
    for (std::size_t i = 0; i < items.size(); i++) {
        rows[i].text = items[i];
        rows[i].value = json::parse(items[i]);
        if (!rows[i].value.isObject())
            fail("json: cannot unmarshal {} into Go value of type map[string]json.RawMessage", literalKind(items[i]));
    }
    if (auto problem = checkRows(*c, rows)) {
        a.message = fmt::format("content {}: {}", quote(r.name), *problem);
        return;
    }
    // Checked above: with a key field, every row has a non-empty string there.
    if (!c->key.empty())
        for (contentRow& row : rows) row.key = row.value.find(c->key)->text();
    // Assignment replaces all earlier rows of the catalog rather than adding to them.
    t.content[r.name] = std::move(rows);
}

// A declared catalog that was never filled reads through the static empty vector as having no
// rows.
void applyContent(test& t, const request& r, response& a) {
    const testCatalog* c = catalogOf(t, r.name);
    static const std::vector<contentRow> empty;
    auto found = t.content.find(r.name);
    const std::vector<contentRow>& rows = found == t.content.end() ? empty : found->second;
    std::vector<const contentRow*> chosen;
    const std::string& op = r.op;

    if (op == "content.list" || op == "content.get") {
        if (!c) fail("content {} is not declared", quote(r.name));
        if (op == "content.list") {
            for (const contentRow& row : rows) chosen.push_back(&row);
            appendRows(a.body, chosen);
            return;
        }
        if (c->key.empty()) fail("content {} has no key field", quote(r.name));
        // Keys are unique after checkRows, so the first match is the only one; with no match found
        // stays false and the body stays empty.
        for (const contentRow& row : rows) {
            if (row.key == r.key) {
                a.found = true;
                a.body = row.text;
                return;
            }
        }
        return;
    }
    if (op == "content.by") {
        // An undeclared catalog gives this same message, since c is null here.
        if (!c || std::find(c->indexes.begin(), c->indexes.end(), r.field) == c->indexes.end())
            fail("content {} has no index on the field {}", quote(r.name), quote(r.field));
        auto wanted = indexOfBody(r);
        if (!wanted) fail("the value of the field {} must be a string or an integer", quote(r.field));
        for (const contentRow& row : rows)
            if (indexOf(row.value.find(r.field)) == wanted) chosen.push_back(&row);
        appendRows(a.body, chosen);
        return;
    }
    // content.active and content.current
    if (!c || c->window.empty()) fail("content {} has no window field", quote(r.name));
    // checkRows rejected overlapping exclusive windows, so at most one row is open and the first
    // open one in stored order is the answer.
    if (op == "content.current") {
        if (!c->exclusive) fail("content {} has no exclusive window field", quote(r.name));
        for (const contentRow& row : rows) {
            if (open(row, t.now)) {
                a.found = true;
                a.body = row.text;
                return;
            }
        }
        return;
    }
    // content.active gives every open row in stored order, possibly none.
    for (const contentRow& row : rows)
        if (open(row, t.now)) chosen.push_back(&row);
    appendRows(a.body, chosen);
}

}  // namespace ostrel::host
