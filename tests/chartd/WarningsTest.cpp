// Validate's warnings about codes that scan on the developer's phone but fail in the field, and the
// read-back of the picture by zxing-cpp: each warning at and across its threshold, Wi-Fi texts with
// each special character, escaped and not, never echoed; json gives the same warnings.
#include "chartd/request/Query.hpp"
#include "chartd/service/ReadBack.hpp"
#include "chartd/symbol/Encode.hpp"
#include "chartd/symbol/Layout.hpp"

#include "Ask.hpp"
#include "Support.hpp"
#include "tests/chartd/Charts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace tilemint::chartd;

HttpAnswer Get(const std::string& target) {
    return chartd_test::Ask({.Method = "GET", .Target = target});
}

// The report's lines after the per-parameter ones.
std::vector<std::string> Checks(const std::string& report) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < report.size();) {
        const auto end = report.find('\n', at);
        const std::string line = report.substr(at, end - at);
        if (line.starts_with("warning: ") || line.starts_with("reads back")) lines.push_back(line);
        at = end == std::string::npos ? report.size() : end + 1;
    }
    return lines;
}

// The strings of json's "warnings" list, unescaped (the warnings hold no escapes but \" and \\).
std::vector<std::string> JsonWarnings(const std::string& json) {
    std::vector<std::string> warnings;
    const auto list = json.find("\"warnings\":[");
    if (list == std::string::npos) return {"no warnings list"};
    for (std::size_t i = list + 12; i < json.size() && json[i] != ']';) {
        if (json[i] == ',') ++i;
        std::string text;
        for (++i; i < json.size() && json[i] != '"'; ++i) text += json[i] == '\\' ? json[++i] : json[i];
        warnings.push_back(text);
        ++i;
    }
    return warnings;
}

struct Case {
    std::string query;                  // after cht=qr
    std::vector<std::string> warnings;  // a phrase of each warning line, in order
    bool readsBack = true;
};

void ExpectChecks(const Case& c) {
    SCOPED_TRACE(c.query);
    const HttpAnswer report = Get("/chart?cht=qr&chof=validate&" + c.query);
    EXPECT_EQ(report.Status, 200);
    const std::vector<std::string> lines = Checks(report.Body);
    ASSERT_EQ(lines.size(), c.warnings.size() + 1) << report.Body;
    std::vector<std::string> sentences;
    for (std::size_t i = 0; i < c.warnings.size(); ++i) {
        EXPECT_NE(lines[i].find(c.warnings[i]), std::string::npos) << lines[i];
        sentences.push_back(lines[i].substr(9));
    }
    if (c.readsBack) {
        EXPECT_EQ(lines.back(), "reads back: yes");
    } else {
        EXPECT_TRUE(lines.back().starts_with("warning: the picture does not read back")) << lines.back();
        sentences.push_back(lines.back().substr(9));
    }
    const HttpAnswer json = Get("/chart?cht=qr&chof=json&" + c.query);
    ASSERT_EQ(json.Status, 200) << json.Body;
    EXPECT_EQ(JsonWarnings(json.Body), sentences);
    EXPECT_NE(json.Body.find(c.readsBack ? "\"readsBack\":true}" : "\"readsBack\":false}"), std::string::npos);
    // A warning never refuses a picture.
    const HttpAnswer picture = Get("/chart?cht=qr&" + c.query);
    EXPECT_EQ(picture.Status, 200);
    EXPECT_EQ(picture.ContentType, "image/png");
}

TEST(ChartdWarnings, EachAtAndAcrossItsThreshold) {
    const Case cases[] = {
        {"chs=300x300&chl=Sample", {}},
        // WCAG contrast: #767676 on white is 4.54:1, #777777 4.47:1.
        {"chs=300x300&chl=Sample&chco=767676", {}},
        {"chs=300x300&chl=Sample&chco=777777", {"contrast ratio of chco and chf is 4.47:1, below 4.50:1"}},
        // Inverted: equal colours are not, one step lighter is; light on dark is warned of and reads back,
        // as a phone's camera reads it.
        {"chs=300x300&chl=Sample&chco=111111&chf=bg,s,111111", {"is 1.00:1"}, false},
        {"chs=300x300&chl=Sample&chco=121212&chf=bg,s,111111", {"lighter than the background", "is 1.00:1"}, false},
        {"chs=300x300&chl=Sample&chco=FFFFFF&chf=bg,s,000000", {"relative luminance 1.00 against 0.00"}, true},
        // Translucent dark modules over white: half black is #7F7F7F, 4.00:1.
        {"chs=300x300&chl=Sample&chco=00000080", {"is 4.00:1"}},
        // 21 modules: two pixels a module at 42 and up, one below.
        {"chs=42x42&chld=L%7C0&chl=a", {"quiet zone is 0.00 modules (0 pixels)"}},
        {"chs=41x41&chld=L%7C0&chl=a", {"a module is 1 pixel"}},
        // The quiet zone from the margin, and from what the size leaves over (58 = 2 · 21 + 2 · 8).
        {"chs=58x58&chld=L%7C4&chl=a", {}},
        {"chs=54x54&chld=L%7C3&chl=a", {"quiet zone is 3.00 modules (6 pixels)"}},
        {"chs=58x58&chld=L%7C0&chl=a", {}},
        {"chs=57x57&chld=L%7C0&chl=a", {"quiet zone is 3.50 modules (7 pixels)"}},  // 7 left, 8 right
        {"chs=100x58&chld=L%7C0&chl=a", {}},
    };
    for (const Case& c : cases) ExpectChecks(c);
    // Nothing is checked when a parameter is refused, or the code does not fit.
    for (const char* query : {"chs=300x300&chl=a&chco=red", "chs=20x20&chld=L%7C0&chl=a"})
        EXPECT_EQ(Checks(Get(std::string("/chart?cht=qr&chof=validate&") + query).Body), std::vector<std::string>{})
            << query;
}

