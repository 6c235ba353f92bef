// libFuzzer target: any bytes as the query string of /chart, through parsing and rendering. Every
// picture's image data must inflate (libdeflate checks codes, distances and the Adler-32) to exactly
// its rows. Built with clang by tests/fuzz/run-fuzz.sh, not by the main build.
#include "chartd/Query.hpp"
#include "chartd/Render.hpp"

#include <libdeflate.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace {

std::uint32_t U32(const unsigned char* at) {
    return std::uint32_t(at[0]) << 24 | std::uint32_t(at[1]) << 16 | std::uint32_t(at[2]) << 8 | at[3];
}

// The writer puts IHDR first and the image data in one IDAT chunk.
void CheckImageData(const std::vector<unsigned char>& png) {
    if (png.size() < 33 || std::memcmp(png.data(), "\x89PNG\r\n\x1a\n", 8) != 0) std::abort();
    const std::uint32_t width = U32(&png[16]), height = U32(&png[20]);
    if (png[24] != 1) std::abort();
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::uint32_t size = U32(&png[at]);
        if (std::memcmp(&png[at + 4], "IDAT", 4) == 0) {
            const std::size_t expected = std::size_t(height) * ((width + 7) / 8 + 1);
            std::vector<unsigned char> rows(expected);
            static const std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> inflater(
                libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
            if (libdeflate_zlib_decompress(inflater.get(), &png[at + 8], size, rows.data(), expected, nullptr) !=
                LIBDEFLATE_SUCCESS)
                std::abort();
            return;
        }
        at += 12 + size;
    }
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tilemint::chartd;
    const std::string_view query(reinterpret_cast<const char*>(data), size);
    try {
        CheckImageData(RenderChart(ParseChartQuery(query)));
    } catch (const RequestError& error) {
        // Only the answers a client can cause; anything else (std::runtime_error) escapes and is reported.
        if (error.Status() != 400 && error.Status() != 414) std::abort();
    }
    return 0;
}
