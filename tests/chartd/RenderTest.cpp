// The picture itself, checked by its pixels: size, bit depth, whole module size, margin, centring; read
// back by zbar and by the program's own decoder; colours other than black on white as asked.
#include "chartd/formats/PngWriter.hpp"
#include "chartd/symbol/Charset.hpp"
#include "chartd/symbol/SymbolContents.hpp"
#include "platform/Png.hpp"
#include "platform/ResponseBuffer.hpp"

#include "Support.hpp"
#include "tests/chartd/Charts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <qrencode.h>

namespace {

using namespace tilemint::chartd;
using chartd_test::GreyImage;

// Draws charts and checks them against outside measures: the symbol's modules against libqrencode,
// the PNG's pixels by measuring them, and the text by reading the code back. A request goes from
// MakeRequest through DrawChart or chartd_test::ChartOf to a Chart, then through WritePng to
// bytes, which are decoded again before anything is measured. ExpectGeometry works from the dark
// pixels alone and not from the chart's own Layout, so a wrong layout cannot vouch for itself.
// MakeRequest leaves the charset and the remaining fields at their defaults; a test that needs
// others sets them afterwards.
ChartRequest MakeRequest(int width, int height, int margin, std::string data, EcLevel level = EcLevel::L) {
    ChartRequest request;
    request.Width = width;
    request.Height = height;
    request.Margin = margin;
    request.Level = level;
    request.Data = std::move(data);
    return request;
}

// Compares one pixel of each of the 49 modules, the top left one, with the finder pattern. That is
// enough only because ExpectGeometry has already checked that every module has one colour
// throughout.
bool FinderAt(const GreyImage& image, int left, int top, int scale) {
    for (int row = 0; row < 7; ++row)
        for (int column = 0; column < 7; ++column) {
            // The distance to the nearest edge: 0 is the dark outer ring, 1 the light ring, 2 and
            // 3 the dark centre. Row 1, column 3 gives min(1, 3, 5, 3) = 1, so light.
            const int ring = std::min({row, column, 6 - row, 6 - column});
            const bool wantDark = ring != 1;
            if (image.IsDark(left + column * scale, top + row * scale) != wantDark) return false;
        }
    return true;
}

// Finds the code by its dark pixels alone and checks what the answer promises about its geometry.
void ExpectGeometry(const GreyImage& image, int width, int height, int margin) {
    // Asserted first because the loops below read every pixel up to this width and height.
    ASSERT_EQ(image.Width, width);
    ASSERT_EQ(image.Height, height);
    EXPECT_EQ(image.BitDepth, 1);
    EXPECT_EQ(image.ColorType, 0);
    // The limits start beyond the opposite edges, so a picture without a dark pixel leaves maxX at
    // -1.
    int minX = width, minY = height, maxX = -1, maxY = -1;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (image.IsDark(x, y)) {
                minX = std::min(minX, x), maxX = std::max(maxX, x);
                minY = std::min(minY, y), maxY = std::max(maxY, y);
            }
    ASSERT_GE(maxX, 0) << "no dark pixel";
    // Finder patterns fill three corners of a QR code, so the box around the dark pixels is the
    // whole symbol and has to be square.
    const int side = maxX - minX + 1;
    ASSERT_EQ(side, maxY - minY + 1) << "the code is not square";
    // The top row of the finder is seven dark modules followed by a light one, so this run is
    // seven modules long and gives the scale. At 300x300 with margin 4 and 21 modules the run is
    // 70, the scale 10 and the side 210.
    int run = 0;
    while (minX + run <= maxX && image.IsDark(minX + run, minY)) ++run;
    ASSERT_EQ(run % 7, 0) << "finder pattern edge of " << run << " pixels";
    const int scale = run / 7;
    ASSERT_EQ(side % scale, 0);
    const int modules = side / scale;
    // QR codes have 21, 25, 29 and so on up to 177 modules a side, each leaving 1 when divided by
    // 4.
    ASSERT_EQ(modules % 4, 1);

    for (int y = minY; y <= maxY; ++y)
        for (int x = minX; x <= maxX; ++x) {
            // Whole-number division rounds down to the first pixel of the module: with minX 45 and
            // scale 10, x = 57 gives 45 + 12 / 10 * 10 = 55.
            const int blockX = minX + (x - minX) / scale * scale, blockY = minY + (y - minY) / scale * scale;
            ASSERT_EQ(image.IsDark(x, y), image.IsDark(blockX, blockY)) << "module not uniform at " << x << "," << y;
        }
    EXPECT_TRUE(FinderAt(image, minX, minY, scale));
    EXPECT_TRUE(FinderAt(image, maxX + 1 - 7 * scale, minY, scale));
    EXPECT_TRUE(FinderAt(image, minX, maxY + 1 - 7 * scale, scale));

    // The margin is counted in modules, on both sides. For 21 modules and margin 4 that is 29, and
    // on 300 pixels scale 10 fits (290) while 11 does not (319).
    const int span = modules + 2 * margin;
    const int shortSide = std::min(width, height);
    EXPECT_LE(span * scale, shortSide);
    EXPECT_GT(span * (scale + 1), shortSide) << "a module could be larger";
    const int left = minX, right = width - 1 - maxX, top = minY, bottom = height - 1 - maxY;
    // An odd number of spare pixels cannot be split evenly, so one side may have one more than the
    // other.
    EXPECT_LE(std::abs(left - right), 1) << "not centred across";
    EXPECT_LE(std::abs(top - bottom), 1) << "not centred down";
    EXPECT_GE(std::min({left, right, top, bottom}), margin * scale) << "margin smaller than asked";
}

TEST(ChartdRender, LaysTheCodeOutByItsPixels) {
    struct Case {
        int Width, Height, Margin;
        std::string Data;
        EcLevel Level;
    };
    // The shorter side sets the scale, which the wide and the tall cases check. With margin 100
    // the 21 modules of "hi" become 221, leaving 4 pixels a module at 1000.
    const Case cases[] = {
        {300, 300, 4, "Sample Data\r\n", EcLevel::L},
        {300, 200, 4, "Sample Data\r\n", EcLevel::M},
        {200, 300, 4, "Sample Data\r\n", EcLevel::Q},
        {25, 25, 2, "hi", EcLevel::L},  // exactly one pixel a module
        {57, 40, 0, "hi", EcLevel::L},  // one pixel a module, no margin, wide
        {50, 51, 0, "hi", EcLevel::H},  // two pixels a module, odd pixel left over
        {1000, 1000, 100, "hi", EcLevel::L},
        {999, 999, 4, std::string(1000, 'x'), EcLevel::H},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.Width) + "x" + std::to_string(c.Height) + " margin " + std::to_string(c.Margin));
        const auto png = WritePng(chartd_test::ChartOf(MakeRequest(c.Width, c.Height, c.Margin, c.Data, c.Level)));
        const auto image = chartd_test::DecodePng(std::string(png.begin(), png.end()));
        ASSERT_TRUE(image);
        ExpectGeometry(*image, c.Width, c.Height, c.Margin);
    }
}

