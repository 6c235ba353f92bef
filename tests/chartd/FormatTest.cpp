// Every output format shows the same code: PNG, GIF and SVG read back pixel for pixel alike and as
// the bytes sent, in the colours asked; json describes the symbol that was built.
#include "Ask.hpp"
#include "chartd/formats/PngWriter.hpp"
#include "chartd/request/Query.hpp"
#include "chartd/service/Service.hpp"
#include "chartd/symbol/SymbolContents.hpp"

#include "Support.hpp"
#include "tests/chartd/Charts.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {

using namespace tilemint::chartd;
using chartd_test::Ask;
using chartd_test::FormEncode;
using chartd_test::RgbaImage;

// target is passed on as it stands, so the values in its query must already be form-encoded.
HttpAnswer Get(const std::string& target) {
    return Ask(HttpRequest{.Method = "GET", .Target = target});
}

// The picture an answer holds, decoded by the reader of its own format.
std::optional<RgbaImage> Picture(const HttpAnswer& answer) {
    // The decoder is chosen by the type the answer declares and not by the path asked for, so an
    // answer labelled with the wrong type does not decode.
    if (answer.ContentType == "image/png") return chartd_test::DecodePngRgba(answer.Body);
    if (answer.ContentType == "image/gif") return chartd_test::DecodeGif(answer.Body);
    if (answer.ContentType == "image/svg+xml") return chartd_test::RasteriseSvg(answer.Body);
    ADD_FAILURE() << "not a picture: " << answer.ContentType;
    return std::nullopt;
}

using Rgba = std::array<std::uint8_t, 4>;

// What zbar reads in the picture over white, with a quiet zone added for pictures drawn without one.
std::vector<std::string> ReadBack(const RgbaImage& picture) {
    // 16 pixels are 8 modules for the 50x51 shape: its 21 modules at 2 pixels take 42 of the 50,
    // which by itself leaves only 4 pixels, or 2 modules, on the left and right.
    constexpr int Pad = 16;
    const chartd_test::GreyImage grey = picture.Grey();
    chartd_test::GreyImage padded;
    padded.Width = grey.Width + 2 * Pad;
    padded.Height = grey.Height + 2 * Pad;
    // Everything starts white, and the picture is then copied in, shifted by Pad in both
    // directions.
    padded.Pixels.assign(std::size_t(padded.Width) * std::size_t(padded.Height), 255);
    for (int y = 0; y < grey.Height; ++y)
        for (int x = 0; x < grey.Width; ++x)
            padded.Pixels[std::size_t(y + Pad) * std::size_t(padded.Width) + std::size_t(x + Pad)] =
                grey.Pixels[std::size_t(y) * std::size_t(grey.Width) + std::size_t(x)];
    return chartd_test::ReadQrCodes(padded);
}

// Every pixel is dark or light as in the plain PNG of the same request, in the colours given.
void ExpectSamePixels(const RgbaImage& plain, const RgbaImage& picture, Rgba dark, Rgba light) {
    // The sizes must agree before the loop, which uses the plain picture's coordinates in both
    // pictures.
    ASSERT_EQ(picture.Width, plain.Width);
    ASSERT_EQ(picture.Height, plain.Height);
    for (int y = 0; y < plain.Height; ++y)
        for (int x = 0; x < plain.Width; ++x) {
            // The plain picture is black on white, so its red channel alone tells dark from light.
            const Rgba want = plain.At(x, y)[0] == 0 ? dark : light;
            Rgba got = picture.At(x, y);
            if (want[3] == 0 && got[3] == 0) continue;  // the colour of a transparent pixel does not matter
            ASSERT_EQ(got, want) << "at " << x << "," << y;
        }
}

struct Shape {
    const char* size;
    // The level, and after an encoded bar the margin in modules; without the second part the
    // margin is the default.
    const char* level;
    std::string text;
    bool zbarReads = true;  // zbar cannot read one pixel a module
};

