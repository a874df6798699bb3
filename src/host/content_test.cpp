// Content catalogs.
#include <gtest/gtest.h>

#include "host/test_support.h"

namespace ostrel::host::testing {
namespace {

// Builds a test.content request with rows spliced in raw, so null and non-array bodies can be
// sent; the expected result is empty, or the message when a problem is given.
step put(const std::string& catalog, const std::string& rows, const std::string& problem = "") {
    return {R"({"op":"test.content","name":")" + catalog + R"(","body":)" + rows + "}",
            problem.empty() ? empty : withMessage(problem)};
}

// As the expected messages show, items has the key "id" and the index "kind", seasons an exclusive
// window, offers a window that may overlap, and ghosts is not declared.
TEST(HostContent, RowsAreCheckedWhenTheTestPutsThem) {
    struct {
        std::string catalog, rows, problem;
    } cases[] = {
        {"items", R"([{"id":"a"},{"id":"a"}])", R"(content "items": row 1: field "id" repeats the key "a")"},
        {"items", R"([{"id":""}])", R"(content "items": row 0: field "id" must be a non-empty string)"},
        {"items", R"([{"id":1}])", R"(content "items": row 0: field "id" must be a non-empty string)"},
        {"items", R"([{"name":"x"}])", R"(content "items": row 0: field "id" must be a non-empty string)"},
        {"items", R"([{"id":"a","kind":2.5}])", R"(content "items": row 0: field "kind" must be a string or an integer)"},
        {"items", R"([{"id":"a","kind":[1]}])", R"(content "items": row 0: field "kind" must be a string or an integer)"},
        {"items", R"([{"id":"a","kind":null},{"id":"b"},{"id":"c","kind":-3},{"id":"d","kind":"x"}])", ""},
        {"seasons", R"([{"window":{"start":"2026-01-05T10:00:00Z","end":"2026-01-05T12:00:00Z"}},{"window":{"start":"2026-01-05T12:00:00Z","end":"2026-01-05T14:00:00Z"}}])", ""},
        {"seasons", R"([{"window":{"start":"2026-01-05T10:00:00Z","end":"2026-01-05T12:00:00Z"}},{"window":{"start":"2026-01-05T11:00:00Z","end":"2026-01-05T13:00:00Z"}}])",
         R"(content "seasons": the exclusive field "window" of two rows overlaps)"},
        {"seasons", R"([{"window":{"start":"2026-01-06T10:00:00Z"}},{"window":{"start":"2026-01-05T10:00:00Z"}}])",
         R"(content "seasons": the exclusive field "window" of two rows overlaps)"},
        {"seasons", R"([{"window":{"start":"2026-01-05T10:00:00Z"}},{"window":{"start":"2026-01-06T10:00:00Z"}}])",
         R"(content "seasons": the exclusive field "window" of two rows overlaps)"},
        {"offers", R"([{"window":{"start":"2026-01-05T10:00:00Z"}},{"window":{"start":"2026-01-06T10:00:00Z"}}])", ""},
        {"offers", R"([{"window":{"start":"2026-01-05T10:00:00Z","end":"2026-01-05T10:00:00Z"}}])",
         R"(content "offers": row 0: field "window" must end after it starts)"},
        {"ghosts", R"([])", R"(content "ghosts" is not declared)"},
    };
    // SCOPED_TRACE labels any failure with the rows of the case, and each case runs from a fresh
    // start so no catalog filled by one case is seen by the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rows);
        run(start() + std::vector<step>{put(c.catalog, c.rows, c.problem)});
    }
}

// A body object reports "object", an item 1 reports "number", no body reports the end of input,
// and a numeric window start fails as a time that is not a string.
TEST(HostContent, BodiesThatAreNotRowsTrap) {
    run(start() + std::vector<step>{
                      {R"({"op":"test.content","name":"items","body":{"id":"a"}})",
                       trap("json: cannot unmarshal object into Go value of type []json.RawMessage")},
                      {R"({"op":"test.content","name":"items","body":[1]})",
                       trap("json: cannot unmarshal number into Go value of type map[string]json.RawMessage")},
                      {R"({"op":"test.content","name":"items"})", trap("unexpected end of JSON input")},
                      {R"({"op":"test.content","name":"offers","body":[{"window":{"start":5}}]})",
                       trap("Time.UnmarshalJSON: input is not a JSON string")},
                  });
}

TEST(HostContent, ReadingRows) {
    run(start() + std::vector<step>{
                      {R"({"op":"content.list","name":"items"})", body("[]")},
                      put("items", R"([{"id":"a","kind":7}, {"id":"b","kind":"7","note":"<"}, {"id":"c"}])"),
                      {R"({"op":"content.list","name":"items"})",
                       body(R"([{"id":"a","kind":7},{"id":"b","kind":"7","note":"\u003c"},{"id":"c"}])")},
                      {R"({"op":"content.get","name":"items","key":"b"})", found(R"({"id":"b","kind":"7","note":"\u003c"})")},
                      {R"({"op":"content.get","name":"items","key":"z"})", empty},
                      {R"({"op":"content.by","name":"items","field":"kind","body":7})", body(R"([{"id":"a","kind":7}])")},
                      {R"({"op":"content.by","name":"items","field":"kind","body":"7"})",
                       body(R"([{"id":"b","kind":"7","note":"\u003c"}])")},
                      {R"({"op":"content.by","name":"items","field":"kind","body":8})", body("[]")},
                      {R"({"op":"content.by","name":"items","field":"kind","body":null})",
                       trap(R"(the value of the field "kind" must be a string or an integer)")},
                      {R"({"op":"content.by","name":"items","field":"id","body":"a"})",
                       trap(R"(content "items" has no index on the field "id")")},
                      {R"({"op":"content.active","name":"items"})", trap(R"(content "items" has no window field)")},
                      {R"({"op":"content.list","name":"ghosts"})", trap(R"(content "ghosts" is not declared)")},
                      {R"({"op":"content.get","name":"offers","key":"a"})", trap(R"(content "offers" has no key field)")},
                      {R"({"op":"content.current","name":"offers"})", trap(R"(content "offers" has no exclusive window field)")},
                      {R"({"op":"content.by","name":"ghosts","field":"kind","body":1})",
                       trap(R"(content "ghosts" has no index on the field "kind")")},
                      // Filling a catalog replaces its rows; no rows empty it.
                      put("items", R"([{"id":"z"}])"),
                      {R"({"op":"content.list","name":"items"})", body(R"([{"id":"z"}])")},
                      put("items", "[]"),
                      {R"({"op":"content.list","name":"items"})", body("[]")},
                      put("items", R"([{"id":"y"}])"),
                      put("items", "null"),
                      {R"({"op":"content.list","name":"items"})", body("[]")},
                  });
}

// first and second touch at 12:00, and always has no window, so it is open at every time.
TEST(HostContent, WindowsAreOpenFromTheirStartUntilTheirEnd) {
    std::string first = R"({"n":1,"window":{"start":"2026-01-05T10:00:00Z","end":"2026-01-05T12:00:00Z"}})";
    std::string second = R"({"n":2,"window":{"start":"2026-01-05T12:00:00Z","end":"2026-01-05T14:00:00Z"}})";
    std::string always = R"({"n":3})";
    run(start() + std::vector<step>{
                      put("seasons", "[" + first + "," + second + "]"),
                      put("offers", "[" + first + "," + always + "]"),
                      {at("ann", "2026-01-05T11:59:59.999999999Z"), empty},
                      {R"({"op":"content.current","name":"seasons"})", found(first)},
                      {R"({"op":"content.active","name":"offers"})", body("[" + first + "," + always + "]")},
                      {at("ann", "2026-01-05T12:00:00Z"), empty},
                      {R"({"op":"content.current","name":"seasons"})", found(second)},
                      {R"({"op":"content.active","name":"offers"})", body("[" + always + "]")},
                      {at("ann", "2026-01-05T14:00:00Z"), empty},
                      {R"({"op":"content.current","name":"seasons"})", empty},
                      {at("ann", "2026-01-05T09:00:00Z"), empty},
                      {R"({"op":"content.active","name":"seasons"})", body("[]")},
                  });
}

}  // namespace
}  // namespace ostrel::host::testing