TEST(ChartdRender, KeepsTheLevelAskedAndTheSmallestVersion) {
    // "Sample Data\r\n" is 13 bytes: version 1 holds it at L (17) and M (14), not at Q (11) or H (7).
    const int expectedModules[] = {21, 21, 25, 25};
    const EcLevel levels[] = {EcLevel::L, EcLevel::M, EcLevel::Q, EcLevel::H};
    for (int i = 0; i < 4; ++i) {
        // One pixel a module and no margin: the picture side is the module count when it fits exactly.
        const int side = expectedModules[i];
        EXPECT_TRUE(DrawChart(MakeRequest(side, side, 0, "Sample Data\r\n", levels[i])).Value) << i;
        // One pixel less on each side must fail. This also catches a level quietly lowered: at Q a
        // fall back to M would give 21 modules, which would fit in 24 pixels.
        EXPECT_EQ(DrawChart(MakeRequest(side - 1, side - 1, 0, "Sample Data\r\n", levels[i])).Refused.Parameter, "chs")
            << i;
    }
}

// The mask is chosen outside libqrencode for speed; the symbol must be the one libqrencode's own
// QRcode_encodeString or QRcode_encodeData gives, module for module.
TEST(ChartdRender, EncodesTheSymbolLibqrencodeEncodes) {
    struct Case {
        std::string data;
        Charset charset;
        std::string bytes;  // what libqrencode is given
        int level = -1;     // 0..3 for L..H; by default the case's index modulo 4
    };
    std::vector<Case> cases = {
        {"Sample Data\r\n", Charset::Utf8, "Sample Data\r\n"},
        {"0123456789012345678901234567890123456789", Charset::Utf8, "0123456789012345678901234567890123456789"},
        {"HTTPS://EXAMPLE.ORG/ABC-123 $%*+./:", Charset::Utf8, "HTTPS://EXAMPLE.ORG/ABC-123 $%*+./:"},
        {"\xe6\x97\xa5\xe6\x9c\xac", Charset::ShiftJis, "\x93\xfa\x96\x7b"},
        {std::string("with\0NUL", 8), Charset::Utf8, std::string("with\0NUL", 8)},
        {std::string(1000, 'a'), Charset::Utf8, std::string(1000, 'a')},
    };
    // Texts of every length class and mix of segments, so that every mask and version comes up.
    std::mt19937 random(20261225);
    // The modulus below leaves out the last two bytes, the UTF-8 pair, so the random texts are
    // plain ASCII and hold no half character.
    const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:abcdefghijklmnopqrstuvwxyz\xc3\xa9";
    // The first 700 texts have up to 120 bytes, the other 300 up to 1200. The fixed seed gives the
    // same texts on every run.
    for (int i = 0; i < 1000; ++i) {
        std::string text(std::size_t(1 + random() % (i < 700 ? 120 : 1200)), ' ');
        for (char& c : text) c = alphabet[random() % (alphabet.size() - 2)];
        cases.push_back({text, Charset::Utf8, text});
    }
    // And every version at every level full to its last byte, in the most blocks it has.
    for (int level = 0; level < 4; ++level)
        for (int version = 1; version <= 40; ++version) {
            // From the data bits go 4 for the mode and 8 or 16 for the length, and the rest is cut
            // to whole bytes. Version 1 at L has 19 codewords: (152 - 4 - 8) / 8 = 17, the figure
            // used in the test above.
            const int capacity = (DataCodewords(version, EcLevel(level)) * 8 - 4 - (version < 10 ? 8 : 16)) / 8;
            std::string text(std::size_t(capacity), ' ');
            // Lower-case letters exist only in byte mode, so no denser mode can shorten the text
            // and the version is really filled.
            for (std::size_t j = 0; j < text.size(); ++j) text[j] = char('a' + (j * 7 + std::size_t(version)) % 26);
            cases.push_back({text, Charset::Utf8, text, level});
        }
    const EcLevel levels[] = {EcLevel::L, EcLevel::M, EcLevel::Q, EcLevel::H};
    const QRecLevel qrLevels[] = {QR_ECLEVEL_L, QR_ECLEVEL_M, QR_ECLEVEL_Q, QR_ECLEVEL_H};
    std::set<std::pair<std::size_t, int>> reached;  // level, version
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const std::size_t level = c.level >= 0 ? std::size_t(c.level) : i % 4;
        SCOPED_TRACE(std::to_string(i) + ": " + c.data.substr(0, 40));
        // At 1000 pixels without a margin even 177 modules fit, so a refusal here can only be
        // about the length of the data.
        ChartRequest request = MakeRequest(1000, 1000, 0, c.data, levels[level]);
        request.Charset = c.charset;
        // QRcode_encodeString takes a C string and would stop at the NUL, so such data goes to
        // QRcode_encodeData with its length. Version 0 asks libqrencode for the smallest that
        // fits, and the closing 1 keeps letter case.
        const bool nul = c.bytes.find('\0') != std::string::npos;
        QRcode* expected =
            nul ? QRcode_encodeData(int(c.bytes.size()), reinterpret_cast<const unsigned char*>(c.bytes.data()), 0,
                                    qrLevels[level])
                : QRcode_encodeString(c.bytes.c_str(), 0, qrLevels[level],
                                      c.charset == Charset::ShiftJis ? QR_MODE_KANJI : QR_MODE_8, 1);
        if (expected == nullptr) {
            EXPECT_EQ(DrawChart(request).Refused.Parameter, "chl");  // too long at this level, for both
            continue;
        }
        const QrSymbol symbol = chartd_test::ChartOf(request).Symbol;
        EXPECT_EQ(symbol.Version, expected->version);
        // Asserted, not just expected, because the loop below uses one index for both arrays.
        ASSERT_EQ(symbol.Modules, expected->width);
        std::size_t differing = 0;
        // libqrencode keeps the colour in the lowest bit of each byte; the others describe the
        // module's role and are masked off.
        for (std::size_t m = 0; m < symbol.Dark.size(); ++m) differing += symbol.Dark[m] != (expected->data[m] & 1);
        EXPECT_EQ(differing, 0u);
        // Noted only for symbols that were really compared; four levels of 40 versions make the
        // 160 expected at the end.
        reached.insert({level, expected->version});
        QRcode_free(expected);
    }
    EXPECT_EQ(reached.size(), 160u) << "some version is not reached at some level";
}

