// The PNG files the service writes: their compressed rows inflate to the picture, every decoder reads
// them, and colours other than black on white come out as asked.
#include "chartd/Render.hpp"
#include "chartd/RowDeflate.hpp"
#include "platform/Png.hpp"
#include "platform/ResponseBuffer.hpp"

#include "Support.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace tilemint::chartd;

// Inflates with zlib, which checks the Huffman codes, every distance and the Adler-32.
std::vector<unsigned char> Inflate(const std::vector<unsigned char>& stream, std::size_t expected) {
    // One byte more than expected, so that a stream inflating to too much shows as a longer result
    // or an error instead of being cut to the right length.
    std::vector<unsigned char> out(expected + 1);
    // Goes in as the room in out and comes back as the number of bytes written, to which out is
    // then shortened.
    uLongf size = uLongf(out.size());
    const int rc = ::uncompress(out.data(), &size, stream.data(), uLong(stream.size()));
    EXPECT_EQ(rc, Z_OK) << "zlib: " << ::zError(rc);
    out.resize(size);
    return out;
}

// Rows given as a pattern: a letter repeated is a row shown again.
struct RowCase {
    const char* Name;
    std::size_t Stride;
    std::string Pattern;
};

TEST(ChartdRowDeflate, InflatesBackToTheRowsItWasGiven) {
    // Deflate's matches are 3 to 258 bytes long, and these sizes sit at the limits. Stride 1
    // repeats one or two bytes, too few for a match. Four repeats of 129 bytes make 516, exactly
    // two full matches. Strides 259 and 260 leave one or two bytes over after a full match, again
    // too few for another.
    const RowCase cases[] = {
        {"one row", 5, "a"},
        {"stride 1, short repeats sent as literals", 1, "aabbbc"},
        {"stride 2", 2, "aab"},
        {"runs across the 258-byte match limit", 129, "aaaaab"},
        {"a run one and two bytes past 258", 259, "aa"},
        {"a run one and two bytes past 258", 260, "aa"},
        {"widest rows, long repeats", 126, std::string(300, 'a') + std::string(40, 'b') + std::string(659, 'a')},
        {"all distinct", 38, "abcdefghij"},
    };
    std::mt19937 random(8);
    for (const RowCase& c : cases) {
        for (const char* content : {"random", "runs", "zero"}) {
            SCOPED_TRACE(std::string(c.Name) + ", " + content);
            // The picture as it should inflate, and its distinct rows with their repeats.
            std::vector<unsigned char> picture, distinct;
            // One entry for each run of equal letters: aabbbc gives three distinct rows with
            // repeats 2, 3 and 1. A letter that returns after another one starts a new row, which
            // may differ from its first.
            std::vector<std::size_t> repeats;
            for (std::size_t y = 0; y < c.Pattern.size(); ++y) {
                if (y > 0 && c.Pattern[y] == c.Pattern[y - 1]) {
                    ++repeats.back();
                    picture.insert(picture.end(), picture.end() - std::ptrdiff_t(c.Stride), picture.end());
                    continue;
                }
                // The second letter tells random from runs. Runs are stretches of five equal
                // bytes, 0xFF where (x / 5 + y) % 3 is 0: in row 0, bytes 0 to 4 are 0xFF, 5 to 14
                // are 0, and 15 to 19 are 0xFF again.
                for (std::size_t x = 0; x < c.Stride; ++x)
                    distinct.push_back(content[0] == 'z'                        ? 0
                                       : content[0] == 'r' && content[1] == 'a' ? static_cast<unsigned char>(random())
                                       : (x / 5 + y) % 3 == 0                   ? 0xFF
                                                                                : 0x00);
                picture.insert(picture.end(), distinct.end() - std::ptrdiff_t(c.Stride), distinct.end());
                repeats.push_back(1);
            }
            std::vector<unsigned char> stream;
            AppendZlibRows(stream, distinct.data(), c.Stride, repeats);
            EXPECT_EQ(Inflate(stream, picture.size()), picture);
        }
    }
}

// Byte counts 1, 1, 2, 4, ... 2^16 make an unlimited Huffman tree 17 levels deep; deflate allows 15.
TEST(ChartdRowDeflate, KeepsCodesWithinFifteenBitsForSkewedCounts) {
    // How many of each byte value are still to be placed: 1 for value 0, then 1, 2, 4 and so on up
    // to 65536 for value 17.
    std::vector<int> left;
    left.push_back(1);
    for (int value = 1; value < 18; ++value) left.push_back(1 << (value - 1));
    // The commonest byte left each time, never three alike in a row, so that no run turns into a reference.
    std::vector<unsigned char> row;
    for (;;) {
        int pick = -1;
        for (int value = 0; value < int(left.size()); ++value) {
            const bool third = row.size() >= 2 && row[row.size() - 1] == value && row[row.size() - 2] == value;
            if (left[std::size_t(value)] > 0 && !third &&
                (pick < 0 || left[std::size_t(value)] > left[std::size_t(pick)]))
                pick = value;
        }
        // Reached when nothing is left, or when the one value left would come a third time in a
        // row.
        if (pick < 0) break;
        --left[std::size_t(pick)];
        row.push_back(static_cast<unsigned char>(pick));
    }
    // Four rows shown once each, so there are no repeated rows to refer to. The division may leave
    // up to three bytes over; the resize below drops them from the expected bytes too.
    const std::size_t stride = row.size() / 4;
    std::vector<unsigned char> stream;
    AppendZlibRows(stream, row.data(), stride, std::vector<std::size_t>(4, 1));
    row.resize(4 * stride);
    EXPECT_EQ(Inflate(stream, row.size()), row);
}

