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
    EXPECT_THROW(value::number(std::numeric_limits<double>::infinity()), ostrel::error);
}

TEST(JSONEncode, MapsSortedRecordsInOrderRawKept) {
    value rec = value::object();
    rec.set("zeta", value::number(1));
    rec.set("alpha", value::string("x"));
    value m = value::map();
    m.set("b", value::boolean(true));
    m.set("a", value::null());
    m.set("B", value::array({value::number(2), value::array()}));
    rec.set("map", m);
    rec.set("raw", parse(R"({"z": 1.0, "a": 12345678901234567890123, "e": 1E5})"));
    rec.set("empty", value::object());
    EXPECT_EQ(encode(rec),
              R"({"zeta":1,"alpha":"x","map":{"B":[2,[]],"a":null,"b":true},"raw":{"z":1.0,"a":12345678901234567890123,"e":1E5},"empty":{}})");
    EXPECT_EQ(encodeFile(parse(R"({"a":[1,{"b":[]}],"c":{}})")),
              "{\n  \"a\": [\n    1,\n    {\n      \"b\": []\n    }\n  ],\n  \"c\": {}\n}\n");
}

TEST(JSONParse, KeepsNumbersOrderAndDuplicates) {
    value v = parse(R"( {"n": -0.50, "i": 9223372036854775807, "u": 18446744073709551615, "k": 1, "k": 2} )");
    EXPECT_EQ(v.find("n")->text(), "-0.50");
    EXPECT_EQ(v.find("i")->asInt64(), INT64_MAX);
    EXPECT_FALSE(v.find("u")->asInt64().has_value());
    EXPECT_EQ(v.find("u")->asUint64(), UINT64_MAX);
    EXPECT_EQ(v.find("k")->text(), "2");
    EXPECT_EQ(v.members().size(), 5u);
}

TEST(JSONParse, Errors) {
    const char* bad[] = {"", "{", "[1,]", "{\"a\" 1}", "nul", "1 2", "\"\xff\"", "{\"a\":1}x", "01"};
    for (const char* text : bad) EXPECT_THROW(parse(text), ostrel::error) << text;
    try {
        parse("{\"a\": tru}");
        FAIL();
    } catch (const ostrel::error& e) {
        EXPECT_NE(e.message().find("invalid JSON at offset"), std::string::npos) << e.message();
    }
}

TEST(JSONParse, DeepNestingIsRefusedNotCrashing) {
    std::string deep(200000, '[');
    EXPECT_THROW(parse(deep), ostrel::error);
    std::string ok = std::string(maxDepth, '[') + std::string(maxDepth, ']');
    EXPECT_NO_THROW(parse(ok));
}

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

TEST(ObjectReader, ExactMatchWinsAndTypeErrors) {
    value v = parse(R"({"Name": "folded", "name": "exact"})");
    std::string name;
    objectReader r(v, "T", true);
    r.read("name", name);
    EXPECT_EQ(name, "exact");
    EXPECT_NO_THROW(r.finish());

    value w = parse(R"({"name": 5})");
    objectReader r2(w, "main.T", false);
    try {
        r2.read("name", name);
        FAIL();
    } catch (const ostrel::error& e) {
        EXPECT_EQ(e.message(), "json: cannot unmarshal number into Go struct field main.T.name of type string");
    }
    EXPECT_THROW(objectReader(parse("[]"), "T", false), ostrel::error);
}

}  // namespace
}  // namespace ostrel::json
