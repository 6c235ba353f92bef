#pragma once
// Writes PNG fixtures with libpng, so the decoder is checked against an independent encoder.

#include <png.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace tilemint::test {

struct PngFixture {
    std::uint32_t Width = 0;
    std::uint32_t Height = 0;
    int ColorType = PNG_COLOR_TYPE_GRAY;
    int BitDepth = 8;
    bool Interlaced = false;
    // One entry per row, samples packed as in the file (16-bit samples big-endian).
    std::vector<std::vector<std::uint8_t>> Rows;
    std::vector<png_color> Palette;
    std::vector<std::uint8_t> PaletteAlpha;
    // For grey pictures: the sample value written as fully transparent (a tRNS chunk), if any.
    std::optional<std::uint16_t> TransparentGrey;
};

// The PNG file for Fixture. Throws std::runtime_error with libpng's message when libpng refuses it.
std::vector<std::uint8_t> WritePng(const PngFixture& fixture);

// Recomputes the CRC of the chunk that holds byte Offset, so that damage inside it passes the CRC check.
void FixChunkCrc(std::vector<std::uint8_t>& png, std::size_t offset);

// Offset of the first byte of the data of the first chunk of type Type ("IDAT"), or 0 if there is none.
std::size_t ChunkData(const std::vector<std::uint8_t>& png, const char* type);

}  // namespace tilemint::test
