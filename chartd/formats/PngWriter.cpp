#include "chartd/formats/PngWriter.hpp"

#include "chartd/formats/RowDeflate.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>

#include <libdeflate.h>

namespace tilemint::chartd {
namespace {

constexpr unsigned char FilterNone = 0;
constexpr std::size_t RowSlack = 8;  // room after the last row for RowPainter's last word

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

// A module row's pixels, most significant bit first, light 1 and dark 0, the bits past the width light:
// each module's pixels shifted into a word at once, and the word stored when full.
class RowPainter {
public:
    RowPainter(const Layout& layout, std::size_t rowBytes)
            : layout_(layout), right_(int(rowBytes * 8) - layout.CodeLeft - layout.Modules * layout.Scale) {
        const int scale = layout.Scale;
        if (Group * scale > MaxPut) return;
        const std::uint64_t ones = (std::uint64_t{1} << scale) - 1;
        for (unsigned dark = 0; dark < 1u << Group; ++dark)
            for (int module = Group - 1; module >= 0; --module)
                groups_[dark] = groups_[dark] << scale | (dark >> module & 1 ? 0 : ones);
    }

    void Paint(unsigned char* row, const std::uint8_t* modules) const {
        Bits bits{row};
        bits.Light(layout_.CodeLeft);
        const int scale = layout_.Scale;
        if (scale <= MaxPut) {
            int module = 0;
            if (Group * scale <= MaxPut)
                for (; module + Group <= layout_.Modules; module += Group)
                    bits.Put(groups_[unsigned(modules[module]) << 3 | unsigned(modules[module + 1]) << 2 |
                                     unsigned(modules[module + 2]) << 1 | modules[module + 3]],
                             Group * scale);
            const std::uint64_t ones = (std::uint64_t{1} << scale) - 1;
            for (; module < layout_.Modules; ++module)
                bits.Put(ones & (std::uint64_t{modules[module]} - 1), scale);  // a dark module is 1
        } else {
            for (int module = 0; module < layout_.Modules; ++module)
                if (modules[module] != 0)
                    bits.Dark(scale);
                else
                    bits.Light(scale);
        }
        bits.Light(right_);
        bits.Finish();
    }

private:
    static constexpr int MaxPut = 56;
    // Modules painted at once, by a table of their pixels (when they fit in one Put): a module row is
    // a few dozen modules, and a Put a module was most of the row's work.
    static constexpr int Group = 4;

    struct Bits {
        unsigned char* Out;
        std::uint64_t Pending = 0;  // the low Count bits
        int Count = 0;

        // count 1..MaxPut bits, the first the highest.
        void Put(std::uint64_t value, int count) {
            if (Count + count < 64) {
                Pending = Pending << count | value;
                Count += count;
                return;
            }
            const int room = 64 - Count, rest = count - room;
            const std::uint64_t word = Pending << room | value >> rest;
            const std::uint64_t bigEndian = std::endian::native == std::endian::little ? __builtin_bswap64(word) : word;
            std::memcpy(Out, &bigEndian, sizeof bigEndian);
            Out += 8;
            Pending = value;
            Count = rest;
        }
        void Light(int count) {
            for (; count > MaxPut; count -= MaxPut) Put((std::uint64_t{1} << MaxPut) - 1, MaxPut);
            if (count > 0) Put((std::uint64_t{1} << count) - 1, count);
        }
        void Dark(int count) {
            for (; count > MaxPut; count -= MaxPut) Put(0, MaxPut);
            if (count > 0) Put(0, count);
        }
        // The row ends on a whole byte. Its last bytes go out in one word, past the row into the next,
        // which is painted after it (and past the last row into RowSlack).
        void Finish() {
            if (Count == 0) return;
            const std::uint64_t word = Pending << (64 - Count);
            const std::uint64_t bigEndian = std::endian::native == std::endian::little ? __builtin_bswap64(word) : word;
            std::memcpy(Out, &bigEndian, sizeof bigEndian);
            Out += Count / 8;
            Count = 0;
        }
    };

    Layout layout_;
    std::uint64_t groups_[1 << Group] = {};  // the pixels of Group modules, the first the highest bit of the index
    int right_;                              // light pixels after the code, to the end of the row's last byte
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
    const auto rows =
        std::make_unique_for_overwrite<unsigned char[]>(stride * (std::size_t(layout.Modules) + 2) + RowSlack);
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

std::vector<unsigned char> WritePng(const Chart& chart) {
    std::vector<unsigned char> out;
    AppendPicture(out, chart.Symbol, chart.Layout, chart.Dark, chart.Light);
    return out;
}

void AppendPng(std::string& out, const Chart& chart) {
    AppendPicture(out, chart.Symbol, chart.Layout, chart.Dark, chart.Light);
}

}  // namespace tilemint::chartd
