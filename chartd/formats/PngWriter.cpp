#include "chartd/formats/PngWriter.hpp"

#include "chartd/formats/RowDeflate.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include <libdeflate.h>

namespace tilemint::chartd {
namespace {

constexpr unsigned char FilterNone = 0;

void PutU32(unsigned char* at, std::uint32_t value) {
    at[0] = static_cast<unsigned char>(value >> 24);
    at[1] = static_cast<unsigned char>(value >> 16);
    at[2] = static_cast<unsigned char>(value >> 8);
    at[3] = static_cast<unsigned char>(value);
}

template <class Bytes>
unsigned char* BytesAt(Bytes& out, std::size_t at) {
    return reinterpret_cast<unsigned char*>(out.data()) + at;
}

// Opens a chunk: its length (filled in by CloseChunk) and type.
template <class Bytes>
std::size_t OpenChunk(Bytes& out, const char (&type)[5]) {
    const std::size_t start = out.size();
    out.resize(start + 8);
    std::memcpy(BytesAt(out, start + 4), type, 4);
    return start;
}

// Fills in the length and appends the CRC of type and data.
template <class Bytes>
void CloseChunk(Bytes& out, std::size_t start) {
    const std::size_t size = out.size() - start - 8;
    PutU32(BytesAt(out, start), std::uint32_t(size));
    const std::uint32_t crc = libdeflate_crc32(0, BytesAt(out, start + 4), 4 + size);
    out.resize(out.size() + 4);
    PutU32(BytesAt(out, out.size() - 4), crc);
}

template <class Bytes>
void AppendChunk(Bytes& out, const char (&type)[5], const unsigned char* data, std::size_t size) {
    const std::size_t start = OpenChunk(out, type);
    out.insert(out.end(), data, data + size);
    CloseChunk(out, start);
}

// Where each module's pixels fall in a row's bytes, the same for every row: one piece for each byte a
// module touches (most significant bit first; light is 1, dark 0), and the row with the code's pixels
// dark, from which each module row starts.
class RowPainter {
public:
    RowPainter(const Layout& layout, std::size_t rowBytes) : base_(rowBytes, 0xFF) {
        pieces_.reserve(std::size_t(layout.Modules) * std::size_t(layout.Scale / 8 + 2));
        for (int module = 0; module < layout.Modules; ++module) {
            const int end = layout.CodeLeft + (module + 1) * layout.Scale;
            for (int x = layout.CodeLeft + module * layout.Scale; x < end;) {
                const int byte = x >> 3, stop = std::min(end, (byte + 1) * 8);
                const auto mask = static_cast<unsigned char>((0xFFu >> (x & 7)) & (0xFFu << ((byte + 1) * 8 - stop)));
                pieces_.push_back({std::uint16_t(module), std::uint16_t(byte), mask});
                base_[std::size_t(byte)] &= static_cast<unsigned char>(~mask);
                x = stop;
            }
        }
    }

    void Paint(unsigned char* row, const std::uint8_t* modules) const {
        std::memcpy(row, base_.data(), base_.size());
        for (const Piece& piece : pieces_)
            row[piece.Byte] |= static_cast<unsigned char>(piece.Mask & (modules[piece.Module] != 0 ? 0 : 0xFF));
    }

private:
    struct Piece {
        std::uint16_t Module;
        std::uint16_t Byte;
        unsigned char Mask;
    };
    std::vector<unsigned char> base_;
    std::vector<Piece> pieces_;
};

template <class Bytes>
void AppendPicture(Bytes& out, const QrSymbol& symbol, const Layout& layout, Colour dark, Colour light) {
    static constexpr unsigned char Signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    const bool palette = dark != Black || light != White;

    // The distinct rows, unfiltered, and how often each shows: the light band above the code, each module
    // row Scale times, and the light band below.
    const std::size_t rowBytes = (std::size_t(layout.Width) + 7) / 8;
    const std::size_t stride = rowBytes + 1;
    const int codeBottom = layout.CodeTop + layout.Modules * layout.Scale;
    std::vector<std::size_t> repeats;
    repeats.reserve(std::size_t(layout.Modules) + 2);
    const auto rows = std::make_unique_for_overwrite<unsigned char[]>(stride * (std::size_t(layout.Modules) + 2));
    const RowPainter painter(layout, rowBytes);
    auto add = [&](const std::uint8_t* modules, int count) {
        unsigned char* row = rows.get() + repeats.size() * stride;
        row[0] = FilterNone;
        if (modules == nullptr)
            std::memset(row + 1, 0xFF, rowBytes);
        else
            painter.Paint(row + 1, modules);
        repeats.push_back(std::size_t(count));
    };
    if (layout.CodeTop > 0) add(nullptr, layout.CodeTop);
    for (int module = 0; module < layout.Modules; ++module)
        add(symbol.Dark.data() + std::size_t(module) * std::size_t(symbol.Modules), layout.Scale);
    if (codeBottom < layout.Height) add(nullptr, layout.Height - codeBottom);

    out.reserve(out.size() + 1024 + stride * repeats.size());
    out.insert(out.end(), Signature, Signature + sizeof Signature);
    unsigned char header[13] = {};
    PutU32(header, std::uint32_t(layout.Width));
    PutU32(header + 4, std::uint32_t(layout.Height));
    header[8] = 1;                // bit depth
    header[9] = palette ? 3 : 0;  // indexed colour or greyscale; compression, filter, interlace stay 0
    AppendChunk(out, "IHDR", header, sizeof header);
    if (palette) {
        // Index 0 is dark and 1 light: the same bits as the greyscale picture.
        const unsigned char entries[6] = {dark.R, dark.G, dark.B, light.R, light.G, light.B};
        AppendChunk(out, "PLTE", entries, sizeof entries);
        if (dark.A != 255 || light.A != 255) {
            const unsigned char alphas[2] = {dark.A, light.A};
            AppendChunk(out, "tRNS", alphas, sizeof alphas);
        }
    }
    const std::size_t idat = OpenChunk(out, "IDAT");
    AppendZlibRows(out, rows.get(), stride, repeats);
    CloseChunk(out, idat);
    AppendChunk(out, "IEND", nullptr, 0);
}

}  // namespace

std::vector<unsigned char> WritePng(const QrSymbol& symbol, const Layout& layout, Colour dark, Colour light) {
    std::vector<unsigned char> out;
    AppendPicture(out, symbol, layout, dark, light);
    return out;
}

std::vector<unsigned char> RenderChart(const ChartRequest& request) {
    const QrSymbol symbol = EncodeSymbol(request);
    return WritePng(symbol, LayoutChart(symbol.Modules, request.Margin, request.Width, request.Height), request.Dark,
                    request.Light);
}

void AppendPng(std::string& out, const QrSymbol& symbol, const Layout& layout, Colour dark, Colour light) {
    AppendPicture(out, symbol, layout, dark, light);
}

}  // namespace tilemint::chartd