const Shape Shapes[] = {
    {"300x300", "L", "Sample Data\r\n"},
    {"57x40", "L%7C0", "hi", false},  // one pixel a module, no margin, wide
    {"50x51", "H%7C0", "hi"},         // two pixels a module, an odd pixel left over
    {"200x320", "M%7C2", "HELLO WORLD 123"},
    {"999x999", "Q", std::string(600, 'x')},
};

// Only the text is encoded here. shape.level already contains its escapes, and extra must begin
// with an ampersand.
std::string Target(const std::string& path, const Shape& shape, const std::string& extra = "") {
    return path + "?cht=qr&chs=" + shape.size + "&chld=" + shape.level + "&chl=" + FormEncode(shape.text) + extra;
}

TEST(ChartdFormats, GifAndSvgShowThePixelsOfThePngAndReadBack) {
    for (const Shape& shape : Shapes) {
        SCOPED_TRACE(std::string(shape.size) + " " + shape.level);
        const auto plain = chartd_test::DecodePngRgba(Get(Target("/chart", shape)).Body);
        ASSERT_TRUE(plain);
        // Each format is asked for in both ways, by the path's extension and by chof.
        const std::pair<std::string, std::string> targets[] = {
            {Target("/chart.gif", shape), "image/gif"},
            {Target("/chart", shape, "&chof=gif"), "image/gif"},
            {Target("/chart.svg", shape), "image/svg+xml"},
            {Target("/chart", shape, "&chof=svg"), "image/svg+xml"},
        };
        for (const auto& [target, type] : targets) {
            SCOPED_TRACE(target.substr(0, 60));
            const HttpAnswer answer = Get(target);
            ASSERT_EQ(answer.Status, 200) << answer.Body;
            EXPECT_EQ(answer.ContentType, type);
            const auto picture = Picture(answer);
            ASSERT_TRUE(picture);
            ExpectSamePixels(*plain, *picture, {0, 0, 0, 255}, {255, 255, 255, 255});
            if (shape.zbarReads) {
                EXPECT_EQ(ReadBack(*picture), std::vector<std::string>{shape.text});
            }
        }
    }
}

TEST(ChartdFormats, DefaultColoursAndFormatKeepTheBilevelPngByteForByte) {
    const Shape& shape = Shapes[0];
    const HttpAnswer plain = Get(Target("/chart", shape));
    // Each of these spells out a default: the png format, black, or white, with or without an
    // alpha of FF and in either letter case. None of them may change a byte.
    for (const char* extra : {"&chof=png", "&chco=000000", "&chco=000000ff&chf=bg,s,FFFFFF", "&chf=bg,s,ffffffFF"}) {
        EXPECT_EQ(Get(Target("/chart", shape, extra)).Body, plain.Body) << extra;
    }
    EXPECT_EQ(Get(Target("/chart.png", shape)).Body, plain.Body);
    const auto decoded = chartd_test::DecodePng(plain.Body);
    ASSERT_TRUE(decoded);
    // One bit per pixel, and colour type 0, which is greyscale in PNG.
    EXPECT_EQ(decoded->BitDepth, 1);
    EXPECT_EQ(decoded->ColorType, 0);
}

