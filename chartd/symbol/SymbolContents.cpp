#include "chartd/symbol/SymbolContents.hpp"

#include "chartd/symbol/MaskChoice.hpp"

#include <algorithm>
#include <stdexcept>

namespace tilemint::chartd {
namespace {

// The error correction block structure of ISO/IEC 18004, table 9: for each level (L, M, Q, H) and
// version 1..40, the error correction codewords of each block and the number of blocks.
constexpr std::uint8_t EccPerBlock[4][40] = {
    {7,  10, 15, 20, 26, 18, 20, 24, 30, 18, 20, 24, 26, 30, 22, 24, 28, 30, 28, 28,
     28, 28, 30, 30, 26, 28, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {10, 16, 26, 18, 24, 16, 18, 22, 22, 26, 30, 22, 22, 24, 24, 28, 28, 26, 26, 26,
     26, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28},
    {13, 22, 18, 26, 18, 24, 18, 22, 20, 24, 28, 26, 24, 20, 30, 24, 28, 28, 26, 30,
     28, 30, 30, 30, 30, 28, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {17, 28, 22, 16, 22, 28, 26, 26, 24, 28, 24, 28, 22, 24, 24, 30, 28, 28, 26, 28,
     30, 24, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
};
constexpr std::uint8_t Blocks[4][40] = {
    {1, 1, 1, 1,  1,  2,  2,  2,  2,  4,  4,  4,  4,  4,  6,  6,  6,  6,  7,  8,
     8, 9, 9, 10, 12, 12, 12, 13, 14, 15, 16, 17, 18, 19, 19, 20, 21, 22, 24, 25},
    {1,  1,  1,  2,  2,  4,  4,  4,  5,  5,  5,  8,  9,  9,  10, 10, 11, 13, 14, 16,
     17, 17, 18, 20, 21, 23, 25, 26, 28, 29, 31, 33, 35, 37, 38, 40, 43, 45, 47, 49},
    {1,  1,  2,  2,  4,  4,  6,  6,  8,  8,  8,  10, 12, 16, 12, 17, 16, 18, 21, 20,
     23, 23, 25, 27, 29, 34, 34, 35, 38, 40, 43, 45, 48, 51, 53, 56, 59, 62, 65, 68},
    {1,  1,  2,  4,  4,  4,  5,  6,  8,  8,  11, 11, 16, 16, 18, 16, 19, 21, 25, 25,
     25, 34, 30, 32, 35, 37, 40, 42, 45, 48, 51, 54, 57, 60, 63, 66, 70, 74, 77, 81},
};

constexpr char AlphanumericCharacters[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:";

std::runtime_error Unreadable(const std::string& why) {
    return std::runtime_error("the QR code symbol does not read back: " + why);
}

// Finder patterns with their separators and the format areas beside them, timing patterns,
// alignment patterns and version information: every module that holds no data.
std::vector<bool> FunctionModules(int version, int size) {
    std::vector<bool> function(std::size_t(size) * std::size_t(size));
    const auto mark = [&](int top, int left, int rows, int columns) {
        for (int row = top; row < top + rows; ++row)
            for (int column = left; column < left + columns; ++column)
                function[std::size_t(row) * std::size_t(size) + std::size_t(column)] = true;
    };
    mark(0, 0, 9, 9);
    mark(0, size - 8, 9, 8);
    mark(size - 8, 0, 8, 9);
    mark(6, 0, 1, size);
    mark(0, 6, size, 1);
    if (version >= 2) {
        // Evenly spaced from 6 to size - 7, on even steps, except version 32's irregular one.
        const int count = version / 7 + 2;
        const int step = version == 32 ? 26 : (size - 13 + 2 * (count - 1) - 1) / (2 * (count - 1)) * 2;
        std::vector<int> centres{6};
        for (int i = count - 2; i >= 0; --i) centres.push_back(size - 7 - i * step);
        const int last = size - 7;
        for (int row : centres)
            for (int column : centres) {
                const bool onFinder =
                    (row == 6 && column == 6) || (row == 6 && column == last) || (row == last && column == 6);
                if (!onFinder) mark(row - 2, column - 2, 5, 5);
            }
    }
    if (version >= 7) {
        mark(0, size - 11, 6, 3);
        mark(size - 11, 0, 3, 6);
    }
    return function;
}

class BitReader {
public:
    explicit BitReader(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
    int Left() const noexcept { return int(bytes_.size() * 8) - position_; }
    int Position() const noexcept { return position_; }
    int Read(int bits) {
        if (bits > Left()) throw Unreadable("a segment runs past the data");
        int value = 0;
        for (int i = 0; i < bits; ++i, ++position_)
            value = value << 1 | ((bytes_[std::size_t(position_ >> 3)] >> (7 - (position_ & 7))) & 1);
        return value;
    }

private:
    const std::vector<std::uint8_t>& bytes_;
    int position_ = 0;
};

int CountBits(SegmentMode mode, int version) {
    const int range = version <= 9 ? 0 : version <= 26 ? 1 : 2;
    static constexpr int bits[4][3] = {{10, 12, 14}, {9, 11, 13}, {8, 16, 16}, {8, 10, 12}};
    return bits[int(mode)][range];
}

void ReadSegmentData(BitReader& reader, const Segment& segment, std::string& out) {
    int left = segment.Characters;
    switch (segment.Mode) {
        case SegmentMode::Numeric:
            for (; left > 0; left -= 3) {
                const int digits = left >= 3 ? 3 : left;
                const std::string group = std::to_string(reader.Read(digits * 3 + 1));
                if (int(group.size()) > digits) throw Unreadable("a numeric group is too large");
                out += std::string(std::size_t(digits) - group.size(), '0') + group;
            }
            break;
        case SegmentMode::Alphanumeric:
            for (; left >= 2; left -= 2) {
                const int pair = reader.Read(11);
                if (pair >= 45 * 45) throw Unreadable("an alphanumeric pair is out of range");
                out += AlphanumericCharacters[pair / 45];
                out += AlphanumericCharacters[pair % 45];
            }
            if (left == 1) {
                const int single = reader.Read(6);
                if (single >= 45) throw Unreadable("an alphanumeric character is out of range");
                out += AlphanumericCharacters[single];
            }
            break;
        case SegmentMode::Byte:
            for (; left > 0; --left) out += char(reader.Read(8));
            break;
        case SegmentMode::Kanji:
            for (; left > 0; --left) {
                const int value = reader.Read(13);
                int code = (value / 0xC0) << 8 | (value % 0xC0);
                code += code < 0x1F00 ? 0x8140 : 0xC140;
                out += char(code >> 8);
                out += char(code & 0xFF);
            }
            break;
        case SegmentMode::Eci:  // a designator has no data of its own
            break;
    }
}

}  // namespace

int DataCodewords(int version, EcLevel level) {
    const int size = 17 + 4 * version;
    const std::vector<bool> function = FunctionModules(version, size);
    int dataModules = 0;
    for (bool isFunction : function) dataModules += isFunction ? 0 : 1;
    const std::size_t l = std::size_t(level), v = std::size_t(version - 1);
    return dataModules / 8 - EccPerBlock[l][v] * Blocks[l][v];
}

SymbolContents ReadSymbol(const QrSymbol& symbol) {
    const int size = symbol.Modules;
    const int version = (size - 17) / 4;
    if (version < 1 || version > 40 || size != 17 + 4 * version ||
        symbol.Dark.size() != std::size_t(size) * std::size_t(size))
        throw Unreadable("it is not a square of 21 to 177 modules");
    const auto dark = [&](int row, int column) {
        return symbol.Dark[std::size_t(row) * std::size_t(size) + std::size_t(column)] != 0;
    };

    // The first copy of the format information, around the top left finder pattern.
    int format = 0;
    const auto formatBit = [&](int bit, int row, int column) { format |= int(dark(row, column)) << bit; };
    for (int bit = 0; bit <= 5; ++bit) formatBit(bit, bit, 8);
    formatBit(6, 7, 8);
    formatBit(7, 8, 8);
    formatBit(8, 8, 7);
    for (int bit = 9; bit < 15; ++bit) formatBit(bit, 8, 14 - bit);
    format ^= 0x5412;
    SymbolContents contents;
    static constexpr EcLevel levelOfBits[4] = {EcLevel::M, EcLevel::L, EcLevel::H, EcLevel::Q};
    contents.Level = levelOfBits[(format >> 13) & 3];
    contents.Mask = (format >> 10) & 7;

    // The data and error correction codewords, two columns at a time from the right, up then down.
    const std::vector<bool> function = FunctionModules(version, size);
    std::vector<std::uint8_t> codewords;
    int bits = 0, pending = 0;
    bool upward = true;
    for (int right = size - 1; right > 0; right -= 2) {
        if (right == 6) right = 5;  // the vertical timing pattern's column is skipped whole
        for (int step = 0; step < size; ++step) {
            const int row = upward ? size - 1 - step : step;
            for (int column : {right, right - 1}) {
                if (function[std::size_t(row) * std::size_t(size) + std::size_t(column)]) continue;
                pending = pending << 1 | int(dark(row, column) != MaskInverts(contents.Mask, row, column));
                if (++bits % 8 == 0) {
                    codewords.push_back(std::uint8_t(pending));
                    pending = 0;
                }
            }
        }
        upward = !upward;
    }

    // Data codewords are interleaved across the blocks; the shorter blocks come first.
    const std::size_t l = std::size_t(contents.Level), v = std::size_t(version - 1);
    const int blocks = Blocks[l][v];
    const int total = int(codewords.size());
    const int shortBlocks = blocks - total % blocks;
    const int shortData = total / blocks - EccPerBlock[l][v];
    const auto blockStart = [&](int block) { return block * shortData + std::max(0, block - shortBlocks); };
    std::vector<std::uint8_t> data(std::size_t(blockStart(blocks)));
    std::size_t next = 0;
    for (int i = 0; i <= shortData; ++i)
        for (int block = 0; block < blocks; ++block)
            if (i < shortData || block >= shortBlocks) data[std::size_t(blockStart(block) + i)] = codewords[next++];

    BitReader reader(data);
    while (reader.Left() >= 4) {
        const int indicator = reader.Read(4);
        if (indicator == 0) break;
        Segment segment;
        if (indicator == 7) {
            // One, two or three bytes, told apart by the first's leading bits: 0, 10 or 110.
            segment.Mode = SegmentMode::Eci;
            const int first = reader.Read(8);
            segment.Designator = (first & 0x80) == 0      ? first
                                 : (first & 0xc0) == 0x80 ? (first & 0x3f) << 8 | reader.Read(8)
                                 : (first & 0xe0) == 0xc0 ? (first & 0x1f) << 16 | reader.Read(16)
                                                          : throw Unreadable("an ECI designator starts with 111");
            contents.Segments.push_back(segment);
            contents.UsedBits = reader.Position();
            continue;
        }
        if (indicator == 1)
            segment.Mode = SegmentMode::Numeric;
        else if (indicator == 2)
            segment.Mode = SegmentMode::Alphanumeric;
        else if (indicator == 4)
            segment.Mode = SegmentMode::Byte;
        else if (indicator == 8)
            segment.Mode = SegmentMode::Kanji;
        else
            throw Unreadable("mode indicator " + std::to_string(indicator) + " is not one of the four or ECI");
        segment.Characters = reader.Read(CountBits(segment.Mode, version));
        ReadSegmentData(reader, segment, contents.Bytes);
        contents.Segments.push_back(segment);
        contents.UsedBits = reader.Position();
    }
    return contents;
}

}  // namespace tilemint::chartd
