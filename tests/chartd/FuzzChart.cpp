// libFuzzer target: any bytes as the query string of /chart, through the service's answer: parsing,
// rendering in every format (the query may name one with chof), the validate report and caching. A PNG
// answer's image data must inflate (libdeflate checks codes, distances and the Adler-32) to exactly its
// rows. Built in the fuzz configuration (TILEMINT_FUZZ=ON, clang), see tests/fuzz/CMakeLists.txt.
#include "Ask.hpp"
#include "chartd/service/Service.hpp"

#include <libdeflate.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

std::uint32_t U32(const unsigned char* at) {
    return std::uint32_t(at[0]) << 24 | std::uint32_t(at[1]) << 16 | std::uint32_t(at[2]) << 8 | at[3];
}

// The writer puts IHDR first and the image data in one IDAT chunk.
void CheckImageData(const std::string& body) {
    const auto* png = reinterpret_cast<const unsigned char*>(body.data());
    if (body.size() < 33 || std::memcmp(png, "\x89PNG\r\n\x1a\n", 8) != 0 || png[24] != 1) std::abort();
    const std::uint32_t width = U32(png + 16), height = U32(png + 20);
    for (std::size_t at = 8; at + 12 <= body.size();) {
        const std::uint32_t size = U32(png + at);
        if (std::memcmp(png + at + 4, "IDAT", 4) == 0) {
            const std::size_t expected = std::size_t(height) * ((width + 7) / 8 + 1);
            std::vector<unsigned char> rows(expected);
            static const std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> inflater(
                libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
            if (libdeflate_zlib_decompress(inflater.get(), png + at + 8, size, rows.data(), expected, nullptr) !=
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
    const std::string target = "/chart?" + std::string(reinterpret_cast<const char*>(data), size);
    // Only the answers a client can cause; anything else (std::runtime_error) escapes and is reported.
    const HttpAnswer answer = chartd_test::Ask(HttpRequest{.Method = "GET", .Target = target});
    if (answer.Status != 200 && answer.Status != 400 && answer.Status != 414) std::abort();
    if (answer.Status == 200 && answer.Body.empty()) std::abort();
    if (answer.Status == 200 && answer.ContentType == "image/png") CheckImageData(answer.Body);
    return 0;
}