TEST(ChartdRender, RefusesCodesThatDoNotFit) {
    const OrRefusal<Chart> narrow = DrawChart(MakeRequest(20, 500, 0, "hi"));
    ASSERT_FALSE(narrow.Value) << "a 21-module code was drawn in 20 pixels";
    EXPECT_EQ(narrow.Refused.Status, 400);
    EXPECT_EQ(narrow.Refused.Parameter, "chs");
    EXPECT_NE(narrow.Refused.Message.find("does not fit"), std::string::npos) << narrow.Refused.Message;
    // The largest symbol holds 1273 bytes at H, so this is one too many and the data is at fault,
    // not the size.
    const OrRefusal<Chart> tooLong = DrawChart(MakeRequest(1000, 1000, 0, std::string(1274, 'x'), EcLevel::H));
    ASSERT_FALSE(tooLong.Value);
    EXPECT_EQ(tooLong.Refused.Parameter, "chl");
}

TEST(ChartdCharset, ConvertsOrRefuses) {
    EXPECT_EQ(ConvertCharset("caf\xC3\xA9", Charset::Latin1).Value, "caf\xE9");
    EXPECT_EQ(ConvertCharset("\xE6\x97\xA5\xE6\x9C\xAC", Charset::ShiftJis).Value, "\x93\xFA\x96\x7B");
    // With UTF-8 asked for, the bytes pass through unchanged even when they are not valid UTF-8;
    // the other two charsets have to read them and so refuse such input.
    EXPECT_EQ(ConvertCharset("\xFF raw", Charset::Utf8).Value, "\xFF raw");
    const std::pair<const char*, Charset> refused[] = {
        {"\xE6\x97\xA5", Charset::Latin1},
        {"\xF0\x9F\x98\x80", Charset::ShiftJis},
        {"caf\xE9", Charset::Latin1},     // not UTF-8
        {"\xE6\x97", Charset::ShiftJis},  // cut short
    };
    for (const auto& [text, charset] : refused) {
        const OrRefusal<std::string> converted = ConvertCharset(text, charset);
        EXPECT_FALSE(converted.Value) << text;
        EXPECT_EQ(converted.Refused.Parameter, "chl") << text;
    }
}

