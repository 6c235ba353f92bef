// Reading the query string of /chart: decoding and each parameter's rules.
#include "chartd/request/Query.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tilemint::chartd;

// FormDecode works on bytes: an escape may yield a control character, a NUL or one byte of a UTF-8
// sequence, and hex digits count in either case. "%2B%25" gives "+%", so a plus sign that came
// from an escape is not turned into a space afterwards.
TEST(ChartdFormDecode, DecodesPlusAndEscapesAndRejectsBrokenEscapes) {
    EXPECT_EQ(FormDecode("Sample+Data%0D%0A"), "Sample Data\r\n");
    EXPECT_EQ(FormDecode("%e6%97%A5"), "\xE6\x97\xA5");
    // The explicit length of 3 is needed: built from the bare literal, the expected string would
    // end at the NUL and hold only "a".
    EXPECT_EQ(FormDecode("a%00b"), std::string("a\0b", 3));
    EXPECT_EQ(FormDecode("%2B%25"), "+%");
    EXPECT_EQ(FormDecode(""), "");
    // "%" and "x%" end before the first digit and "%4" before the second; "abc%G0" has a bad first
    // digit and "%0g" a bad second one.
    for (const char* broken : {"%", "%4", "abc%G0", "%0g", "x%"})
        EXPECT_THROW(FormDecode(broken), RequestError) << broken;
}

TEST(ChartdParseQuery, ReadsTheProgramsRequestAndTheDefaults) {
    // There is no choe here and chld carries a level without "|", so the margin of 4 and UTF-8 are
    // the defaults.
    const ChartRequest request = ParseChartQuery("chs=300x200&cht=qr&chld=H&chl=Sample+Data%0D%0A");
    EXPECT_EQ(request.Width, 300);
    EXPECT_EQ(request.Height, 200);
    EXPECT_EQ(request.Level, EcLevel::H);
    EXPECT_EQ(request.Margin, 4);
    EXPECT_EQ(request.Charset, Charset::Utf8);
    EXPECT_EQ(request.Data, "Sample Data\r\n");

    const ChartRequest minimal = ParseChartQuery("chl=x&cht=qr&chs=1x1000");
    EXPECT_EQ(minimal.Level, EcLevel::L);
    EXPECT_EQ(minimal.Width, 1);
    EXPECT_EQ(minimal.Height, 1000);
}

TEST(ChartdParseQuery, ReadsMarginCharsetAndIgnoresOtherParameters) {
    // Names and values meet several rules at once: "%7C" is decoded before chld is split at "|",
    // sizes may have a few leading zeros, the empty piece in "&&" is skipped, and chof and chf are
    // passed over.
    const ChartRequest request =
        ParseChartQuery("cht=qr&chs=0300x045&chld=Q%7C0&choe=shift_jis&chof=png&&chl=%2B&chf=bg,s,FFFFFF");
    EXPECT_EQ(request.Width, 300);
    EXPECT_EQ(request.Height, 45);
    EXPECT_EQ(request.Level, EcLevel::Q);
    EXPECT_EQ(request.Margin, 0);
    EXPECT_EQ(request.Charset, Charset::ShiftJis);
    EXPECT_EQ(request.Data, "+");
    // 100 is the largest margin accepted; the table of refusals below has 101.
    EXPECT_EQ(ParseChartQuery("cht=qr&chs=9x9&chl=a&chld=M|100&choe=ISO-8859-1").Margin, 100);
    EXPECT_EQ(ParseChartQuery("cht=qr&chs=9x9&chl=a&choe=ISO-8859-1").Charset, Charset::Latin1);
}

TEST(ChartdParseQuery, RefusesWrongParametersNamingThem) {
    struct Case {
        const char* query;
        const char* named;
    };
    // Each query departs from a valid one in a single respect, so the refusal can be tied to one
    // parameter. The last case is a broken escape, for which the message has to show a percent
    // sign instead of a name.
    const Case cases[] = {
        {"chs=300x300&chl=a", "cht"},
        {"cht=QR&chs=300x300&chl=a", "cht"},
        {"cht=qr&chl=a", "chs"},
        {"cht=qr&chs=300&chl=a", "chs"},
        {"cht=qr&chs=0x300&chl=a", "chs"},
        {"cht=qr&chs=1001x300&chl=a", "chs"},
        {"cht=qr&chs=300x-1&chl=a", "chs"},
        {"cht=qr&chs=300X300&chl=a", "chs"},
        {"cht=qr&chs=300x300x3&chl=a", "chs"},
        {"cht=qr&chs=00000300x300&chl=a", "chs"},
        {"cht=qr&chs=+300x300&chl=a", "chs"},
        {"cht=qr&chs=300x300", "chl"},
        {"cht=qr&chs=300x300&chl=", "chl"},
        {"cht=qr&chs=300x300&chl=a&chld=X", "chld"},
        {"cht=qr&chs=300x300&chl=a&chld=l", "chld"},
        {"cht=qr&chs=300x300&chl=a&chld=", "chld"},
        {"cht=qr&chs=300x300&chl=a&chld=L|", "chld"},
        {"cht=qr&chs=300x300&chl=a&chld=L|101", "chld"},
        {"cht=qr&chs=300x300&chl=a&chld=LM", "chld"},
        {"cht=qr&chs=300x300&chl=a&choe=UTF-16", "choe"},
        {"cht=qr&chs=300x300&chl=a&chl=b", "chl"},
        {"cht=qr&cht=qr&chs=300x300&chl=a", "cht"},
        {"cht=qr&chs=300x300&chl=%E6%9", "%"},
    };
    for (const Case& c : cases) {
        try {
            ParseChartQuery(c.query);
            ADD_FAILURE() << c.query << " was accepted";
        } catch (const RequestError& error) {
            EXPECT_EQ(error.Status(), 400) << c.query;
            EXPECT_NE(std::string(error.what()).find(c.named), std::string::npos) << c.query << ": " << error.what();
        }
    }
}

TEST(ChartdParseQuery, RefusesAnOverlongQueryBeforeReadingIt) {
    // The part before the filler is 23 bytes long, so the query exceeds the limit whatever
    // MaxQueryBytes is. Status 414 tells this refusal from the 400 given for a bad parameter.
    const std::string query = "cht=qr&chs=300x300&chl=" + std::string(MaxQueryBytes, 'a');
    try {
        ParseChartQuery(query);
        ADD_FAILURE() << "accepted";
    } catch (const RequestError& error) {
        EXPECT_EQ(error.Status(), 414);
    }
}

}  // namespace
