#include "platform/Png.hpp"

#include "base/LibPng.hpp"
#include "platform/Errors.hpp"
#include "platform/NonPng.hpp"

#include <png.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tilemint {
namespace {

constexpr std::array<std::uint8_t, 8> Signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// What the read callback touches. It is plain data because libpng leaves a failing call by longjmp,
// which must not skip a destructor.
struct ReadContext {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t offset;
};

void ReadBytes(png_structp png, png_bytep out, png_size_t count) {
    auto* context = static_cast<ReadContext*>(png_get_io_ptr(png));
    if (count > context->size - context->offset) png_error(png, "unexpected end of data");
    std::memcpy(out, context->data + context->offset, count);
    context->offset += count;
}

base::PngReadHandle CreateReader(base::PngErrorContext& errors, base::PngMemoryBudget& memory) {
    try {
        return base::CreatePngReader(errors, &memory);
    } catch (const std::bad_alloc&) {
        throw OutOfMemoryError();
    }
}

struct Header {
    png_uint_32 width, height;
    int bitDepth, colorType;
    bool transparency;
};

// Each phase holds only trivially destructible locals, as libpng may longjmp out of it.
bool ReadHeader(png_structp png, png_infop info, ReadContext& context, Header& header) {
    if (setjmp(png_jmpbuf(png)) != 0) return false;
    png_set_read_fn(png, &context, ReadBytes);
    // Damage libpng could read past (a zlib check failure, surplus or missing image data) would otherwise
    // yield wrong pixels without an error.
    png_set_benign_errors(png, 0);
    // libpng drops an optional chunk whose CRC fails and shows the rest; but such a chunk may be the
    // transparency or the palette's meaning, and bytes damaged on the way make the whole answer suspect.
    png_set_crc_action(png, PNG_CRC_DEFAULT, PNG_CRC_ERROR_QUIT);
    // Every optional chunk but tRNS (and every unknown one) is passed over: libpng would otherwise keep each
    // text, inflated, and the colour profile, none of which the pixels need.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_set_chunk_malloc_max(png, PngChunkLimit);
    png_read_info(png, info);
    png_get_IHDR(png, info, &header.width, &header.height, &header.bitDepth, &header.colorType, nullptr, nullptr,
                 nullptr);
    header.transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    return true;
}

bool ReadPixels(png_structp png, png_infop info, const Header& header, PixelFormat format, png_bytep* rows) {
    if (setjmp(png_jmpbuf(png)) != 0) return false;
    if (format != PixelFormat::Grey1) {
        png_set_scale_16(png);
        png_set_expand(png);  // palette to RGB, grey below 8 bits to 8, transparency to alpha
        if (format == PixelFormat::Rgba8) {
            if ((header.colorType & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(png);
            png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
        }
    }
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    png_read_image(png, rows);
    png_read_end(png, nullptr);
    return true;
}

PixelFormat FormatFor(const Header& h) {
    if (h.transparency || (h.colorType & (PNG_COLOR_MASK_COLOR | PNG_COLOR_MASK_ALPHA)) != 0) return PixelFormat::Rgba8;
    return h.bitDepth == 1 ? PixelFormat::Grey1 : PixelFormat::Grey8;
}

std::uint32_t BigEndian32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The first chunk other than image data that is longer than PngChunkLimit, walked over the chunk heads
// alone; nothing when there is none up to the end chunk or the bytes' end (a cut is libpng's to report).
// libpng refuses such a chunk itself only up to 1.6.4x, and only when it would keep it.
std::optional<std::string> OverlongChunk(std::span<const std::uint8_t> bytes) {
    for (std::size_t at = Signature.size(); bytes.size() - at >= 8;) {
        const std::uint32_t length = BigEndian32(bytes.data() + at);
        const std::string_view type(reinterpret_cast<const char*>(bytes.data() + at + 4), 4);
        if (type == "IEND") break;
        if (type != "IDAT" && length > PngChunkLimit) {
            const bool named = std::all_of(type.begin(), type.end(),
                                           [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
            return (named ? "a " + std::string(type) + " chunk" : std::string("a chunk")) + " of " +
                   std::to_string(length) + " bytes, longer than the " + std::to_string(PngChunkLimit / 1024) +
                   " KiB allowed";
        }
        at += 12 + std::size_t{length};  // length, type, data, CRC
        if (at > bytes.size()) break;
    }
    return std::nullopt;
}

[[noreturn]] void FailDamaged(const base::PngErrorContext& errors, const base::PngMemoryBudget& memory) {
    const std::string reason = memory.Refused ? "decoding it would take more than " +
                                                    std::to_string(PngWorkingMemoryLimit / (1024 * 1024)) +
                                                    " MiB of memory beside its pixels"
                                              : std::string(errors.Message);
    throw PngError(PngError::Kind::Damaged, "The PNG picture is incomplete or damaged (" + reason + ").");
}

// Hands the cost out on every path, the failing ones too.
class CostReport {
public:
    CostReport(const base::PngMemoryBudget& memory, PngDecodeCost* cost) : memory_(memory), cost_(cost) {}
    ~CostReport() {
        if (cost_ != nullptr) cost_->PeakWorkingBytes = memory_.Peak;
    }
    CostReport(const CostReport&) = delete;
    CostReport& operator=(const CostReport&) = delete;

private:
    const base::PngMemoryBudget& memory_;
    PngDecodeCost* cost_;
};

}  // namespace

Rgba PixelAt(const Picture& picture, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* row = picture.Pixels.data() + std::size_t{y} * picture.Stride;
    switch (picture.Format) {
        case PixelFormat::Grey1: {
            const std::uint8_t v = (row[x / 8] >> (7 - x % 8)) & 1 ? 255 : 0;
            return {v, v, v, 255};
        }
        case PixelFormat::Grey8:
            return {row[x], row[x], row[x], 255};
        case PixelFormat::Rgba8:
            break;
    }
    const std::uint8_t* p = row + std::size_t{x} * 4;
    return {p[0], p[1], p[2], p[3]};
}

Picture DecodePng(ResponseBuffer& stream, PngDecodeCost* cost) {
    const auto bytes = stream.Remaining();
    if (bytes.size() < Signature.size() || std::memcmp(bytes.data(), Signature.data(), Signature.size()) != 0)
        throw PngError(PngError::Kind::InvalidHeader, DescribeNonPng(bytes));

    if (const auto overlong = OverlongChunk(bytes))
        throw PngError(PngError::Kind::Damaged, "The PNG picture is incomplete or damaged (" + *overlong + ").");

    ReadContext context{bytes.data(), bytes.size(), 0};
    base::PngErrorContext errors;
    base::PngMemoryBudget memory{.Limit = PngWorkingMemoryLimit};
    const CostReport report(memory, cost);
    const base::PngReadHandle reader = CreateReader(errors, memory);
    const png_structp png = reader.Get().Png;
    const png_infop info = reader.Get().Info;
    Header header{};
    if (!ReadHeader(png, info, context, header)) FailDamaged(errors, memory);
    if (header.width > MaxPictureSide || header.height > MaxPictureSide)
        throw PngError(PngError::Kind::TooLarge, "The PNG picture is too large: " + std::to_string(header.width) +
                                                     " x " + std::to_string(header.height) + " pixels, at most " +
                                                     std::to_string(MaxPictureSide) + " a side are shown.");

    Picture picture;
    picture.Width = header.width;
    picture.Height = header.height;
    picture.Format = FormatFor(header);
    picture.Stride = picture.Format == PixelFormat::Grey1   ? (std::size_t{header.width} + 7) / 8
                     : picture.Format == PixelFormat::Grey8 ? std::size_t{header.width}
                                                            : std::size_t{header.width} * 4;
    std::vector<png_bytep> rows;
    try {
        picture.Pixels.resize(picture.Stride * header.height);
        rows.resize(header.height);
    } catch (const std::bad_alloc&) {
        throw OutOfMemoryError();
    }
    for (std::size_t y = 0; y < rows.size(); ++y) rows[y] = picture.Pixels.data() + y * picture.Stride;
    if (!ReadPixels(png, info, header, picture.Format, rows.data())) FailDamaged(errors, memory);
    stream.SetPosition(stream.Position() + context.offset);
    return picture;
}

}  // namespace tilemint