ChartRequest MakeRequest(int width, int height, int margin, std::string data, EcLevel level) {
    ChartRequest request;
    request.Width = width;
    request.Height = height;
    request.Margin = margin;
    request.Level = level;
    request.Data = std::move(data);
    return request;
}

tilemint::Picture DecodeWithTheProgram(const std::vector<unsigned char>& png) {
    tilemint::ResponseBuffer buffer(png);
    return tilemint::DecodePng(buffer);
}

// Two decoders read the same file, so an error that one of them tolerates can still show in the
// other. The symbol must also read back as exactly one code with the text asked for.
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
            const auto png = RenderChart(MakeRequest(size.Width, size.Height, size.Margin, size.Data, level));
            const auto grey = chartd_test::DecodePng(std::string(png.begin(), png.end()));
            ASSERT_TRUE(grey);
            EXPECT_EQ(chartd_test::ReadQrCodes(*grey), std::vector<std::string>{size.Data});
            tilemint::Picture picture;
            ASSERT_NO_THROW(picture = DecodeWithTheProgram(png));
            // Black on white must come out as one-bit grey, with no palette.
            EXPECT_EQ(picture.Format, tilemint::PixelFormat::Grey1);
            ASSERT_EQ(int(picture.Width), grey->Width);
            ASSERT_EQ(int(picture.Height), grey->Height);
            // Differences are counted and checked once, as a fault in a 1000x1000 picture could
            // otherwise report a million failures.
            int differing = 0;
            for (int y = 0; y < grey->Height; ++y)
                for (int x = 0; x < grey->Width; ++x)
                    differing +=
                        (tilemint::PixelAt(picture, std::uint32_t(x), std::uint32_t(y)).R < 128) != grey->dark(x, y);
            EXPECT_EQ(differing, 0);
        }
}

TEST(ChartdPng, WritesTheColoursAskedForInAPalette) {
    struct Case {
        const char* Name;
        Colour Dark, Light;
        int ColourType;
    };
    // Black on white alone is written as greyscale, colour type 0. Any other pair here takes a
    // palette, type 3, even white on black, which has the same two greys.
    const Case cases[] = {
        {"black on white", Black, White, 0},
        {"red on yellow", {200, 0, 0, 255}, {255, 255, 0, 255}, 3},
        {"inverted", White, Black, 3},
        {"translucent dark", {0, 0, 128, 100}, White, 3},
        {"transparent light", Black, {255, 255, 255, 0}, 3},
    };
    ChartRequest request = MakeRequest(300, 300, 4, "Sample Data\r\n", EcLevel::L);
    const QrSymbol symbol = EncodeSymbol(request);
    const Layout layout = LayoutChart(symbol.Modules, request.Margin, request.Width, request.Height);
    const auto rgba = [](Colour c) { return tilemint::Rgba{c.R, c.G, c.B, c.A}; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto png = WritePng(symbol, layout, c.Dark, c.Light);
        // In a PNG the 8-byte signature, the chunk's length and type and the 4-byte width and
        // height take up bytes 0 to 23, so the bit depth is byte 24 and the colour type byte 25.
        EXPECT_EQ(png.at(25), c.ColourType);
        EXPECT_EQ(png.at(24), 1) << "bit depth";
        const tilemint::Picture picture = DecodeWithTheProgram(png);
        const auto at = [&](int x, int y) { return tilemint::PixelAt(picture, std::uint32_t(x), std::uint32_t(y)); };
        // A finder pattern is 7 modules square: a dark ring, a light ring and a dark 3x3 centre.
        // Steps of 0, 1 and 3 modules from the code's corner therefore land on dark, light and
        // dark.
        const int s = layout.Scale, left = layout.CodeLeft, top = layout.CodeTop;
        EXPECT_EQ(at(left, top), rgba(c.Dark)) << "the finder's outer ring";
        EXPECT_EQ(at(left + s, top + s), rgba(c.Light)) << "the finder's light ring";
        EXPECT_EQ(at(left + 3 * s, top + 3 * s), rgba(c.Dark)) << "the finder's centre";
        EXPECT_EQ(at(0, 0), rgba(c.Light)) << "the margin";
        EXPECT_EQ(at(layout.Width - 1, layout.Height - 1), rgba(c.Light)) << "the far corner";
    }
}

}  // namespace
