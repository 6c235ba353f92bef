#include "PngWriter.hpp"

#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tilemint::test {
namespace {

struct WriteState {
    std::vector<std::uint8_t>* out;
    char message[128];
};

void AppendBytes(png_structp png, png_bytep data, png_size_t size) {
    auto* state = static_cast<WriteState*>(png_get_io_ptr(png));
    state->out->insert(state->out->end(), data, data + size);
}

void NoFlush(png_structp) {}

void OnError(png_structp png, png_const_charp message) {
    auto* state = static_cast<WriteState*>(png_get_error_ptr(png));
    std::strncpy(state->message, message, sizeof state->message - 1);
    png_longjmp(png, 1);
}

std::uint32_t ReadU32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           b[at + 3];
}

// Calls fn(chunkStart, length) for each chunk; stops when fn returns true.
template <typename Fn>
void ForEachChunk(const std::vector<std::uint8_t>& png, Fn fn) {
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::uint32_t length = ReadU32(png, at);
        if (fn(at, length)) return;
        at += 12 + std::size_t{length};
    }
}

}  // namespace

std::vector<std::uint8_t> WritePng(const PngFixture& fixture) {
    std::vector<std::uint8_t> out;
    std::vector<png_bytep> rows;
    for (const auto& row : fixture.Rows) rows.push_back(const_cast<png_bytep>(row.data()));
    WriteState state{&out, {}};

    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, OnError, nullptr);
    if (png == nullptr) throw std::runtime_error("png_create_write_struct failed");
    png_infop info = png_create_info_struct(png);
    if (info == nullptr || setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error(std::string("libpng: ") + state.message);
    }
    png_set_write_fn(png, &state, AppendBytes, NoFlush);
    png_set_IHDR(png, info, fixture.Width, fixture.Height, fixture.BitDepth, fixture.ColorType,
                 fixture.Interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (!fixture.Palette.empty())
        png_set_PLTE(png, info, fixture.Palette.data(), static_cast<int>(fixture.Palette.size()));
    if (!fixture.PaletteAlpha.empty())
        png_set_tRNS(png, info, fixture.PaletteAlpha.data(), static_cast<int>(fixture.PaletteAlpha.size()), nullptr);
    png_set_rows(png, info, rows.data());
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

void FixChunkCrc(std::vector<std::uint8_t>& png, std::size_t offset) {
    ForEachChunk(png, [&](std::size_t at, std::uint32_t length) {
        if (offset < at || offset >= at + 12 + length) return false;
        const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, png.data() + at + 4, 4 + length));
        for (int i = 0; i < 4; ++i) png[at + 8 + length + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
        return true;
    });
}

std::size_t ChunkData(const std::vector<std::uint8_t>& png, const char* type) {
    std::size_t found = 0;
    ForEachChunk(png, [&](std::size_t at, std::uint32_t) {
        if (std::memcmp(png.data() + at + 4, type, 4) != 0) return false;
        found = at + 8;
        return true;
    });
    return found;
}

}  // namespace tilemint::test
