#pragma once
// Writes PNG fixtures with libpng, so the decoder is checked against an independent encoder.

#include <png.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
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

// One whole chunk: length, Type (four letters), Data and its CRC.
std::vector<std::uint8_t> Chunk(std::string_view type, std::span<const std::uint8_t> data);

// Png with Copies copies of Chunk (whole, as Chunk makes it) put in just before its first chunk of type
// Before ("IDAT" or "IEND"). Throws std::invalid_argument when Png has no such chunk.
std::vector<std::uint8_t> InsertChunks(const std::vector<std::uint8_t>& png, std::string_view before,
                                       const std::vector<std::uint8_t>& chunk, std::size_t copies = 1);

// A zlib stream (as in zTXt, iTXt and iCCP) that inflates to Size bytes of Byte.
std::vector<std::uint8_t> CompressedRun(std::size_t size, std::uint8_t byte);

}  // namespace tilemint::test
