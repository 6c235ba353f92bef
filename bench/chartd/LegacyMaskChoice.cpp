#include "LegacyMaskChoice.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace tilemint::chartd::bench {
namespace {

constexpr int MaxWidth = 177;
constexpr int Words = (MaxWidth + 63) / 64;
// Every mask repeats along a row or a column with a period dividing 12 (2, 3, 4 or 6).
constexpr int Period = 12;

// One row or column of modules, bit i for module i; bits past the width stay clear.
using Line = std::array<std::uint64_t, Words>;

void Set(Line& line, int i) {
    line[std::size_t(i / 64)] |= std::uint64_t{1} << (i % 64);
}

Line ShiftedUp(const Line& line) {
    Line shifted;
    shifted[0] = line[0] << 1;
    for (std::size_t w = 1; w < Words; ++w) shifted[w] = line[w] << 1 | line[w - 1] >> 63;
    return shifted;
}

Line LowBits(int count) {
    Line bits{};
    for (int i = 0; i < count; ++i) Set(bits, i);
    return bits;
}

int FormatBits(FormatLevel level, int mask) {
    const int data = static_cast<int>(level) << 3 | mask;
    int remainder = data;
    for (int i = 0; i < 10; ++i) remainder = (remainder << 1) ^ ((remainder >> 9) * 0x537);
    return (data << 10 | remainder) ^ 0x5412;
}

// The modules that hold the format information, and which of its 15 bits each holds, placed as
// libqrencode places them.
struct FormatCell {
    int x, y, bit;
};
std::array<FormatCell, 30> FormatCells(int width) {
    std::array<FormatCell, 30> cells{};
    std::size_t n = 0;
    for (int i = 0; i < 8; ++i) {
        cells[n++] = {width - 1 - i, 8, i};
        cells[n++] = {8, i < 6 ? i : i + 1, i};
    }
    for (int i = 0; i < 7; ++i) {
        cells[n++] = {8, width - 7 + i, 8 + i};
        cells[n++] = {i == 0 ? 7 : 6 - i, 8, 8 + i};
    }
    return cells;
}

// Runs of five or more of one colour, and 1:1:3:1:1 dark-light-dark-light-dark patterns, along one
// line, scored with libqrencode's rules: a leading dark run gets a placeholder before it, so that dark
// runs stand at odd places, and a pattern counts when it starts the line or has four units of light
// on either side. Inner holds the modules 1 to width-1.
int RunPenalty(const Line& line, const Line& inner, int width) {
    const Line before = ShiftedUp(line);
    std::array<int, MaxWidth + 1> runs;
    int count = 0;
    if ((line[0] & 1) != 0) runs[std::size_t(count++)] = -1;
    int start = 0;
    for (std::size_t w = 0; w < Words; ++w) {
        // A set bit marks a module whose colour is not that of the one before it.
        std::uint64_t changes = (line[w] ^ before[w]) & inner[w];
        while (changes != 0) {
            const int at = int(w) * 64 + std::countr_zero(changes);
            changes &= changes - 1;
            runs[std::size_t(count++)] = at - start;
            start = at;
        }
    }
    runs[std::size_t(count++)] = width - start;
    int penalty = 0;
    for (int i = 0; i < count; ++i) {
        const int run = runs[std::size_t(i)];
        if (run >= 5) penalty += 3 + run - 5;
        if (i % 2 == 1 && i >= 3 && i < count - 2 && run % 3 == 0) {
            const int unit = run / 3;
            const auto at = [&](int k) { return runs[std::size_t(k)]; };
            if (at(i - 2) == unit && at(i - 1) == unit && at(i + 1) == unit && at(i + 2) == unit &&
                (i == 3 || at(i - 3) >= 4 * unit || i + 4 >= count || at(i + 3) >= 4 * unit))
                penalty += 40;
        }
    }
    return penalty;
}

// 2×2 blocks of one colour between two neighbouring rows; Inner holds the columns 1 to width-1, at
// which a block ends, and Whole the columns 0 to width-1.
int BlockPenalty(const Line& above, const Line& below, const Line& inner, const Line& whole) {
    const Line aboveNext = ShiftedUp(above), belowNext = ShiftedUp(below);
    int blocks = 0;
    for (std::size_t w = 0; w < Words; ++w) {
        const std::uint64_t dark = above[w] & aboveNext[w] & below[w] & belowNext[w];
        const std::uint64_t light = ~(above[w] | aboveNext[w] | below[w] | belowNext[w]) & whole[w];
        blocks += std::popcount((dark | light) & inner[w]);
    }
    return 3 * blocks;
}

// Which modules each mask flips, for the rows (by row number modulo Period) and the columns (by column
// number modulo Period) of one symbol width; made once per width.
struct MaskLines {
    std::array<std::array<Line, Period>, 8> Rows, Columns;
};
const MaskLines& MaskLinesFor(int width) {
    constexpr std::size_t Versions = 40;
    static std::array<std::once_flag, Versions> made;
    static std::array<MaskLines, Versions> lines;
    const std::size_t version = std::size_t(width - 21) / 4;
    std::call_once(made[version], [width, &table = lines[version]] {
        for (int mask = 0; mask < 8; ++mask)
            for (int r = 0; r < Period; ++r)
                for (int i = 0; i < width; ++i) {
                    if (MaskInverts(mask, r, i)) Set(table.Rows[std::size_t(mask)][std::size_t(r)], i);
                    if (MaskInverts(mask, i, r)) Set(table.Columns[std::size_t(mask)][std::size_t(r)], i);
                }
    });
    return lines[version];
}

bool Get(const Line& line, int i) {
    return (line[std::size_t(i / 64)] >> (i % 64) & 1) != 0;
}

}  // namespace