tilemint::Picture DecodeWithTheProgram(const std::vector<unsigned char>& png) {
    tilemint::ResponseBuffer buffer(png);
    return tilemint::DecodePng(buffer);
}

TEST(ChartdPng, ReadBackByZbarAndByTheProgramsDecoder) {
    struct Size {
        int Width, Height, Margin;
        std::string Data;
    };
    const Size sizes[] = {
        {300, 300, 4, "Sample Data\r\n"},
        {58, 58, 4, "Sample"},  // two pixels a module
        {333, 201, 2, "odd sizes leave a pixel over"},
        {1000, 1000, 0, std::string(900, '7')},
        {999, 999, 4, std::string(1000, 'x')},
    };
    for (const EcLevel level : {EcLevel::L, EcLevel::M, EcLevel::Q, EcLevel::H})
        for (const Size& size : sizes) {
            SCOPED_TRACE(std::to_string(size.Width) + "x" + std::to_string(size.Height) + " level " +
                         std::to_string(int(level)));
            const auto png =
                WritePng(chartd_test::ChartOf(MakeRequest(size.Width, size.Height, size.Margin, size.Data, level)));
            const auto grey = chartd_test::DecodePng(std::string(png.begin(), png.end()));
            ASSERT_TRUE(grey);
            // Compared as a whole list: zbar must find exactly one code, holding exactly the text
            // asked for.
            EXPECT_EQ(chartd_test::ReadQrCodes(*grey), std::vector<std::string>{size.Data});
            tilemint::Picture picture;
            ASSERT_NO_THROW(picture = DecodeWithTheProgram(png));
            EXPECT_EQ(picture.Format, tilemint::PixelFormat::Grey1);
            ASSERT_EQ(int(picture.Width), grey->Width);
            ASSERT_EQ(int(picture.Height), grey->Height);
            // Two separate decoders must agree on every pixel; a red value below 128 counts as
            // dark.
            int differing = 0;
            for (int y = 0; y < grey->Height; ++y)
                for (int x = 0; x < grey->Width; ++x)
                    differing +=
                        (tilemint::PixelAt(picture, std::uint32_t(x), std::uint32_t(y)).R < 128) != grey->IsDark(x, y);
            EXPECT_EQ(differing, 0);
        }
}

