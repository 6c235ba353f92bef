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

// The colour of the pixel at x, y (each below the picture's width and height).
Rgba PixelAt(const Picture& picture, std::uint32_t x, std::uint32_t y);

// Largest width and height accepted, each; larger pictures are refused from their header alone.
inline constexpr std::uint32_t MaxPictureSide = 8192;
// Longest chunk accepted, the image data aside (whose length the picture's size bounds): a longer one is
// refused as damaged before it is read. Only the palette and the transparency are kept, under 1 KiB each.
inline constexpr std::size_t PngChunkLimit = 1024 * 1024;
// Most memory libpng and zlib may hold at once while decoding one picture, beside its pixels; a picture of
// MaxPictureSide a side needs well under 1 MiB of it. A picture that would need more is refused as damaged.
inline constexpr std::size_t PngWorkingMemoryLimit = 8 * 1024 * 1024;

// What decoding one picture took, for callers that watch memory.
struct PngDecodeCost {
    std::size_t PeakWorkingBytes = 0;  // the most libpng and zlib held at once, at most PngWorkingMemoryLimit
};

// Decodes one PNG picture that starts at stream's position, reading through its end chunk, and leaves the
// position after the bytes read. Every colour type, bit depth and interlacing is accepted: 1-bit grey stays
// Grey1, other grey without transparency becomes Grey8, everything else Rgba8; 16-bit samples are scaled
// to 8 bits; no gamma or colour-profile correction is applied. Of the optional chunks only the transparency
// (tRNS) is read: text, colour profiles and every other one are passed over unread beyond their CRC, so
// that memory and time stay bounded by the answer's length and the picture's size. When cost is given it
// receives what the decoding took, also when it fails. Throws PngError with kind
//   InvalidHeader when the bytes do not begin with the PNG signature (also an empty or short stream),
//                 with DescribeNonPng's message, which quotes a text answer's own words,
//   Damaged       when the data is cut short or damaged in any way libpng notices, even where it could
//                 carry on (a CRC failure in any chunk, an optional one such as tRNS too, a zlib
//                 check failure, missing or extra image data), or holds a chunk longer than PngChunkLimit
//                 or needs more than PngWorkingMemoryLimit to decode: no damaged picture is returned; the
//                 message carries libpng's own text, or names the memory limit,
//   TooLarge      when the header's width or height exceeds MaxPictureSide, before pixel memory is taken;
// and OutOfMemoryError when memory for the pixels cannot be had. The stream's position is unchanged on error.
Picture DecodePng(ResponseBuffer& stream, PngDecodeCost* cost = nullptr);

}  // namespace tilemint
