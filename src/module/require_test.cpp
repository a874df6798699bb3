/*
 * Drives withRequirement over a table of manifest texts, each naming either the exact text
 * expected back or the exact error message expected. The successful cases pin down the formatting
 * rules: members stay in order, duplicate keys stay, and text after the object or a missing
 * closing brace is ignored. Keys are encoded again while other values keep their escapes, and only
 * the requires object is encoded again, with sorted keys. Every failure must carry exit code 6 and
 * invalid_module.
 */
#include "module/require.h"

#include <gtest/gtest.h>

namespace ostrel::module {
namespace {

// Expected texts and messages come from Go's json.Decoder token stream over the same inputs.
TEST(WithRequirement, KeepsMembersInOrderAndSetsTheRange) {
    struct testCase {
        // An empty error marks a case that must succeed; want is then compared byte for byte, so
        // it holds the two-space indentation and the final line end.
        std::string input, want, error;
    };
    // Two traces: {"x":tru} fails naming the character after the cut-off literal, because value()
    // parses one byte further when the parser reports unexpected EOF; {"x": fails with EOF,
    // because member() finds the input over before the value.
    const testCase cases[] = {
        {R"~({"module":"shop","version":"1.0.0"})~", R"~({
  "module": "shop",
  "version": "1.0.0",
  "requires": {
    "inventory": "^1.0"
  }
}
)~", ""},
        {R"~({"requires":{"z":"^1","b":"~2"},"module":"x"})~", R"~({
  "requires": {
    "b": "~2",
    "inventory": "^1.0",
    "z": "^1"
  },
  "module": "x"
}
)~", ""},
        {R"~({"module": "shop", "requires": {"inventory": "^0.1", "a&b": "<2"}, "version": "1.0.0"})~", R"~({
  "module": "shop",
  "requires": {
    "a\u0026b": "\u003c2",
    "inventory": "^1.0"
  },
  "version": "1.0.0"
}
)~", ""},
        {R"~({"a<b":1, "\u0041":"\u00e9<"})~", R"~({
  "a\u003cb": 1,
  "A": "\u00e9<",
  "requires": {
    "inventory": "^1.0"
  }
}
)~", ""},
        {R"~({"x":[1, 2,{"y" : 1.0e3}], "e": {}, "l": [ ]})~", R"~({
  "x": [
    1,
    2,
    {
      "y": 1.0e3
    }
  ],
  "e": {},
  "l": [],
  "requires": {
    "inventory": "^1.0"
  }
}
)~", ""},
        {R"~({"requires":null})~", R"~({
  "requires": {
    "inventory": "^1.0"
  }
}
)~", ""},
        {R"~({"requires":{"a":null}})~", R"~({
  "requires": {
    "a": "",
    "inventory": "^1.0"
  }
}
)~", ""},
        {R"~({"x":1} trailing)~", R"~({
  "x": 1,
  "requires": {
    "inventory": "^1.0"
  }
}
)~", ""},
        {R"~({"a":1,"a":2})~", R"~({
  "a": 1,
  "a": 2,
  "requires": {
    "inventory": "^1.0"
  }
}
)~", ""},
        {R"~({"x":1)~", R"~({
  "x": 1,
  "requires": {
    "inventory": "^1.0"
  }
}
)~", ""},
        {R"~()~", "", "manifest.json: EOF"},
        {R"~([1])~", "", "manifest.json: want a JSON object"},
        {R"~("str")~", "", "manifest.json: want a JSON object"},
        {R"~(x)~", "", "manifest.json: invalid character 'x' looking for beginning of value"},
        {R"~({"requires":5})~", "", "manifest.json: requires: json: cannot unmarshal number into Go value of type map[string]string"},
        {R"~({"requires":{"a":1}})~", "", "manifest.json: requires: json: cannot unmarshal number into Go value of type string"},
        {R"~({"x":1,})~", "", "manifest.json: invalid character '}' looking for beginning of object key string"},
        {R"~({"x" 1})~", "", "manifest.json: expected colon after object key"},
        {R"~({"x":tru})~", "", "manifest.json: invalid character '}' in literal true (expecting 'e')"},
        {R"~({"x":"abc)~", "", "manifest.json: unexpected EOF"},
        {R"~({"x":1 "y":2})~", "", "manifest.json: invalid character '\"' after object key:value pair"},
        {R"~({"x":)~", "", "manifest.json: EOF"},
        // Keys are written as Go encodes a string, values as they were written: U+2028 is escaped in a key
        // only, and invalid UTF-8 in a key becomes U+FFFD.
        {"{\"t\xe2\x80\xa8\":\"\xe2\x80\xa8<\", \"\xff\":1}",
         "{\n  \"t\\u2028\": \"\xe2\x80\xa8<\",\n  \"\xef\xbf\xbd\": 1,\n  \"requires\": {\n    \"inventory\": \"^1.0\"\n  }\n}\n",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        if (c.error.empty()) {
            // Every case requires inventory at ^1.0, which is why each expected requires object
            // holds that entry, sorted among the others.
            EXPECT_EQ(withRequirement(c.input, "inventory", "^1.0"), c.want);
            continue;
        }
        try {
            withRequirement(c.input, "inventory", "^1.0");
            ADD_FAILURE() << "no error";
        } catch (const error& e) {
            EXPECT_EQ(e.message(), c.error);
            // ASSERT rather than EXPECT: without a classification the next lines would dereference
            // a null pointer, so the whole test stops here.
            ASSERT_NE(e.classification(), nullptr);
            EXPECT_EQ(e.classification()->exit, 6);
            EXPECT_EQ(e.classification()->code, "invalid_module");
        }
    }
}

}  // namespace
}  // namespace ostrel::module
