/*
 * Recolours a 1-bit greyscale PNG by editing its chunks, without touching the compressed pixels.
 * PaintBilevelPng copies the signature and header, changes the colour type, adds the palette and
 * any transparency, then appends the rest of the input unchanged.
 */
#include "chartd/PalettePng.hpp"

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include <zlib.h>

namespace tilemint::chartd {
namespace {

// The signature and the header chunk: length, "IHDR", 13 bytes of fields, CRC.
constexpr std::size_t HeaderEnd = 8 + 4 + 4 + 13 + 4;
// Signature, then the chunk's length and type, then width and height: offset 24.
constexpr std::size_t BitDepthAt = 8 + 8 + 8;
constexpr std::size_t ColourTypeAt = BitDepthAt + 1;

void PutBigEndian(unsigned char* at, std::uint32_t value) {
    at[0] = static_cast<unsigned char>(value >> 24);
    at[1] = static_cast<unsigned char>(value >> 16);
    at[2] = static_cast<unsigned char>(value >> 8);
    at[3] = static_cast<unsigned char>(value);
}

// The CRC covers the type and the data but not the length, hence chunk + 4 and 4 + dataLength.
// Call it after the last change to the chunk.
void SealChunk(unsigned char* chunk, std::size_t dataLength) {
    const auto crc = ::crc32(::crc32(0, nullptr, 0), chunk + 4, uInt(4 + dataLength));
    PutBigEndian(chunk + 8 + dataLength, std::uint32_t(crc));
}

void AppendChunk(std::vector<unsigned char>& out, const char* type, const unsigned char* data, std::size_t length) {
    const std::size_t at = out.size();
    out.resize(at + 12 + length);
    PutBigEndian(out.data() + at, std::uint32_t(length));
    std::memcpy(out.data() + at + 4, type, 4);
    std::memcpy(out.data() + at + 8, data, length);
    SealChunk(out.data() + at, length);
}

}  // namespace

std::vector<unsigned char> PaintBilevelPng(const std::vector<unsigned char>& png, Colour dark, Colour light) {
    if (png.size() < HeaderEnd || std::memcmp(png.data() + 12, "IHDR", 4) != 0 || png[BitDepthAt] != 1 ||
        png[ColourTypeAt] != 0)
        throw std::invalid_argument("not a 1-bit greyscale PNG");
    std::vector<unsigned char> out;
    // Room for both chunks at their largest: 18 bytes of PLTE and 14 of tRNS, each including 12 of
    // framing.
    out.reserve(png.size() + 32);
    out.assign(png.begin(), png.begin() + HeaderEnd);
    // Type 3 is palette colour. At 1 bit the samples keep their packing and merely become indices,
    // so only the header's CRC needs renewing.
    out[ColourTypeAt] = 3;
    SealChunk(out.data() + 8, 13);
    const unsigned char palette[6] = {dark.R, dark.G, dark.B, light.R, light.G, light.B};
    AppendChunk(out, "PLTE", palette, sizeof palette);
    // The format wants tRNS after PLTE and before the picture data, so both are added ahead of the
    // copied remainder.
    if (dark.A != 255 || light.A != 255) {
        const unsigned char alpha[2] = {dark.A, light.A};
        AppendChunk(out, "tRNS", alpha, sizeof alpha);
    }
    out.insert(out.end(), png.begin() + HeaderEnd, png.end());
    return out;
}

}  // namespace tilemint::chartd
