// libFuzzer target: any bytes as the body of an answer, through PNG decoding.
// Built in the fuzz configuration (TILEMINT_FUZZ=ON, clang), see tests/fuzz/CMakeLists.txt.
#include "platform/Errors.hpp"
#include "platform/Png.hpp"

#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tilemint;
    try {
        ResponseBuffer buffer(std::span<const std::uint8_t>(data, size));
        const Picture picture = DecodePng(buffer);
        if (picture.Width == 0 || picture.Height == 0 || picture.Width > MaxPictureSide ||
            picture.Height > MaxPictureSide || picture.Pixels.size() != picture.Stride * picture.Height)
            std::abort();
        // Every pixel must be readable.
        (void)PixelAt(picture, picture.Width - 1, picture.Height - 1);
    } catch (const PngError&) {
    } catch (const OutOfMemoryError&) {}
    return 0;
}
