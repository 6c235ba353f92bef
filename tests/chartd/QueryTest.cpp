// Reading the query string of /chart: decoding and each parameter's rules.
#include "chartd/request/Query.hpp"
#include "tests/chartd/Charts.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tilemint::chartd;
using chartd_test::RequestOf;

// The refusal of query: the request's as a whole, else its first refused parameter's (400).
std::optional<Refusal> RefusalOf(std::string_view query) {
    // A query refused as a whole is looked at first, since its parameters have then not been
    // judged. A single parameter's verdict carries no status of its own, so 400 is filled in here.
    const ChartParameters parameters = ReadChartParameters(query);
    if (parameters.Unread) return parameters.Unread;
    if (const ParameterVerdict* refused = parameters.FirstRefusal()) return Refusal{400, refused->Detail};
    return std::nullopt;
}

TEST(ChartdFormDecode, DecodesPlusAndEscapesAndRefusesBrokenEscapes) {
    // The length is given for "a\0b" because the string would otherwise end at the NUL.
    const std::pair<const char*, std::string> decoded[] = {{"Sample+Data%0D%0A", "Sample Data\r\n"},
                                                           {"%e6%97%A5", "\xE6\x97\xA5"},
                                                           {"a%00b", std::string("a\0b", 3)},
                                                           {"%2B%25", "+%"}};
    for (const auto& [encoded, text] : decoded)
        EXPECT_EQ(RequestOf(std::string("cht=qr&chs=9x9&chl=") + encoded).Data, text) << encoded;
    // Covers an escape with no digits, one with a single digit, a wrong first digit, a wrong
    // second digit, and a lone % at the end.
    for (const char* broken : {"%", "%4", "abc%G0", "%0g", "x%"}) {
        const std::optional<Refusal> refusal = RefusalOf(std::string("cht=qr&chs=9x9&chl=") + broken);
        ASSERT_TRUE(refusal) << broken;
        EXPECT_NE(refusal->Message.find("chl"), std::string::npos) << refusal->Message;
        // Here the broken escape stands in a parameter's name, not its value, and must be refused
        // just the same.
        EXPECT_EQ(RefusalOf(std::string("cht=qr&chs=9x9&chl=a&") + broken + "=1")->Status, 400) << broken;
    }
}

TEST(ChartdParseQuery, ReadsTheProgramsRequestAndTheDefaults) {
    // chld=H gives a level without a margin, so the margin falls back to 4.
    const ChartRequest request = RequestOf("chs=300x200&cht=qr&chld=H&chl=Sample+Data%0D%0A");
    EXPECT_EQ(request.Width, 300);
    EXPECT_EQ(request.Height, 200);
    EXPECT_EQ(request.Level, EcLevel::H);
    EXPECT_EQ(request.Margin, 4);
    EXPECT_EQ(request.Charset, Charset::Utf8);
    EXPECT_EQ(request.Data, "Sample Data\r\n");

    // The order of the parameters does not matter, and 1 and 1000 are the ends of the allowed
    // range of sizes.
    const ChartRequest minimal = RequestOf("chl=x&cht=qr&chs=1x1000");
    EXPECT_EQ(minimal.Level, EcLevel::L);
    EXPECT_EQ(minimal.Width, 1);
    EXPECT_EQ(minimal.Height, 1000);
}

TEST(ChartdParseQuery, ReadsMarginCharsetAndIgnoresOtherParameters) {
    // Leading zeros are read as decimal, so 045 is 45; %7C is the bar between level and margin;
    // the empty parameter in "&&" and the unknown chf are passed over.
    const ChartRequest request =
        RequestOf("cht=qr&chs=0300x045&chld=Q%7C0&choe=shift_jis&chof=png&&chl=%2B&chf=bg,s,FFFFFF");
    EXPECT_EQ(request.Width, 300);
    EXPECT_EQ(request.Height, 45);
    EXPECT_EQ(request.Level, EcLevel::Q);
    EXPECT_EQ(request.Margin, 0);
    EXPECT_EQ(request.Charset, Charset::ShiftJis);
    EXPECT_EQ(request.Data, "+");
    // 100 is the largest margin; 101 is refused in the test below.
    EXPECT_EQ(RequestOf("cht=qr&chs=9x9&chl=a&chld=M|100&choe=ISO-8859-1").Margin, 100);
    EXPECT_EQ(RequestOf("cht=qr&chs=9x9&chl=a&choe=ISO-8859-1").Charset, Charset::Latin1);
}

TEST(ChartdParseQuery, RefusesWrongParametersNamingThem) {
    struct Case {
        const char* query;
        const char* named;
    };
    // Names and values are case sensitive: QR, 300X300 and a lower-case level are all refused.
    // 00000300 is refused for its number of digits although its value is in range, while 0300 is
    // accepted above. A repeated parameter is refused even when both values agree, as with cht.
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
        const std::optional<Refusal> refusal = RefusalOf(c.query);
        ASSERT_TRUE(refusal) << c.query << " was accepted";
        EXPECT_EQ(refusal->Status, 400) << c.query;
        // The message has to name the parameter at fault, not just report that something was
        // wrong.
        EXPECT_NE(refusal->Message.find(c.named), std::string::npos) << c.query << ": " << refusal->Message;
    }
}

TEST(ChartdParseQuery, RefusesAnOverlongQueryBeforeReadingIt) {
    // The 23 characters before the a's push the query over MaxQueryBytes.
    const std::string query = "cht=qr&chs=300x300&chl=" + std::string(MaxQueryBytes, 'a');
    const std::optional<Refusal> refusal = RefusalOf(query);
    ASSERT_TRUE(refusal);
    // RefusalOf gives 400 for a single parameter, so 414 shows that the query was refused as a
    // whole.
    EXPECT_EQ(refusal->Status, 414);
}

}  // namespace
