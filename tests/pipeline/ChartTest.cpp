/*
 * Checks how a chart address is put together from size, level and text, and how the results of
 * several connection attempts become one verdict. Nothing here opens a connection: addresses are
 * compared as strings, and the probe gets its results from a table through a callback. The
 * escaping rule is tested by itself first, since the address tests then rely on it for their chl
 * value.
 */
#include "chart/Chart.hpp"
#include "chart/ServiceProbe.hpp"
#include "platform/Errors.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace tilemint;

TEST(EncodeQueryTextTest, EveryByteValueFollowsTheRule) {
    const std::string safe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!$'()*-.@_";
    // The loop starts at 1 because a NUL ends the text instead of being encoded, which
    // KnownAnswers covers. b stays an int for the formatting: as a char, a byte such as 0xE9 could
    // be negative and print as more than two digits.
    for (int b = 1; b < 256; ++b) {
        const char c = static_cast<char>(b);
        std::string want;
        if (safe.find(c) != std::string::npos) {
            want = std::string(1, c);
        } else if (b == ' ') {
            want = "+";
        } else {
            // Room for the percent sign, two upper-case digits and the terminator: byte 10 gives
            // "%0A".
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", b);
            want = hex;
        }
        EXPECT_EQ(EncodeQueryText(std::string(1, c)), want) << "byte " << b;
    }
}

TEST(EncodeQueryTextTest, KnownAnswers) {
    // The strings with a NUL are built with an explicit length, as a plain literal would already
    // stop at the NUL and test nothing.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"Sample Data\r\n", "Sample+Data%0D%0A"},
        {"x&y=z 50%", "x%26y%3Dz+50%25"},
        {std::string("ab\0cd", 5), "ab"},
        {std::string("\0x", 2), ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(EncodeQueryText(in), out);
}

TEST(ChartRequestUrlTest, KnownAddresses) {
    const std::string base = "http://127.0.0.1:24278";
    // Levels 0 to 3 become L, M, Q and H. Sizes such as 0x0 and 65535x1 go into the address
    // unchanged, so the builder does not judge them.
    const struct {
        std::uint16_t w, h;
        LevelIndex level;
        std::u16string data;
        std::string path;
    } cases[] = {
        {300, 300, 0, u"Sample Data\r\n", "/chart?chs=300x300&cht=qr&chld=L&chl=Sample+Data%0D%0A"},
        {300, 300, 0, u"", "/chart?chs=300x300&cht=qr&chld=L&chl="},
        {300, 200, 3, u"a b", "/chart?chs=300x200&cht=qr&chld=H&chl=a+b"},
        {45, 7, 1, u"x", "/chart?chs=45x7&cht=qr&chld=M&chl=x"},
        {0, 0, 2, u"x", "/chart?chs=0x0&cht=qr&chld=Q&chl=x"},
        {65535, 1, 0, u"x", "/chart?chs=65535x1&cht=qr&chld=L&chl=x"},
        {300, 300, 0, u"\u00E9", "/chart?chs=300x300&cht=qr&chld=L&chl=%C3%A9"},
        {300, 300, 0, u"\U0001F600", "/chart?chs=300x300&cht=qr&chld=L&chl=%F0%9F%98%80"},
    };
    for (const auto& c : cases) EXPECT_EQ(ChartRequestUrl(c.w, c.h, c.level, c.data, base), base + c.path);
    // Level 4 is the first index past H and must throw.
    EXPECT_THROW(ChartRequestUrl(1, 1, 4, u"x", base), Error);
}

TEST(ChartRequestUrlTest, DefaultsToTheCompiledInService) {
    EXPECT_EQ(ChartRequestUrl(1, 2, 0, u"x"), std::string(ChartServiceAddress) + "/chart?chs=1x2&cht=qr&chld=L&chl=x");
    // The path is appended with its own leading slash, so a slash at the end of the address would
    // be doubled.
    EXPECT_EQ(ChartServiceAddress.back() == '/', false);
}

TEST(ChartRequestUrlTest, TheLongestDataStaysWithinThreeBytesPerByte) {
    // Each character costs 3 bytes times 3 characters, or 9, so the data adds 18000 characters to
    // the address.
    const std::u16string data(2000, u'\u20AC');  // three UTF-8 bytes each, each byte encoded as %XX
    const std::string url = ChartRequestUrl(999, 999, 3, data, "http://h");
    EXPECT_EQ(url.size(), std::string("http://h/chart?chs=999x999&cht=qr&chld=H&chl=").size() + 2000 * 9);
}

// The same results give the same verdict on every system: one refusal among failed attempts is a refusal,
// the first answer ends the probe.
TEST(ProbeHostTest, KnownVerdicts) {
    using enum Probe;
    // Answered wins over everything, Refused wins over Other in either order, and no attempts at
    // all count as Other.
    const struct {
        std::vector<Probe> results;
        Probe verdict;
        std::size_t tried;
    } cases[] = {
        {{}, Other, 0},
        {{Refused}, Refused, 1},
        {{Answered}, Answered, 1},
        {{Other}, Other, 1},
        {{Refused, Refused}, Refused, 2},
        {{Refused, Other}, Refused, 2},  // localhost where ::1 is missing
        {{Other, Refused}, Refused, 2},
        {{Other, Other}, Other, 2},
        {{Refused, Answered}, Answered, 2},
        {{Other, Answered}, Answered, 2},
        {{Answered, Refused}, Answered, 1},
        {{Answered, Other}, Answered, 1},
    };
    for (const auto& c : cases) {
        std::size_t tried = 0;
        // ProbeHost asks for results by index, and the counter shows where it stopped: {Answered,
        // Refused} must be tried once only. An index past the end would throw from at().
        const Probe verdict = ProbeHost(c.results.size(), [&](std::size_t i) {
            ++tried;
            return c.results.at(i);
        });
        EXPECT_EQ(verdict, c.verdict) << "case " << &c - cases;
        EXPECT_EQ(tried, c.tried) << "case " << &c - cases;
    }
}
