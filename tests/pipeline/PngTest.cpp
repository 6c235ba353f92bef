#include "platform/Errors.hpp"
#include "platform/Png.hpp"

#include "PngWriter.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace tilemint;
using tilemint::test::PngFixture;

namespace {

// A fixture: how to pack each pixel into the file, and the RGBA it must decode to.
struct PngCase {
    const char* name;
    int colorType;
    int bitDepth;
    bool interlaced;
    std::uint32_t width, height;
    PixelFormat format;
    std::function<void(std::vector<std::uint8_t>& row, std::uint32_t x, std::uint32_t y)> pack;
    std::function<Rgba(std::uint32_t x, std::uint32_t y)> expected;
    std::optional<std::uint16_t> transparentGrey = std::nullopt;
};

std::uint8_t Level(std::uint32_t x, std::uint32_t y, std::uint32_t k) {
    return static_cast<std::uint8_t>(x * 37 + y * 11 + k * 91);
}

// A 16-bit sample whose high byte is one below its value scaled to 8 bits (257 v - 100 rounds to v but
// begins with byte v - 1), so that dropping the low byte shows. V is 1..99.
void Push16(std::vector<std::uint8_t>& row, std::uint8_t v) {
    const unsigned sample = 257u * v - 100u;
    row.push_back(static_cast<std::uint8_t>(sample >> 8));
    row.push_back(static_cast<std::uint8_t>(sample & 0xFF));
}
std::uint8_t Level16(std::uint32_t x, std::uint32_t y, std::uint32_t k) {
    return static_cast<std::uint8_t>(1 + Level(x, y, k) % 99);
}

void PackBits(std::vector<std::uint8_t>& row, std::uint32_t x, int depth, unsigned value) {
    const std::size_t bit = std::size_t{x} * depth;
    if (row.size() <= bit / 8) row.resize(bit / 8 + 1, 0);
    row[bit / 8] |= static_cast<std::uint8_t>(value << (8 - depth - bit % 8));
}

const png_color Palette[] = {{0, 0, 0}, {255, 255, 255}, {200, 30, 60}, {10, 120, 250}};
const std::uint8_t PaletteAlpha[] = {255, 255, 128, 0};

std::vector<PngCase> Cases() {
    const auto grey = [](std::uint8_t v) { return Rgba{v, v, v, 255}; };
    return {
        {"grey 1-bit", PNG_COLOR_TYPE_GRAY, 1, false, 29, 29, PixelFormat::Grey1,
         [](auto& row, auto x, auto y) { PackBits(row, x, 1, (x * y + x) % 3 == 0); },
         [=](auto x, auto y) { return grey((x * y + x) % 3 == 0 ? 255 : 0); }},
        {"grey 2-bit", PNG_COLOR_TYPE_GRAY, 2, false, 9, 5, PixelFormat::Grey8,
         [](auto& row, auto x, auto y) { PackBits(row, x, 2, (x + y) % 4); },
         [=](auto x, auto y) { return grey(static_cast<std::uint8_t>((x + y) % 4 * 85)); }},
        {"grey 8-bit", PNG_COLOR_TYPE_GRAY, 8, false, 31, 17, PixelFormat::Grey8,
         [](auto& row, auto x, auto y) { row.push_back(Level(x, y, 0)); },
         [=](auto x, auto y) { return grey(Level(x, y, 0)); }},
        {"grey 16-bit", PNG_COLOR_TYPE_GRAY, 16, false, 16, 16, PixelFormat::Grey8,
         [](auto& row, auto x, auto y) { Push16(row, Level16(x, y, 0)); },
         [=](auto x, auto y) { return grey(Level16(x, y, 0)); }},
        {"grey 8-bit with a transparent grey", PNG_COLOR_TYPE_GRAY, 8, false, 13, 5, PixelFormat::Rgba8,
         [](auto& row, auto x, auto y) { row.push_back(static_cast<std::uint8_t>((x + y) % 3 * 100)); },
         [](auto x, auto y) {
             const auto v = static_cast<std::uint8_t>((x + y) % 3 * 100);
             return Rgba{v, v, v, static_cast<std::uint8_t>(v == 100 ? 0 : 255)};
         },
         100},
        {"grey 1-bit with a transparent grey", PNG_COLOR_TYPE_GRAY, 1, false, 11, 3, PixelFormat::Rgba8,
         [](auto& row, auto x, auto y) { PackBits(row, x, 1, (x + y) % 2); },
         [](auto x, auto y) {
             const bool white = (x + y) % 2 != 0;
             const auto v = static_cast<std::uint8_t>(white ? 255 : 0);
             return Rgba{v, v, v, static_cast<std::uint8_t>(white ? 255 : 0)};
         },
         0},
        {"grey and alpha 8-bit", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, 7, 6, PixelFormat::Rgba8,
         [](auto& row, auto x, auto y) {
             row.push_back(Level(x, y, 0));
             row.push_back(Level(x, y, 1));
         },
         [](auto x, auto y) {
             return Rgba{Level(x, y, 0), Level(x, y, 0), Level(x, y, 0), Level(x, y, 1)};
         }},
        {"palette 2-bit with transparency", PNG_COLOR_TYPE_PALETTE, 2, false, 13, 7, PixelFormat::Rgba8,
         [](auto& row, auto x, auto y) { PackBits(row, x, 2, (x + 2 * y) % 4); },
         [](auto x, auto y) {
             const unsigned i = (x + 2 * y) % 4;
             return Rgba{Palette[i].red, Palette[i].green, Palette[i].blue, PaletteAlpha[i]};
         }},
        {"RGB 8-bit", PNG_COLOR_TYPE_RGB, 8, false, 19, 23, PixelFormat::Rgba8,
         [](auto& row, auto x, auto y) {
             for (unsigned k = 0; k < 3; ++k) row.push_back(Level(x, y, k));
         },
         [](auto x, auto y) {
             return Rgba{Level(x, y, 0), Level(x, y, 1), Level(x, y, 2), 255};
         }},
        {"RGBA 8-bit", PNG_COLOR_TYPE_RGB_ALPHA, 8, false, 11, 9, PixelFormat::Rgba8,
         [](auto& row, auto x, auto y) {
             for (unsigned k = 0; k < 4; ++k) row.push_back(Level(x, y, k));
         },
         [](auto x, auto y) {
             return Rgba{Level(x, y, 0), Level(x, y, 1), Level(x, y, 2), Level(x, y, 3)};
         }},
        {"RGB 16-bit", PNG_COLOR_TYPE_RGB, 16, false, 8, 8, PixelFormat::Rgba8,
         [](auto& row, auto x, auto y) {
             for (unsigned k = 0; k < 3; ++k) Push16(row, Level16(x, y, k));
         },
         [](auto x, auto y) {
             return Rgba{Level16(x, y, 0), Level16(x, y, 1), Level16(x, y, 2), 255};
         }},
        {"grey 1-bit interlaced", PNG_COLOR_TYPE_GRAY, 1, true, 37, 35, PixelFormat::Grey1,
         [](auto& row, auto x, auto y) { PackBits(row, x, 1, (x ^ y) & 1); },
         [=](auto x, auto y) { return grey((x ^ y) & 1 ? 255 : 0); }},
        {"RGB 8-bit interlaced", PNG_COLOR_TYPE_RGB, 8, true, 13, 11, PixelFormat::Rgba8,
         [](auto& row, auto x, auto y) {
             for (unsigned k = 0; k < 3; ++k) row.push_back(Level(x, y, k));
         },
         [](auto x, auto y) {
             return Rgba{Level(x, y, 0), Level(x, y, 1), Level(x, y, 2), 255};
         }},
    };
}

std::vector<std::uint8_t> Build(const PngCase& c) {
    PngFixture fixture;
    fixture.Width = c.width;
    fixture.Height = c.height;
    fixture.ColorType = c.colorType;
    fixture.BitDepth = c.bitDepth;
    fixture.Interlaced = c.interlaced;
    fixture.TransparentGrey = c.transparentGrey;
    if (c.colorType == PNG_COLOR_TYPE_PALETTE) {
        fixture.Palette.assign(std::begin(Palette), std::end(Palette));
        fixture.PaletteAlpha.assign(std::begin(PaletteAlpha), std::end(PaletteAlpha));
    }
    for (std::uint32_t y = 0; y < c.height; ++y) {
        std::vector<std::uint8_t> row;
        for (std::uint32_t x = 0; x < c.width; ++x) c.pack(row, x, y);
        fixture.Rows.push_back(row);
    }
    return tilemint::test::WritePng(fixture);
}

std::vector<std::uint8_t> SampleGrey8() {
    return Build(Cases()[2]);
}

PngError::Kind DecodeFailure(const std::vector<std::uint8_t>& bytes) {
    ResponseBuffer buffer(bytes);
    try {
        DecodePng(buffer);
    } catch (const PngError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "decoded without error";
    return PngError::Kind::InvalidHeader;
}

}  // namespace

TEST(PngTest, DecodesEveryColourTypeAndDepthPixelExact) {
    for (const auto& c : Cases()) {
        SCOPED_TRACE(c.name);
        ResponseBuffer buffer(Build(c));
        const Picture picture = DecodePng(buffer);
        ASSERT_EQ(picture.Width, c.width);
        ASSERT_EQ(picture.Height, c.height);
        EXPECT_EQ(picture.Format, c.format);
        ASSERT_EQ(picture.Pixels.size(), picture.Stride * c.height);
        int wrong = 0;
        for (std::uint32_t y = 0; y < c.height; ++y)
            for (std::uint32_t x = 0; x < c.width; ++x) {
                const Rgba want = c.expected(x, y);
                const Rgba got = PixelAt(picture, x, y);
                if (got != want && wrong++ < 3)
                    ADD_FAILURE() << "pixel " << x << "," << y << " is " << int(got.R) << "," << int(got.G) << ","
                                  << int(got.B) << "," << int(got.A) << " not " << int(want.R) << "," << int(want.G)
                                  << "," << int(want.B) << "," << int(want.A);
            }
        EXPECT_EQ(wrong, 0);
    }
}

TEST(PngTest, DecodesFromTheStreamPositionAndStopsJustPastTheEndChunk) {
    const auto png = SampleGrey8();
    ResponseBuffer buffer;
    buffer.Write("junk", 4);
    buffer.Write(png.data(), png.size());
    buffer.Write("tail", 4);
    buffer.SetPosition(4);
    EXPECT_EQ(DecodePng(buffer).Width, 31u);
    EXPECT_EQ(buffer.Position(), 4 + png.size());
    buffer.SetPosition(0);
    EXPECT_EQ(DecodeFailure(std::vector<std::uint8_t>(buffer.Bytes().begin(), buffer.Bytes().end())),
              PngError::Kind::InvalidHeader);
}

TEST(PngTest, BodiesThatAreNotPngGiveTheHeaderMessage) {
    const auto png = SampleGrey8();
    const std::string html = "<html><body>404 Not Found</body></html>";
    const std::vector<std::vector<std::uint8_t>> bodies = {
        {},
        std::vector<std::uint8_t>(html.begin(), html.end()),
        std::vector<std::uint8_t>(png.begin(), png.begin() + 4),
        std::vector<std::uint8_t>(png.begin(), png.begin() + 7),
    };
    for (const auto& body : bodies) {
        SCOPED_TRACE(body.size());
        EXPECT_EQ(DecodeFailure(body), PngError::Kind::InvalidHeader);
    }
    ResponseBuffer buffer;
    try {
        DecodePng(buffer);
    } catch (const PngError& e) {
        EXPECT_STREQ(e.what(), "The answer is not a PNG picture: its header is invalid.");
    }
}

TEST(PngTest, CutOrDamagedBodiesGiveTheDamagedMessage) {
    const auto png = SampleGrey8();
    const std::size_t idat = tilemint::test::ChunkData(png, "IDAT");
    ASSERT_GT(idat, 0u);

    auto cut = [&](std::size_t n) { return std::vector<std::uint8_t>(png.begin(), png.begin() + n); };
    auto flipped = [&](std::size_t at, bool fixCrc) {
        auto bad = png;
        bad[at] ^= 0x10;
        if (fixCrc) tilemint::test::FixChunkCrc(bad, at);
        return bad;
    };
    const struct {
        const char* what;
        std::vector<std::uint8_t> body;
    } cases[] = {
        {"signature only", cut(8)},
        {"cut inside the header chunk", cut(20)},
        {"cut inside the image data", cut(idat + 10)},
        {"cut before the end chunk", cut(png.size() - 12)},
        {"image data byte flipped", flipped(idat + 20, false)},
        {"image data byte flipped, CRC recomputed", flipped(idat + 20, true)},
        {"zlib check byte flipped, CRC recomputed", flipped(tilemint::test::ChunkData(png, "IEND") - 13, true)},
        {"header byte flipped", flipped(17, false)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ResponseBuffer buffer(c.body);
        try {
            DecodePng(buffer);
            ADD_FAILURE() << "a damaged picture was returned";
        } catch (const PngError& e) {
            EXPECT_EQ(e.kind(), PngError::Kind::Damaged);
            EXPECT_EQ(std::string(e.what()).rfind("The PNG picture is incomplete or damaged (", 0), 0u) << e.what();
        }
    }
}

TEST(PngTest, RefusesHugePicturesFromTheHeaderAlone) {
    // A real picture whose header is then rewritten: the pixels that follow do not matter.
    for (const auto& [w, h] : {std::pair{100000u, 100000u}, std::pair{8193u, 1u}, std::pair{1u, 8193u}}) {
        auto png = SampleGrey8();
        for (int i = 0; i < 4; ++i) {
            png[16 + i] = static_cast<std::uint8_t>(w >> (24 - 8 * i));
            png[20 + i] = static_cast<std::uint8_t>(h >> (24 - 8 * i));
        }
        tilemint::test::FixChunkCrc(png, 16);
        ResponseBuffer buffer(png);
        try {
            DecodePng(buffer);
            ADD_FAILURE() << "decoded";
        } catch (const PngError& e) {
            EXPECT_EQ(e.kind(), PngError::Kind::TooLarge) << e.what();
            EXPECT_NE(std::string(e.what()).find(std::to_string(w) + " x " + std::to_string(h)), std::string::npos);
        }
    }
}

namespace {

// The data of a text chunk of Type (tEXt, zTXt or iTXt, these two compressed) holding Text, which for the
// compressed kinds is a zlib stream.
std::vector<std::uint8_t> TextChunk(std::string_view type, const std::vector<std::uint8_t>& text) {
    std::vector<std::uint8_t> data{'C', 'o', 'm', 'm', 'e', 'n', 't', 0};
    if (type == "zTXt") data.push_back(0);                      // compression method
    if (type == "iTXt") data.insert(data.end(), {1, 0, 0, 0});  // compressed, method, no language, no keyword
    data.insert(data.end(), text.begin(), text.end());
    return tilemint::test::Chunk(type, data);
}

}  // namespace

// Hostile answers well under the answer limit that make a decoder which keeps the optional chunks inflate
// gigabytes: the decoder reads past all of them, or refuses one too long to hold, in a little memory.
TEST(PngTest, HostileChunksEndInThePictureOrTheDamagedMessageInLittleMemory) {
    using tilemint::test::Chunk;
    using tilemint::test::InsertChunks;
    PngFixture fixture;
    fixture.Width = fixture.Height = 300;
    fixture.BitDepth = 1;
    for (std::uint32_t y = 0; y < fixture.Height; ++y) fixture.Rows.emplace_back(38, y % 2 ? 0xAA : 0x55);
    const std::vector<std::uint8_t> png = tilemint::test::WritePng(fixture);
    // Each inflates to 7.9 MB, from about 8 KB.
    const std::vector<std::uint8_t> bomb = tilemint::test::CompressedRun(7'900'000, 'A');
    const std::vector<std::uint8_t> profile = [&] {
        std::vector<std::uint8_t> data{'I', 'C', 'C', 0, 0};  // profile name, compression method
        data.insert(data.end(), bomb.begin(), bomb.end());
        return Chunk("iCCP", data);
    }();
    const auto plainText = [](std::size_t length) {
        return TextChunk("tEXt", std::vector<std::uint8_t>(length - 8, 'A'));  // 8 bytes of keyword
    };
    std::vector<std::uint8_t> badCrc = TextChunk("zTXt", bomb);
    badCrc.back() ^= 1;
    std::vector<std::uint8_t> idatBomb = png;  // the same header, image data inflating to 16 MB
    {
        const std::vector<std::uint8_t> rows = tilemint::test::CompressedRun(16 << 20, 0);
        const std::size_t idat = tilemint::test::ChunkData(png, "IDAT");
        const std::size_t iend = tilemint::test::ChunkData(png, "IEND");
        idatBomb.erase(idatBomb.begin() + static_cast<std::ptrdiff_t>(idat - 8),
                       idatBomb.begin() + static_cast<std::ptrdiff_t>(iend - 8));
        const std::vector<std::uint8_t> chunk = Chunk("IDAT", rows);
        idatBomb.insert(idatBomb.begin() + static_cast<std::ptrdiff_t>(idat - 8), chunk.begin(), chunk.end());
    }

    const struct {
        const char* what;
        std::vector<std::uint8_t> body;
        bool decodes;  // else the damaged-picture message
    } cases[] = {
        {"120 zTXt", InsertChunks(png, "IDAT", TextChunk("zTXt", bomb), 120), true},
        {"998 zTXt, 7.7 MB in all", InsertChunks(png, "IDAT", TextChunk("zTXt", bomb), 998), true},
        {"120 compressed iTXt", InsertChunks(png, "IDAT", TextChunk("iTXt", bomb), 120), true},
        {"120 zTXt after the image data", InsertChunks(png, "IEND", TextChunk("zTXt", bomb), 120), true},
        {"a colour profile inflating to 7.9 MB", InsertChunks(png, "IDAT", profile), true},
        {"20 tEXt of 1 MB", InsertChunks(png, "IDAT", plainText(1'000'000), 20), true},
        {"100,000 small tEXt", InsertChunks(png, "IDAT", plainText(20), 100'000), true},
        {"a chunk of the longest length", InsertChunks(png, "IDAT", plainText(PngChunkLimit)), true},
        {"a chunk one byte longer", InsertChunks(png, "IDAT", plainText(PngChunkLimit + 1)), false},
        {"a text chunk passed over still has its CRC checked", InsertChunks(png, "IDAT", badCrc), false},
        {"image data inflating past the picture", idatBomb, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ResponseBuffer buffer(c.body);
        PngDecodeCost cost;
        try {
            const Picture picture = DecodePng(buffer, &cost);
            EXPECT_TRUE(c.decodes);
            EXPECT_EQ(picture.Width, 300u);
            EXPECT_EQ(PixelAt(picture, 1, 0), (Rgba{255, 255, 255, 255}));
        } catch (const PngError& e) {
            EXPECT_FALSE(c.decodes) << e.what();
            EXPECT_EQ(e.kind(), PngError::Kind::Damaged) << e.what();
        }
        // libpng's rows and zlib's window; the picture's own 11 KB of pixels come on top. An overlong chunk
        // is refused before libpng starts.
        if (c.decodes) {
            EXPECT_GT(cost.PeakWorkingBytes, 0u);
        }
        EXPECT_LT(cost.PeakWorkingBytes, 256u * 1024);
    }
}
