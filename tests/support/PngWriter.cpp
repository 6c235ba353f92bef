/*
 * Builds PNG files in memory for tests and patches them at chunk level. WritePng runs libpng's
 * writer over a fixture and gathers the output in a vector, while Write keeps the calls that may
 * jump out apart from objects with destructors. The chunk helpers work on finished bytes:
 * ForEachChunk walks the file, FixChunkCrc and ChunkData search through it, and InsertChunks
 * splices in what Chunk has built. CompressedRun makes zlib data to put inside such chunks.
 */
#include "PngWriter.hpp"

#include "base/LibPng.hpp"

#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tilemint::test {
namespace {

std::uint32_t ReadU32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           b[at + 3];
}

// Calls fn(chunkStart, length) for each chunk; stops when fn returns true.
template <typename Fn>
void ForEachChunk(const std::vector<std::uint8_t>& png, Fn fn) {
    // The walk starts after the 8-byte PNG signature. Twelve bytes are the least a chunk takes
    // (length, type and CRC), so the condition also keeps ReadU32 within the vector.
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::uint32_t length = ReadU32(png, at);
        if (fn(at, length)) return;
        // Widened before the sum, because a length near 2^32 would wrap in 32 bits and send the
        // walk backwards.
        at += 12 + std::size_t{length};
    }
}

// Everything libpng may jump out of happens here, with no object that has a destructor in scope.
bool Write(png_structp png, png_infop info, const PngFixture& fixture, png_bytepp rows) {
    // An error raised in the calls below lands here a second time with a nonzero value, which
    // becomes the false that WritePng turns into an exception.
    if (setjmp(png_jmpbuf(png)) != 0) return false;
    png_set_IHDR(png, info, fixture.Width, fixture.Height, fixture.BitDepth, fixture.ColorType,
                 fixture.Interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (!fixture.Palette.empty())
        png_set_PLTE(png, info, fixture.Palette.data(), static_cast<int>(fixture.Palette.size()));
    if (!fixture.PaletteAlpha.empty())
        png_set_tRNS(png, info, fixture.PaletteAlpha.data(), static_cast<int>(fixture.PaletteAlpha.size()), nullptr);
    if (fixture.TransparentGrey) {
        png_color_16 grey{};
        grey.gray = *fixture.TransparentGrey;
        png_set_tRNS(png, info, nullptr, 0, &grey);
    }
    png_set_rows(png, info, rows);
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    return true;
}

}  // namespace

std::vector<std::uint8_t> WritePng(const PngFixture& fixture) {
    std::vector<std::uint8_t> out;
    std::vector<png_bytep> rows;
    for (const auto& row : fixture.Rows) rows.push_back(const_cast<png_bytep>(row.data()));
    // Declared before the writer, so it is destroyed after it and its message can still be read
    // for the exception.
    base::PngErrorContext errors;
    const base::PngWriteHandle writer = base::CreatePngWriter(errors);
    png_set_write_fn(writer.Get().Png, &out, base::AppendPngBytes, base::FlushNothing);
    if (!Write(writer.Get().Png, writer.Get().Info, fixture, rows.data()))
        throw std::runtime_error(std::string("libpng: ") + errors.Message);
    return out;
}

void FixChunkCrc(std::vector<std::uint8_t>& png, std::size_t offset) {
    ForEachChunk(png, [&](std::size_t at, std::uint32_t length) {
        // The range takes in the chunk's length, type, data and CRC: a 13-byte IHDR at 8 covers
        // offsets 8 to 32.
        if (offset < at || offset >= at + 12 + length) return false;
        // A PNG CRC covers type and data but not the length field, hence the start at + 4 and the
        // size 4 + length.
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
    // Zero cannot be a real result: the first chunk starts at 8, so its data starts at 16.
    return found;
}

std::vector<std::uint8_t> Chunk(std::string_view type, std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> chunk;
    const auto length = static_cast<std::uint32_t>(data.size());
    for (int i = 0; i < 4; ++i) chunk.push_back(static_cast<std::uint8_t>(length >> (24 - 8 * i)));
    chunk.insert(chunk.end(), type.begin(), type.end());
    chunk.insert(chunk.end(), data.begin(), data.end());
    const auto crc = static_cast<std::uint32_t>(crc32(0, chunk.data() + 4, static_cast<uInt>(4 + data.size())));
    for (int i = 0; i < 4; ++i) chunk.push_back(static_cast<std::uint8_t>(crc >> (24 - 8 * i)));
    return chunk;
}

std::vector<std::uint8_t> InsertChunks(const std::vector<std::uint8_t>& png, std::string_view before,
                                       const std::vector<std::uint8_t>& chunk, std::size_t copies) {
    const std::size_t at = ChunkData(png, std::string(before).c_str());
    if (at == 0) throw std::invalid_argument("no " + std::string(before) + " chunk");
    // ChunkData points at the data, so 8 bytes back is the chunk's length field, the place where
    // the copies belong.
    std::vector<std::uint8_t> out(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(at - 8));
    out.reserve(png.size() + chunk.size() * copies);
    for (std::size_t i = 0; i < copies; ++i) out.insert(out.end(), chunk.begin(), chunk.end());
    out.insert(out.end(), png.begin() + static_cast<std::ptrdiff_t>(at - 8), png.end());
    return out;
}

std::vector<std::uint8_t> CompressedRun(std::size_t size, std::uint8_t byte) {
    const std::vector<std::uint8_t> zeros(size, byte);
    std::vector<std::uint8_t> out(compressBound(static_cast<uLong>(size)));
    uLongf length = static_cast<uLongf>(out.size());
    if (compress2(out.data(), &length, zeros.data(), static_cast<uLong>(size), Z_BEST_COMPRESSION) != Z_OK)
        throw std::runtime_error("zlib could not compress");
    // compress2 has replaced the upper bound in length with the size it really used.
    out.resize(length);
    return out;
}

}  // namespace tilemint::test