TEST(ChartdFormats, ColoursAndTransparencyInEveryPictureFormat) {
    struct Case {
        const char* parameters;
        Rgba dark, light;
        bool readable;  // zbar needs contrast once composited over white
    };
    // Eight digits end in the alpha. 00008000 is therefore a fully transparent blue: over white
    // the dark modules turn white beside yellow light ones, so zbar is not asked to read that
    // picture. The alphas are only 0 or 255, since a GIF pixel is either transparent or opaque.
    const Case cases[] = {
        {"&chco=1A2B3C&chf=bg,s,F0E0D0", {0x1A, 0x2B, 0x3C, 255}, {0xF0, 0xE0, 0xD0, 255}, true},
        {"&chco=aa0000", {0xAA, 0, 0, 255}, {255, 255, 255, 255}, true},
        {"&chf=bg,s,FFFFFF00", {0, 0, 0, 255}, {255, 255, 255, 0}, true},
        {"&chco=00008000&chf=bg,s,FFFF00", {0, 0, 0x80, 0}, {255, 255, 0, 255}, false},
    };
    const Shape& shape = Shapes[3];
    const auto plain = chartd_test::DecodePngRgba(Get(Target("/chart", shape)).Body);
    ASSERT_TRUE(plain);
    for (const Case& c : cases)
        for (const char* path : {"/chart.png", "/chart.gif", "/chart.svg"}) {
            SCOPED_TRACE(std::string(path) + c.parameters);
            const HttpAnswer answer = Get(Target(path, shape, c.parameters));
            ASSERT_EQ(answer.Status, 200) << answer.Body;
            const auto picture = Picture(answer);
            ASSERT_TRUE(picture);
            ExpectSamePixels(*plain, *picture, c.dark, c.light);
            if (c.readable) {
                EXPECT_EQ(ReadBack(*picture), std::vector<std::string>{shape.text});
            }
        }
}

TEST(ChartdFormats, RefusesBadColoursAndFormatsNamingTheParameter) {
    struct Case {
        const char* target;
        const char* named;
    };
    // A colour has six or eight hex digits, so five and seven are both refused, as is a list of
    // two. chof takes lower-case names, must not contradict the path's extension, and must not be
    // given twice, even with the same value.
    const Case cases[] = {
        {"/chart?cht=qr&chs=99x99&chl=a&chco=12345", "chco"},
        {"/chart?cht=qr&chs=99x99&chl=a&chco=1234567", "chco"},
        {"/chart?cht=qr&chs=99x99&chl=a&chco=GG0000", "chco"},
        {"/chart?cht=qr&chs=99x99&chl=a&chco=FF0000,00FF00", "chco"},
        {"/chart?cht=qr&chs=99x99&chl=a&chf=bg,s,12", "chf"},
        {"/chart?cht=qr&chs=99x99&chl=a&chf=c,s,FFFFFF", "chf"},
        {"/chart?cht=qr&chs=99x99&chl=a&chf=bg,lg,0,FFFFFF,0", "chf"},
        {"/chart?cht=qr&chs=99x99&chl=a&chof=jpeg", "chof"},
        {"/chart?cht=qr&chs=99x99&chl=a&chof=PNG", "chof"},
        {"/chart.svg?cht=qr&chs=99x99&chl=a&chof=gif", "chof"},
        {"/chart?cht=qr&chs=99x99&chl=a&chof=svg&chof=svg", "chof"},
    };
    for (const Case& c : cases) {
        const HttpAnswer answer = Get(c.target);
        EXPECT_EQ(answer.Status, 400) << c.target;
        EXPECT_NE(answer.Body.find(c.named), std::string::npos) << c.target << ": " << answer.Body;
        // The first newline has to be the last character, so the reason is a single line that ends
        // in one.
        EXPECT_EQ(answer.Body.find('\n'), answer.Body.size() - 1) << "not one line: " << answer.Body;
    }
    // An unknown extension is an unknown path, not a bad parameter. An extension and a chof that
    // agree are accepted.
    EXPECT_EQ(Get("/chart.jpg?cht=qr&chs=99x99&chl=a").Status, 404);
    EXPECT_EQ(Get("/chart.svg?cht=qr&chs=99x99&chl=a&chof=svg").Status, 200);
}

// The format information as the standard computes it: level and mask, BCH(15,5), masked.
int FormatBits(EcLevel level, int mask) {
    // Indexed by EcLevel in the order L, M, Q, H; the standard's two-bit codes do not follow that
    // order.
    static constexpr int levelBits[] = {1, 0, 3, 2};
    const int data = levelBits[int(level)] << 3 | mask;
    int remainder = data;
    // Divides data times 2^10 by the generator 0x537, one bit a turn: when bit 9 is set, the shift
    // would carry it into bit 10, and the XOR clears it again. The remainder thus stays within ten
    // bits.
    for (int i = 0; i < 10; ++i) remainder = (remainder << 1) ^ ((remainder >> 9) * 0x537);
    // Level L with mask 0 gives data 8 and remainder 0x3D6; together they are 0x23D6, and the XOR
    // makes 0x77C4.
    return ((data << 10) | (remainder & 0x3FF)) ^ 0x5412;
}

