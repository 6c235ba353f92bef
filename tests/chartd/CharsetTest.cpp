// choe's conversions give the same bytes, and refuse the same texts with the same words, on Linux (iconv)
// and on Windows (its code page 932, where it differs from glibc's SHIFT_JIS): the characters the two map
// apart, and those only code page 932 has.
#include "chartd/symbol/Charset.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace {

using tilemint::chartd::Charset;
using tilemint::chartd::ConvertCharset;

constexpr std::string_view BadCharacter = "Invalid or incomplete multibyte or wide character";

struct Conversion {
    std::string_view utf8;
    Charset charset;
    std::optional<std::string_view> bytes;  // none: refused, at byte `at`, for `why`
    std::size_t at = 0;
    std::string_view why = BadCharacter;
};

TEST(ChartdCharset, EachSystemConvertsAsGlibcDoes) {
    const Conversion table[] = {
        {"caf\u00e9", Charset::Latin1, "caf\xe9"},
        {"ab\u20ac", Charset::Latin1, std::nullopt, 2},
        {"a\u65e5\u672c", Charset::ShiftJis, "a\x93\xfa\x96\x7b"},
        {"\uff71", Charset::ShiftJis, "\xb1"},  // half-width katakana
        // glibc's own mappings, where code page 932 has other characters at those bytes.
        {"\u00a5\u203e", Charset::ShiftJis, "\x5c\x7e"},
        {"\u301c\u2212\u2016", Charset::ShiftJis, "\x81\x60\x81\x7c\x81\x61"},
        {"\u00a2\u00a3\u00ac", Charset::ShiftJis, "\x81\x91\x81\x92\x81\xca"},
        {"\uffe0\uffe1\uffe2\u2015", Charset::ShiftJis, "\x81\x91\x81\x92\x81\xca\x81\x5c"},
        // Code page 932's alone: refused as glibc refuses them.
        {"x\uff5e", Charset::ShiftJis, std::nullopt, 1},
        {"\uff0d", Charset::ShiftJis, std::nullopt},
        {"\u2225", Charset::ShiftJis, std::nullopt},
        {"\u2014", Charset::ShiftJis, std::nullopt},
        {"\u2460", Charset::ShiftJis, std::nullopt},  // NEC's row 13
        {"\u2160", Charset::ShiftJis, std::nullopt},
        {"\u9ad9", Charset::ShiftJis, std::nullopt},  // IBM's extensions
        {"\u3231", Charset::ShiftJis, std::nullopt},
        {"\ue000", Charset::ShiftJis, std::nullopt},  // the user-defined rows
        {"\U0001F600", Charset::ShiftJis, std::nullopt},
        // Not UTF-8: a bad byte, an overlong form, a surrogate, and a character cut short by the end.
        {"ab\xff", Charset::Latin1, std::nullopt, 2},
        {"\xc0\xaf", Charset::Latin1, std::nullopt},
        {"\xed\xa0\x80", Charset::ShiftJis, std::nullopt},
        {"ab\xe6\x97", Charset::ShiftJis, std::nullopt, 2, "Invalid argument"},
    };
    for (const Conversion& conversion : table) {
        const auto converted = ConvertCharset(conversion.utf8, conversion.charset);
        if (conversion.bytes) {
            ASSERT_TRUE(converted.Value) << conversion.utf8 << ": " << converted.Refused.Message;
            EXPECT_EQ(*converted.Value, *conversion.bytes) << conversion.utf8;
            continue;
        }
        EXPECT_FALSE(converted.Value) << conversion.utf8;
        const std::string target = conversion.charset == Charset::Latin1 ? "ISO-8859-1" : "Shift_JIS";
        EXPECT_EQ(converted.Refused.Message, "the text cannot be converted to " + target + " (choe) at byte " +
                                                 std::to_string(conversion.at) + ": " + std::string(conversion.why))
            << conversion.utf8;
        EXPECT_EQ(converted.Refused.Parameter, "chl");
    }
}

}  // namespace