int LegacyApplyBestMask(unsigned char* modules, int width, FormatLevel level) noexcept {
    if (width < 21 || width > MaxWidth || (width - 21) % 4 != 0) return -1;
    const MaskLines& flips = MaskLinesFor(width);
    const auto& rowFlips = flips.Rows;
    const auto& columnFlips = flips.Columns;
    // The symbol unmasked: mask 0 taken off the data modules, and the format modules light.
    std::array<Line, MaxWidth> rows{}, columns{}, dataRows{}, dataColumns{};
    for (int y = 0; y < width; ++y)
        for (int x = 0; x < width; ++x) {
            const unsigned char module = modules[y * width + x];
            if ((module & 0x80) == 0) {
                Set(dataRows[std::size_t(y)], x);
                Set(dataColumns[std::size_t(x)], y);
            }
            if ((module & 1) != 0 && (module & 0x84) != 0x84) {
                Set(rows[std::size_t(y)], x);
                Set(columns[std::size_t(x)], y);
            }
        }
    for (std::size_t i = 0; i < std::size_t(width); ++i)
        for (std::size_t w = 0; w < Words; ++w) {
            rows[i][w] ^= rowFlips[0][i % Period][w] & dataRows[i][w];
            columns[i][w] ^= columnFlips[0][i % Period][w] & dataColumns[i][w];
        }

    const std::array<FormatCell, 30> cells = FormatCells(width);
    const Line whole = LowBits(width);
    Line inner = whole;
    inner[0] &= ~std::uint64_t{1};
    const int total = width * width;
    std::array<Line, MaxWidth> maskedRows, maskedColumns;
    int best = 0;
    int bestScore = INT_MAX;
    for (int mask = 0; mask < 8; ++mask) {
        for (std::size_t i = 0; i < std::size_t(width); ++i)
            for (std::size_t w = 0; w < Words; ++w) {
                maskedRows[i][w] = rows[i][w] ^ (rowFlips[std::size_t(mask)][i % Period][w] & dataRows[i][w]);
                maskedColumns[i][w] =
                    columns[i][w] ^ (columnFlips[std::size_t(mask)][i % Period][w] & dataColumns[i][w]);
            }
        const int format = FormatBits(level, mask);
        for (const FormatCell& cell : cells)
            if ((format >> cell.bit) & 1) {
                Set(maskedRows[std::size_t(cell.y)], cell.x);
                Set(maskedColumns[std::size_t(cell.x)], cell.y);
            }

        int dark = 0;
        for (std::size_t y = 0; y < std::size_t(width); ++y)
            for (const std::uint64_t word : maskedRows[y]) dark += std::popcount(word);
        const int darkShare = (200 * dark + total) / total / 2;  // in per cent, rounded
        int score = std::abs(darkShare - 50) / 5 * 10;
        for (std::size_t y = 1; y < std::size_t(width); ++y)
            score += BlockPenalty(maskedRows[y - 1], maskedRows[y], inner, whole);
        for (std::size_t i = 0; i < std::size_t(width); ++i)
            score += RunPenalty(maskedRows[i], inner, width) + RunPenalty(maskedColumns[i], inner, width);
        if (score < bestScore) {
            bestScore = score;
            best = mask;
        }
    }

    for (int y = 0; y < width; ++y) {
        Line change;
        for (std::size_t w = 0; w < Words; ++w)
            change[w] =
                (rowFlips[0][std::size_t(y % Period)][w] ^ rowFlips[std::size_t(best)][std::size_t(y % Period)][w]) &
                dataRows[std::size_t(y)][w];
        for (int x = 0; x < width; ++x)
            if (Get(change, x)) modules[y * width + x] ^= 1;
    }
    const int format = FormatBits(level, best);
    for (const FormatCell& cell : cells) modules[cell.y * width + cell.x] = (format >> cell.bit) & 1 ? 0x85 : 0x84;
    return best;
}

}  // namespace tilemint::chartd::bench
