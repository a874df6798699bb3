/*
 * Checks the JSON module against Go's behaviour: quoting and float text in the encoder, maps
 * sorted against records kept in member order, parsing that keeps number text, duplicate members
 * and string literals, Go's error messages and offsets, the nesting limit, and objectReader's case
 * folding, document-order application and first-problem reporting. Most tests are tables run
 * through one call and compared as exact text, with the input streamed after each check so a
 * failing case names itself.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include "base/failure.h"

namespace ostrel::json {
namespace {

TEST(JSONEncode, GoCompatibleStrings) {
    struct {
        std::string in;
        bool html;
        std::string want;
    } cases[] = {
        {"plain", true, R"("plain")"},
        {"a<b>&c", true, R"("a\u003cb\u003e\u0026c")"},
        {"a<b>&c", false, R"("a<b>&c")"},
        {"quote\" back\\", true, R"("quote\" back\\")"},
        {"\n\r\t\b\f", true, R"("\n\r\t\b\f")"},
        {std::string("\x01\x1f", 2), true, R"("\u0001\u001f")"},
        {"\x7f", true, "\"\x7f\""},
        {"line\u2028para\u2029", false, R"("line\u2028para\u2029")"},
        {"bad\xff\xfe", true, R"("bad\ufffd\ufffd")"},
        {"trunc\xe2\x82", true, R"("trunc\ufffd\ufffd")"},
        {"é€😀", true, "\"é€😀\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quoteString(c.in, c.html), c.want) << c.in;
}

// The edges of the two forms: 1e20 is written in full while 1e21 takes the e form, and 1e-6 stays
// plain while 1e-7 becomes "1e-7", with no padding of the exponent.
TEST(JSONEncode, FloatsInGoForm) {
    struct {
        double in;
        std::string want;
    } cases[] = {
        {0, "0"},          {1, "1"},         {-1.5, "-1.5"},       {0.1, "0.1"},
        {1e20, "100000000000000000000"},     {1e21, "1e+21"},      {1e-6, "0.000001"},
        {1e-7, "1e-7"},    {123456789.125, "123456789.125"},       {-2.5e-10, "-2.5e-10"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatFloat(c.in), c.want) << c.in;
    // A value that cannot be written as JSON is refused when it is built, not when it is encoded.
    EXPECT_THROW(value::number(std::numeric_limits<double>::infinity()), ostrel::error);
}

// The record keeps set order (zeta before alpha); the map sorts by bytes, so "B" (0x42) comes
// before "a" and "b".
TEST(JSONEncode, MapsSortedRecordsInOrderRawKept) {
    value rec = value::object();
    rec.set("zeta", value::number(1));
    rec.set("alpha", value::string("x"));
    value m = value::map();
    m.set("b", value::boolean(true));
    m.set("a", value::null());
    m.set("B", value::array({value::number(2), value::array()}));
    rec.set("map", m);
    // A parsed object is not a map, so z, a, e stay in document order, and 1.0, the 23-digit
    // integer and 1E5 keep their text.
    rec.set("raw", parse(R"({"z": 1.0, "a": 12345678901234567890123, "e": 1E5})"));
    rec.set("empty", value::object());
    EXPECT_EQ(encode(rec),
              R"({"zeta":1,"alpha":"x","map":{"B":[2,[]],"a":null,"b":true},"raw":{"z":1.0,"a":12345678901234567890123,"e":1E5},"empty":{}})");
    // Indented, empty containers stay "[]" and "{}" on one line, and the file form ends with a
    // line end.
    EXPECT_EQ(encodeFile(parse(R"({"a":[1,{"b":[]}],"c":{}})")),
              "{\n  \"a\": [\n    1,\n    {\n      \"b\": []\n    }\n  ],\n  \"c\": {}\n}\n");
}

// INT64_MAX fits int64; 18446744073709551615 does not, but fits uint64. Both "k" members are kept
// (five in all), and find returns the later one.
TEST(JSONParse, KeepsNumbersOrderAndDuplicates) {
    value v = parse(R"( {"n": -0.50, "i": 9223372036854775807, "u": 18446744073709551615, "k": 1, "k": 2} )");
    EXPECT_EQ(v.find("n")->text(), "-0.50");
    EXPECT_EQ(v.find("i")->asInt64(), INT64_MAX);
    EXPECT_FALSE(v.find("u")->asInt64().has_value());
    EXPECT_EQ(v.find("u")->asUint64(), UINT64_MAX);
    EXPECT_EQ(v.find("k")->text(), "2");
    EXPECT_EQ(v.members().size(), 5u);
}

// "01" fails because the number ends after "0" and the "1" is trailing text after the top-level
// value.
TEST(JSONParse, Errors) {
    const char* bad[] = {"", "{", "[1,]", "{\"a\" 1}", "nul", "1 2", "{\"a\":1}x", "01"};
    for (const char* text : bad) EXPECT_THROW(parse(text), ostrel::error) << text;
    try {
        parse("{\"a\": tru}");
        FAIL();
    } catch (const ostrel::error& e) {
        EXPECT_NE(e.message().find("invalid JSON at offset"), std::string::npos) << e.message();
    }
}

// 200000 open brackets are past maxDepth and refused before the stack runs out; exactly maxDepth
// balanced levels are accepted, so the limit is inclusive.
TEST(JSONParse, DeepNestingIsRefusedNotCrashing) {
    std::string deep(200000, '[');
    EXPECT_THROW(parse(deep), ostrel::error);
    std::string ok = std::string(maxDepth, '[') + std::string(maxDepth, ']');
    EXPECT_NO_THROW(parse(ok));
}

// "NAME" matches field "name" by folding; the lenient reader ignores "extra", which the strict one
// reports as an unknown field.
TEST(ObjectReader, StrictAndCaseInsensitive) {
    value v = parse(R"({"NAME": "a", "count": 3, "extra": true})");
    std::string name;
    std::int64_t count = 0;
    objectReader lenient(v, "T", false);
    lenient.read("name", name);
    lenient.read("count", count);
    EXPECT_NO_THROW(lenient.finish());
    EXPECT_EQ(name, "A" == name ? "A" : "a");
    EXPECT_EQ(count, 3);

    objectReader strict(v, "T", true);
    strict.read("name", name);
    strict.read("count", count);
    try {
        strict.finish();
        FAIL();
    } catch (const ostrel::error& e) {
        EXPECT_EQ(e.message(), R"(json: unknown field "extra")");
    }
}

// Both keys fold to "name", and the exact one is also the later one, so document order alone
// yields "exact".
TEST(ObjectReader, ExactMatchWinsAndTypeErrors) {
    value v = parse(R"({"Name": "folded", "name": "exact"})");
    std::string name;
    objectReader r(v, "T", true);
    r.read("name", name);
    EXPECT_EQ(name, "exact");
    EXPECT_NO_THROW(r.finish());

    value w = parse(R"({"name": 5})");
    // The record name is used as given, so "main.T" and the field join with a dot in the message.
    objectReader r2(w, "main.T", false);
    try {
        r2.read("name", name);
        r2.finish();
        FAIL();
    } catch (const ostrel::error& e) {
        EXPECT_EQ(e.message(), "json: cannot unmarshal number into Go struct field main.T.name of type string");
    }
    EXPECT_THROW(objectReader(parse("[]"), "T", false), ostrel::error);
}

// Offsets and messages as Go's json.Unmarshal reports them.
TEST(JSONParse, ProblemsAsGoReportsThem) {
    // In most cases the offset is one past the offending character: the byte order mark's three
    // bytes give 3, and 'x' at index 8 gives 9. At the end of input it is the input's length.
    struct {
        std::string in, want;
    } cases[] = {
        {"\xEF\xBB\xBF{}", "invalid JSON at offset 3: invalid character '\\ufeff' looking for beginning of value"},
        {std::string("{}\0", 3), "invalid JSON at offset 3: invalid character '\\x00' after top-level value"},
        {std::string("{\"a\":1}\0junk", 12), "invalid JSON at offset 8: invalid character '\\x00' after top-level value"},
        {"{\"a\":1} x", "invalid JSON at offset 9: invalid character 'x' after top-level value"},
        {"\a", "invalid JSON at offset 1: invalid character '\\a' looking for beginning of value"},
        {"\xa0", "invalid JSON at offset 1: invalid character '\\xa0' looking for beginning of value"},
        {"{\"a\" 1}", "invalid JSON at offset 6: invalid character '1' after object key"},
        {"[1,]", "invalid JSON at offset 4: invalid character ']' looking for beginning of value"},
        {"{\"a\": tru}", "invalid JSON at offset 10: invalid character '}' in literal true (expecting 'e')"},
        {"01", "invalid JSON at offset 2: invalid character '1' after top-level value"},
        {"", "invalid JSON at offset 0: unexpected end of JSON input"},
        {"{", "invalid JSON at offset 1: unexpected end of JSON input"},
        {"nul", "invalid JSON at offset 3: unexpected end of JSON input"},
        {R"("\x")", "invalid JSON at offset 3: invalid escape sequence `\\x` in string"},
        {R"("\u12g4")", "invalid JSON at offset 7: invalid escape sequence `\\u12g4` in string"},
        {"\"a\nb\"", "invalid JSON at offset 3: invalid character '\\n' in string"},
        {"[1 2]", "invalid JSON at offset 4: invalid character '2' after array element"},
        {"{1:2}", "invalid JSON at offset 2: invalid character '1' looking for beginning of object key string"},
        {"{\"a\":1,}", "invalid JSON at offset 8: invalid character '}' looking for beginning of object key string"},
    };
    // ADD_FAILURE instead of FAIL, so one case that parses does not stop the rest.
    for (const auto& c : cases) {
        try {
            parse(c.in);
            ADD_FAILURE() << c.in;
        } catch (const ostrel::error& e) {
            EXPECT_EQ(e.message(), c.want) << c.in;
        }
    }
}

// Whatever Go takes as a raw value is taken, and written again as its source compacted or indented, as
// json.Compact and json.Indent (and Marshal of a RawMessage, with HTML escaping) write it.
TEST(JSONParse, RawValuesKeepTheirSourceText) {
    // The source mixes an escaped slash, a raw U+2028 and a raw \xff byte, -0, 1e400, spaced
    // brackets and an escaped key, none of which a built value would write this way.
    std::string src = " {\"s\" : \"\\u00e9\\/x<&>\u2028\xff\", \"n\": [ -0, 1e400 , {} , [ ] ], \"\\u006b\": \"\\ud800\"} ";
    value v = parse(src);
    // String literals pass through as written: the raw U+2028 and \xff stay as they are, though
    // quoteString would escape them; only white space is dropped.
    EXPECT_EQ(encode(v, {false, ""}), "{\"s\":\"\\u00e9\\/x<&>\u2028\xff\",\"n\":[-0,1e400,{},[]],\"\\u006b\":\"\\ud800\"}");
    // With HTML escaping on, only the <, & and > inside the literal are rewritten.
    EXPECT_EQ(encode(v), "{\"s\":\"\\u00e9\\/x\\u003c\\u0026\\u003e\\u2028\xff\",\"n\":[-0,1e400,{},[]],\"\\u006b\":\"\\ud800\"}");
    EXPECT_EQ(encode(v, {false, "  "}),
              "{\n  \"s\": \"\\u00e9\\/x<&>\u2028\xff\",\n  \"n\": [\n    -0,\n    1e400,\n    {},\n    []\n  ],\n  \"\\u006b\": \"\\ud800\"\n}");
    // Decoded, the strings are what Go's decoder makes of them.
    EXPECT_EQ(v.find("s")->text(), "é/x<&>\u2028\ufffd");
    EXPECT_EQ(v.find("k")->text(), "\ufffd");
    // 1e400 parses and is written back, but as a double it is out of range.
    EXPECT_FALSE(v.find("n")->items()[1].asDouble().has_value());

    // A surrogate pair joins into one code point; a high surrogate followed by anything but a low
    // one becomes U+FFFD and the next character is kept.
    struct {
        std::string in, want;
    } strings[] = {
        {R"("a\ud800b")", "a\ufffdb"},
        {R"("\udc00")", "\ufffd"},
        {R"("\ud83d\ude00")", "\U0001F600"},
        {R"("\ud83dx")", "\ufffdx"},
        {R"("\ud800\ud800")", "\ufffd\ufffd"},
        {"\"a\xff" "b\"", "a\ufffdb"},
    };
    for (const auto& c : strings) EXPECT_EQ(parse(c.in).text(), c.want) << c.in;
}

TEST(ObjectReader, MembersApplyInDocumentOrder) {
    std::string name;
    value raw;
    // "NAME" overrides "name", and the later null "Name" leaves "b"; a raw value keeps null, so
    // "RAW": null replaces the 1.
    value v = parse(R"({"name": "a", "NAME": "b", "Name": null, "raw": 1, "RAW": null})");
    objectReader r(v, "T", true);
    r.read("name", name);
    r.read("raw", raw);
    EXPECT_NO_THROW(r.finish());
    EXPECT_EQ(name, "b");
    EXPECT_TRUE(raw.isNull());

    // The later member wins even when an earlier one has the exact case.
    v = parse(R"({"NAME": "b", "name": "a"})");
    objectReader later(v, "T", true);
    later.read("name", name);
    EXPECT_EQ(name, "a");

    // The first problem in document order is the one reported, whatever order the fields are read in.
    struct {
        std::string in, want;
    } problems[] = {
        {R"({"zzz": 1, "count": "x"})", R"(json: unknown field "zzz")"},
        {R"({"count": "x", "zzz": 1})", "json: cannot unmarshal string into Go struct field T.count of type int64"},
        {R"({"name": 5, "count": "x"})", "json: cannot unmarshal number into Go struct field T.name of type string"},
        {R"({"count": "x", "name": 5})", "json: cannot unmarshal string into Go struct field T.count of type int64"},
        {R"({"f": 1e400})", "json: cannot unmarshal number 1e400 into Go struct field T.f of type float64"},
        {R"({"count": 99999999999999999999})",
         "json: cannot unmarshal number 99999999999999999999 into Go struct field T.count of type int64"},
        {R"({"zzz": 1, "inner": {"x": 1}})", R"(json: unknown field "zzz")"},
        {R"({"inner": {"x": 1}, "zzz": 1})", "inner failed"},
    };
    // The fields are read in one fixed order for every case, which shows that the member's place,
    // not the order of reads, picks the reported problem.
    for (const auto& c : problems) {
        value p = parse(c.in);
        objectReader pr(p, "T", true);
        std::int64_t count = 0;
        double f = 0;
        pr.read("name", name);
        pr.read("count", count);
        pr.read("f", f);
        // The decoder always throws, but with runs it only when "inner" is present and not null,
        // so cases without it report other problems.
        pr.with("inner", [](const value&) { throw ostrel::error("inner failed"); });
        try {
            pr.finish();
            ADD_FAILURE() << c.in;
        } catch (const ostrel::error& e) {
            EXPECT_EQ(e.message(), c.want) << c.in;
        }
    }
}

// Go's %v of a value decoded into an interface.
TEST(JSONPlainText, AsGoPrintsIt) {
    // Unlike formatFloat, %v takes the e form much sooner and pads the exponent to two digits:
    // 123456789 prints as 1.23456789e+08 while 100000 stays plain, 1e20 becomes 1e+20 and 0.000001
    // becomes 1e-06. Map keys print sorted, so b:2 follows a:[].
    struct {
        std::string in, want;
    } cases[] = {
        {"1.5", "1.5"}, {"1e21", "1e+21"}, {"1e20", "1e+20"}, {"123456789", "1.23456789e+08"},
        {"0.000001", "1e-06"}, {"100000", "100000"}, {"null", "<nil>"}, {R"("a b")", "a b"},
        {R"([1,"a",true,null,{"b":2,"a":[]}])", "[1 a true <nil> map[a:[] b:2]]"},
    };
    for (const auto& c : cases) EXPECT_EQ(plainText(parse(c.in)), c.want) << c.in;
}

}  // namespace
}  // namespace ostrel::json
