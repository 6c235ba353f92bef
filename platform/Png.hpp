#pragma once
// PNG decoding: one picture from a stream's position, checked whole before it is handed out.

#include "platform/ResponseBuffer.hpp"

#include <cstdint>
#include <vector>

namespace tilemint {

// A decoded picture: Width x Height pixels, rows top to bottom, each pixel four bytes R, G, B, A
// (8 bits each, alpha not premultiplied), no padding between rows.
struct Picture {
    std::uint32_t Width = 0;
    std::uint32_t Height = 0;
    std::vector<std::uint8_t> Rgba;
};

// Largest width and height accepted, each; larger pictures are refused from their header alone.
inline constexpr std::uint32_t MaxPictureSide = 8192;

// Decodes one PNG picture that starts at Stream's position and advances the position past what was read
// (to the end of the stream). Every colour type, bit depth and interlacing is accepted and converted
// to RGBA 8-bit. Raises PngError with kind
//   InvalidHeader when the bytes do not begin with the PNG signature (also an empty or short stream),
//   Damaged       when the data is cut short or damaged in any way libpng notices, even where it could
//                 carry on (a CRC or zlib check failure, a missing chunk): no damaged picture is returned,
//   TooLarge      when the header's width or height exceeds MaxPictureSide, before pixel memory is taken;
// and OutOfMemoryError when memory for the pixels cannot be had.
Picture DecodePng(ResponseBuffer& stream);

}  // namespace tilemint