TEST(ChartdWarnings, WifiSpecialsNotEscapedNameTheFieldAndNeverTheValue) {
    const struct {
        char key;
        const char* name;
    } fields[] = {{'S', "network name (S:)"}, {'P', "password (P:)"}, {'H', "hidden flag (H:)"}};
    for (const auto& field : fields)
        for (const char special : {';', ',', ':', '\\'})
            for (const bool escaped : {false, true}) {
                // "Zq?Xv", 6 bytes escaped, in one field; the others plain.
                const std::string value = std::string("Zq") + (escaped ? "\\" : "") + special + "Xv";
                std::string text = "WIFI:T:WPA;";
                for (const auto& other : fields)
                    text += std::string(1, other.key) + ":" + (other.key == field.key ? value : "plain") + ";";
                text += ";";
                SCOPED_TRACE(text);
                const HttpAnswer report =
                    Get("/chart?cht=qr&chs=300x300&chof=validate&chl=" + chartd_test::FormEncode(text));
                EXPECT_EQ(report.Body.find("Zq"), std::string::npos) << report.Body;
                EXPECT_EQ(report.Body.find("Xv"), std::string::npos) << report.Body;
                const std::vector<std::string> lines = Checks(report.Body);
                if (escaped) {
                    EXPECT_EQ(lines, std::vector<std::string>{"reads back: yes"});
                } else {
                    ASSERT_EQ(lines.size(), 2u) << report.Body;
                    EXPECT_NE(lines[0].find(std::string("Wi-Fi ") + field.name), std::string::npos) << lines[0];
                    EXPECT_NE(lines[0].find("escaped, it is 6 bytes"), std::string::npos) << lines[0];
                }
            }
    // Not a Wi-Fi text, or escapes only: no warning.
    for (const std::string text : {"S:a;b,c", "WIFI:S:a\\;b\\,c\\:d\\\\;P:e;;", "wifi:s:plain;p:x;;"}) {
        SCOPED_TRACE(text);
        const HttpAnswer report = Get("/chart?cht=qr&chs=300x300&chof=validate&chl=" + chartd_test::FormEncode(text));
        EXPECT_EQ(Checks(report.Body), std::vector<std::string>{"reads back: yes"});
    }
}

TEST(ChartdReadBack, ReadsTheBytesEncodedInEveryCharsetAndSaysWhatItReadOtherwise) {
    const struct {
        const char* query;
        std::string encoded;  // the bytes in the code
    } cases[] = {
        {"chs=300x300&chl=Sample+Data%0D%0A", "Sample Data\r\n"},
        {"chs=300x300&chl=%E6%97%A5%E6%9C%AC&choe=Shift_JIS", "\x93\xfa\x96\x7b"},
        {"chs=300x300&chl=caf%C3%A9&choe=ISO-8859-1", "caf\xe9"},
        {"chs=999x999&chld=H&chl=0123456789", "0123456789"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        Chart chart = chartd_test::ChartOf(std::string("cht=qr&") + c.query);
        EXPECT_EQ(chart.Bytes, c.encoded);
        EXPECT_EQ(ReadBackPicture(chart.Symbol, chart.Layout, chart.Dark, chart.Light), c.encoded);
        EXPECT_EQ(ReadBackWarning(chart), std::nullopt);
        // Told it holds other bytes, it says how many it read and where they differ, not what they are.
        chart.Bytes = c.encoded.substr(0, 2) + "?";
        const auto other = ReadBackWarning(chart);
        ASSERT_TRUE(other);
        EXPECT_EQ(*other, "the picture reads back as " + std::to_string(c.encoded.size()) +
                              " bytes, not the 3 encoded, differing from byte 2 on");
    }
    // Two colours too close for any decoder: no code is found.
    const Chart faint = chartd_test::ChartOf("cht=qr&chs=300x300&chl=Sample&chco=808080&chf=bg,s,818181");
    EXPECT_EQ(ReadBackPicture(faint.Symbol, faint.Layout, faint.Dark, faint.Light), std::nullopt);
}

}  // namespace
