#pragma once
// PNG decoding: one picture from a stream's position, checked whole before it is handed out.

#include "platform/ResponseBuffer.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tilemint {

// How the pixels of a Picture are laid out; rows run top to bottom, each Stride bytes long.
enum class PixelFormat {
    Grey1,  // 1 bit a pixel, leftmost pixel in the most significant bit, 0 black and 1 white
    Grey8,  // 1 byte a pixel, 0 black to 255 white
    Rgba8,  // 4 bytes a pixel: R, G, B, A, alpha not premultiplied
};

struct Picture {
    std::uint32_t Width = 0;
    std::uint32_t Height = 0;
    PixelFormat Format = PixelFormat::Rgba8;
    std::size_t Stride = 0;
    std::vector<std::uint8_t> Pixels;  // Height * Stride bytes
};

struct Rgba {
    std::uint8_t R, G, B, A;
    friend bool operator==(const Rgba&, const Rgba&) = default;
};

// The colour of the pixel at X, Y (each below the picture's width and height).
Rgba PixelAt(const Picture& picture, std::uint32_t x, std::uint32_t y);

// Largest width and height accepted, each; larger pictures are refused from their header alone.
inline constexpr std::uint32_t MaxPictureSide = 8192;

// Decodes one PNG picture that starts at Stream's position, reading through its end chunk, and leaves the
// position after the bytes read. Every colour type, bit depth and interlacing is accepted: 1-bit grey stays
// Grey1, other grey without transparency becomes Grey8, everything else Rgba8; 16-bit samples are scaled
// to 8 bits; no gamma or colour-profile correction is applied. Raises PngError with kind
//   InvalidHeader when the bytes do not begin with the PNG signature (also an empty or short stream),
//                 with DescribeNonPng's message, which quotes a text answer's own words,
//   Damaged       when the data is cut short or damaged in any way libpng notices, even where it could
//                 carry on (a CRC failure in any chunk, an optional one such as tRNS too, a zlib
//                 check failure, missing or extra image data): no damaged
//                 picture is returned; the message carries libpng's own text,
//   TooLarge      when the header's width or height exceeds MaxPictureSide, before pixel memory is taken;
// and OutOfMemoryError when memory for the pixels cannot be had. The stream's position is unchanged on error.
Picture DecodePng(ResponseBuffer& stream);

}  // namespace tilemint