// The second copy of the format information, beside the top right and bottom left finders.
int SecondFormatCopy(const QrSymbol& symbol) {
    const int n = symbol.Modules;
    // Dark holds the modules row by row, n to a row.
    const auto dark = [&](int row, int column) { return int(symbol.Dark[std::size_t(row * n + column)]); };
    int bits = 0;
    // Bits 0 to 7 run leftwards along row 8 from the right edge, in columns 20 to 13 when n is 21.
    for (int i = 0; i < 8; ++i) bits |= dark(8, n - 1 - i) << i;
    // Bits 8 to 14 run down column 8 to the bottom edge, in rows 14 to 20 when n is 21. Row 13 of
    // that column is the module that is always dark and belongs to no copy.
    for (int i = 8; i < 15; ++i) bits |= dark(n - 15 + i, 8) << i;
    return bits;
}

// Finds the first such key at or after from. A key that occurs several times, as left does in each
// level and in the layout, needs a from that skips the earlier ones.
int JsonNumber(const std::string& json, const std::string& key, std::size_t from = 0) {
    const auto at = json.find("\"" + key + "\":", from);
    EXPECT_NE(at, std::string::npos) << key << " in " << json;
    // The 3 covers the key's two quotes and the colon. stoi also reads a minus sign, which left
    // can have.
    return at == std::string::npos ? -1 : std::stoi(json.substr(at + key.size() + 3));
}

// The mask is copied from the answer itself, so this test does not check it; the next one does. In
// the layout, 21 modules and two margins of 4 make 29, which fit 300 pixels at scale 10. The 10
// pixels left over are split, so the code starts at 5 + 40 = 45.
TEST(ChartdJson, DescribesTheSampleRequestsCode) {
    const HttpAnswer answer = Get("/chart?chs=300x300&cht=qr&chld=L&chl=Sample+Data%0D%0A&chof=json");
    ASSERT_EQ(answer.Status, 200);
    EXPECT_EQ(answer.ContentType, "application/json");
    // 13 bytes in byte mode: 4 + 8 + 104 bits, 15 bytes, in version 1 (19, 16, 13 and 9 data bytes).
    EXPECT_EQ(
        answer.Body,
        "{\"version\":1,\"modules\":21,\"level\":\"L\",\"mask\":" + std::to_string(JsonNumber(answer.Body, "mask")) +
            ",\"segments\":[{\"mode\":\"byte\",\"characters\":13}],\"levels\":["
            "{\"level\":\"L\",\"capacity\":19,\"used\":15,\"left\":4},"
            "{\"level\":\"M\",\"capacity\":16,\"used\":15,\"left\":1},"
            "{\"level\":\"Q\",\"capacity\":13,\"used\":15,\"left\":-2},"
            "{\"level\":\"H\",\"capacity\":9,\"used\":15,\"left\":-6}],"
            "\"layout\":{\"width\":300,\"height\":300,\"margin\":4,\"scale\":10,\"left\":45,\"top\":45},"
            "\"warnings\":[],\"readsBack\":true}\n");
}

