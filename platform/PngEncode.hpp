#pragma once
// PNG encoding: a decoded picture written back as a PNG file's bytes.

#include "platform/Png.hpp"

#include <cstdint>
#include <vector>

namespace tilemint {

// picture (Width and Height each at least 1, Pixels holding Height rows of Stride bytes, each row's
// pixels at its start) as the bytes of one PNG file of the same size and pixels, in the same form: Grey1
// as 1-bit grey, Grey8 as 8-bit grey, Rgba8 as 8-bit RGBA; DecodePng reads the same pixels back. Throws
// OutOfMemoryError when memory runs out, and tilemint::Error for a picture without its pixels (no width or
// height, a Stride shorter than a row, fewer than Height rows) or, with libpng's message, one it refuses.
std::vector<std::uint8_t> EncodePng(const Picture& picture);

}  // namespace tilemint
