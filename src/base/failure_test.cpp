#include "base/failure.h"

#include <gtest/gtest.h>

#include "base/unicode.h"

namespace ostrel {
namespace {

// Expected values from Go's strconv.Quote.
TEST(Quote, AsGoQuotes) {
    struct {
        std::string in, want;
    } cases[] = {
        {"plain", R"("plain")"},
        {" x\"\\", R"(" x\"\\")"},
        {std::string("a\0b\x7f", 4), R"("a\x00b\x7f")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {"\xff\xe2\x82", R"("\xff\xe2\x82")"},
        {"é€😀\ufffd", "\"é€😀\ufffd\""},
        {"\u00a0", R"("\u00a0")"},
        {"\u200b", R"("\u200b")"},
        {"\ufeff", R"("\ufeff")"},
        {"\u2028", R"("\u2028")"},
        {"\u0085", R"("\u0085")"},
        {"\u0378", R"("\u0378")"},
        {"\ue000", R"("\ue000")"},
        {"\U000e0001", R"("\U000e0001")"},
        {"\U0010ffff", R"("\U0010ffff")"},
    };
    for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

// Go's unicode.ToUpper maps one code point to one; ß has no such upper case.
TEST(Unicode, SimpleCaseMappingsAsGo) {
    EXPECT_EQ(toUpper(U'ß'), U'ß');
    EXPECT_EQ(toUpper(U'ǆ'), U'Ǆ');
    EXPECT_EQ(toUpper(U'é'), U'É');
    EXPECT_EQ(toLower(U'ẞ'), U'ß');
}

}  // namespace
}  // namespace ostrel