TEST(ChartdJson, AgreesWithTheSymbolLibqrencodeBuilt) {
    struct Case {
        std::string text;
        const char* extra;
        const char* modes;  // the segments' modes, in order
    };
    std::string kanji;
    for (int i = 0; i < 300; ++i) kanji += "\xE6\x97\xA5";  // 日
    // The text with a NUL is built with its length, as a plain literal would end at the NUL. Three
    // digits take 10 bits in numeric mode against 24 in byte mode, so the long run of digits
    // between letters is worth a segment of its own. 2953 and 1273 bytes are the most that version
    // 40 holds at L and H.
    const Case cases[] = {
        {"01234567890123456789", "&chld=H", "numeric"},
        {"HELLO WORLD $%*+-./:", "&chld=Q", "alphanumeric"},
        {"\xE6\x97\xA5\xE6\x9C\xAC", "&choe=Shift_JIS", "kanji"},
        {kanji, "&choe=Shift_JIS&chld=M", "kanji"},
        {std::string("a\0b", 3), "", "byte"},
        {"abc0123456789012345678901234567890def", "&chld=M", "byte numeric byte"},
        {std::string(1200, '7'), "&chld=Q", "numeric"},
        {std::string(2953, 'a'), "&chld=L", "byte"},
        {std::string(1273, 'a'), "&chld=H", "byte"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40) + c.extra);
        const std::string query = "cht=qr&chs=1000x1000&chl=" + FormEncode(c.text) + c.extra;
        const HttpAnswer answer = Get("/chart?chof=json&" + query);
        ASSERT_EQ(answer.Status, 200) << answer.Body;
        const ChartRequest request = chartd_test::RequestOf(query);
        // Builds the symbol from the same query directly, so that the JSON is compared with the
        // modules themselves.
        const QrSymbol symbol = chartd_test::ChartOf(request).Symbol;
        EXPECT_EQ(JsonNumber(answer.Body, "version"), symbol.Version);
        EXPECT_EQ(JsonNumber(answer.Body, "modules"), symbol.Modules);
        const int mask = JsonNumber(answer.Body, "mask");
        // The symbol is not asked for its mask. The reported mask and the requested level must
        // instead reproduce the 15 format bits drawn in it.
        EXPECT_EQ(FormatBits(request.Level, mask), SecondFormatCopy(symbol)) << "mask " << mask;
        std::string modes;
        for (auto at = answer.Body.find("\"mode\":\""); at != std::string::npos;
             at = answer.Body.find("\"mode\":\"", at + 1)) {
            if (!modes.empty()) modes += ' ';
            // 8 is the length of the text searched for, up to and including the quote that opens
            // the value.
            modes += answer.Body.substr(at + 8, answer.Body.find('"', at + 8) - at - 8);
        }
        EXPECT_EQ(modes, c.modes);
    }
}

TEST(ChartdJson, CapacityOfEveryVersionAndLevelMatchesLibqrencode) {
    // The longest byte string for a version and level fills it exactly; one byte more needs the next version.
    const char letters[] = "LMQH";
    for (int level = 0; level < 4; ++level)
        for (int version = 1; version <= 40; ++version) {
            SCOPED_TRACE(std::string(1, letters[level]) + " version " + std::to_string(version));
            // The mode takes 4 bits and the count 8 up to version 9, 16 from version 10 on: 12 or
            // 20 bits, which cost 2 or 3 bytes once rounded up. Version 1 at L holds 19 bytes, so
            // 17 letters fill it.
            const int longest = DataCodewords(version, EcLevel(level)) - (version <= 9 ? 2 : 3);
            const std::string query = std::string("cht=qr&chs=1000x1000&chld=") + letters[level] +
                                      "%7C0&chof=json&chl=" + std::string(std::size_t(longest), 'a');
            const HttpAnswer answer = Get("/chart?" + query);
            ASSERT_EQ(answer.Status, 200) << answer.Body;
            EXPECT_EQ(JsonNumber(answer.Body, "version"), version);
            // The symbol's own level also appears in the answer, followed by the mask; including
            // capacity in the search finds the row of the levels table instead. Reading left from
            // there keeps it from being taken from the row of another level.
            const auto own = answer.Body.find(std::string("\"level\":\"") + letters[level] + "\",\"capacity\"");
            EXPECT_EQ(JsonNumber(answer.Body, "left", own), 0);
            // Version 40 is the largest, so there is no next one to move to.
            if (version < 40) {
                EXPECT_EQ(chartd_test::ChartOf(query + "a").Symbol.Version, version + 1);
            }
        }
}

}  // namespace
