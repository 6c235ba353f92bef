/*
 * Checks how text typed into a size field becomes a number, and how UTF-16 becomes UTF-8. Trim and
 * StrToInt are tested in sequence over one table, because StrToInt rejects surrounding blanks and
 * relies on its caller to trim them. ToNarrow is tested by itself and also builds the expected
 * error messages, so a fault in it can show up in the conversion test too.
 */
#include "platform/Errors.hpp"
#include "platform/Text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace tilemint;

namespace {

struct SizeFieldCase {
    std::u16string field;
    // Both what Trim must return and the text then handed to StrToInt.
    std::u16string trimmed;
    std::optional<std::int32_t> value;  // nullopt: the conversion throws
};

// Trimming removes characters up to code 32 at the ends only, so "3 0" keeps its inner blank and
// fails to convert. The values on both sides of each 32-bit limit pin the overflow check. The
// lowest is written as -2147483647 - 1 because 2147483648 does not fit an int literal.
const SizeFieldCase SizeFieldCases[] = {
    {u"", u"", std::nullopt},
    {u"  7", u"7", 7},
    {u"7  ", u"7", 7},
    {u"3 0", u"3 0", std::nullopt},
    {u"045", u"045", 45},
    {u"abc", u"abc", std::nullopt},
    {u"2147483647", u"2147483647", 2147483647},
    {u"2147483648", u"2147483648", std::nullopt},
    {u"-2147483648", u"-2147483648", -2147483647 - 1},
    {u"-2147483649", u"-2147483649", std::nullopt},
    {u"-5", u"-5", -5},
    {u"+5", u"+5", 5},
    {u"-", u"-", std::nullopt},
    {u"\t\r\n 12\x1F", u"12", 12},
    {u"\u00A012", u"\u00A012", std::nullopt},  // a no-break space is above 32: neither trimmed nor a digit
    {u"\uFF11", u"\uFF11", std::nullopt},      // a full-width digit is not a decimal digit here
};

}  // namespace

TEST(TextTest, TrimThenConvertAsTheSizeFieldsAre) {
    for (const auto& c : SizeFieldCases) {
        SCOPED_TRACE(ToNarrow(c.field));
        const std::u16string trimmed = Trim(c.field);
        EXPECT_EQ(trimmed, c.trimmed);
        if (c.value) {
            EXPECT_EQ(StrToInt(trimmed), *c.value);
        } else {
            // Caught by hand to compare the message as well as the type. ADD_FAILURE does not
            // leave the test, so the remaining cases still run.
            try {
                StrToInt(trimmed);
                ADD_FAILURE() << "no error";
            } catch (const ConvertError& e) {
                EXPECT_EQ(std::string(e.what()), "''" + ToNarrow(trimmed) + "'' is not a valid integer value");
            }
        }
    }
}

TEST(TextTest, ConversionMessageQuotesTheTextWithTwoApostrophes) {
    EXPECT_THROW(StrToInt(u"  7"), ConvertError);  // blanks are the caller's to trim
    try {
        StrToInt(u"x\u00E9");
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "''x\xC3\xA9'' is not a valid integer value");
    }
}

// A valid surrogate pair becomes one four-byte sequence, while each unpaired half becomes U+FFFD,
// the bytes EF BF BD. One literal is split before its "b", which would otherwise be read as
// another hex digit of the escape. The last case gives its lengths explicitly, since a plain
// literal would end at the null character.
TEST(TextTest, ToNarrowIsUtf8WithReplacementForUnpairedSurrogates) {
    const struct {
        std::u16string in;
        std::string out;
    } cases[] = {
        {u"", ""},
        {u"Sample Data\r\n", "Sample Data\r\n"},
        {u"\u00E9", "\xC3\xA9"},
        {u"\u20AC", "\xE2\x82\xAC"},
        {u"\U0001F600", "\xF0\x9F\x98\x80"},
        {u"a\xD800"
         u"b",
         "a\xEF\xBF\xBD"
         "b"},                                          // lone high surrogate
        {u"a\xDC00", "a\xEF\xBF\xBD"},                  // lone low surrogate
        {u"\xDC00\xD800", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // pair in the wrong order
        {std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(ToNarrow(c.in), c.out);
}