TEST(ChartdPng, WritesTheColoursAskedForInAPalette) {
    struct Case {
        const char* Name;
        Colour Dark, Light;
        int ColourType;
    };
    // Only black on white is written as greyscale, colour type 0. Any other pair, even the same
    // two swapped, needs a palette, type 3.
    const Case cases[] = {
        {"black on white", Black, White, 0},
        {"red on yellow", {200, 0, 0, 255}, {255, 255, 0, 255}, 3},
        {"inverted", White, Black, 3},
        {"translucent dark", {0, 0, 128, 100}, White, 3},
        {"transparent light", Black, {255, 255, 255, 0}, 3},
    };
    ChartRequest request = MakeRequest(300, 300, 4, "Sample Data\r\n", EcLevel::L);
    // Drawn once for all cases: the colours are replaced on the finished chart, and neither the
    // symbol nor the layout depends on them.
    Chart chart = chartd_test::ChartOf(request);
    const Layout& layout = chart.Layout;
    const auto rgba = [](Colour c) { return tilemint::Rgba{c.R, c.G, c.B, c.A}; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        chart.Dark = c.Dark;
        chart.Light = c.Light;
        const auto png = WritePng(chart);
        // The PNG signature takes 8 bytes, the IHDR length and name 8 more, and width and height
        // another 8, which puts the bit depth at offset 24 and the colour type at 25.
        EXPECT_EQ(png.at(25), c.ColourType);
        EXPECT_EQ(png.at(24), 1) << "bit depth";
        const tilemint::Picture picture = DecodeWithTheProgram(png);
        const auto at = [&](int x, int y) { return tilemint::PixelAt(picture, std::uint32_t(x), std::uint32_t(y)); };
        // CodeLeft and CodeTop are where the first module starts, past the margin, so adding s or
        // 3 * s steps to the finder's light ring and its centre.
        const int s = layout.Scale, left = layout.CodeLeft, top = layout.CodeTop;
        EXPECT_EQ(at(left, top), rgba(c.Dark)) << "the finder's outer ring";
        EXPECT_EQ(at(left + s, top + s), rgba(c.Light)) << "the finder's light ring";
        EXPECT_EQ(at(left + 3 * s, top + 3 * s), rgba(c.Dark)) << "the finder's centre";
        EXPECT_EQ(at(0, 0), rgba(c.Light)) << "the margin";
        EXPECT_EQ(at(layout.Width - 1, layout.Height - 1), rgba(c.Light)) << "the far corner";
        // The answer's body is written in place, after whatever the string holds.
        std::string body = "before";
        AppendPng(body, chart);
        EXPECT_EQ(body, "before" + std::string(png.begin(), png.end()));
    }
}

}  // namespace
