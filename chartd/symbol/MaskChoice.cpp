#include "chartd/symbol/MaskChoice.hpp"

#include <array>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// target_clones picks its copy in an ifunc resolver, which the dynamic loader runs before
// ThreadSanitizer's runtime is set up; under that sanitizer the program would crash at load, so that
// build keeps the baseline copy alone.
#if defined(__SANITIZE_THREAD__)
#define TILEMINT_CPU_CLONES
#else
#define TILEMINT_CPU_CLONES [[gnu::target_clones("arch=x86-64-v3", "popcnt", "default")]]
#endif

// Each mask is scored in two passes over its bit rows (one builds them, one scores them), and the
// columns are scored in the same pass as the rows: a column's modules are one bit of each row word,
// so runs down the columns are found with the same word operations, for every column at once.

// The word operations are inlined into the functions built once for each instruction set (below, by
// target_clones), so that each copy counts bits with that set's instructions.
#define TILEMINT_INLINE [[gnu::always_inline]] inline

namespace tilemint::chartd {
namespace {

constexpr int MaxWidth = 177;
constexpr int MaxWords = (MaxWidth + 63) / 64;
// Every mask repeats along a row or a column with a period dividing 12 (2, 3, 4 or 6).
constexpr int Period = 12;
// Light rows around a symbol's rows, so that the windows of the column patterns need no bounds: four
// above (the light before a pattern) and ten below (a pattern's last six rows and four after).
constexpr int Above = 4;
constexpr int Below = 10;

// JIS X 0510's penalties, as libqrencode weighs them.
constexpr int RunPenalty = 3;       // a run of five of one colour, plus one for each module more
constexpr int BlockPenalty = 3;     // a 2×2 block of one colour
constexpr int FinderPenalty = 40;   // a 1:1:3:1:1 pattern with light on one side
constexpr int BalancePenalty = 10;  // each 5 % the dark share is from one half

constexpr bool Inverts(int mask, int row, int column) {
    switch (mask) {
        case 0:
            return (row + column) % 2 == 0;
        case 1:
            return row % 2 == 0;
        case 2:
            return column % 3 == 0;
        case 3:
            return (row + column) % 3 == 0;
        case 4:
            return (row / 2 + column / 3) % 2 == 0;
        case 5:
            return row * column % 2 + row * column % 3 == 0;
        case 6:
            return (row * column % 2 + row * column % 3) % 2 == 0;
        default:
            return ((row + column) % 2 + row * column % 3) % 2 == 0;
    }
}

// The modules each mask flips in a row, by row number modulo Period, for the widest symbol; data bits
// past a narrower symbol's width are clear, which keeps its flips to its width.
constexpr auto Flips = [] {
    std::array<std::array<std::array<std::uint64_t, MaxWords>, Period>, 8> table{};
    for (int mask = 0; mask < 8; ++mask)
        for (int row = 0; row < Period; ++row)
            for (int column = 0; column < MaxWidth; ++column)
                if (Inverts(mask, row, column))
                    table[std::size_t(mask)][std::size_t(row)][std::size_t(column / 64)] |= std::uint64_t{1}
                                                                                            << (column % 64);
    return table;
}();

constexpr int FormatBits(FormatLevel level, int mask) {
    const int data = static_cast<int>(level) << 3 | mask;
    int remainder = data;
    for (int i = 0; i < 10; ++i) remainder = (remainder << 1) ^ ((remainder >> 9) * 0x537);
    return (data << 10 | remainder) ^ 0x5412;
}

// Where libqrencode puts format bit `bit` (0 to 14): twice, once in row 8 at column RowX and once in
// column 8 at row ColumnY; a negative place counts from the far edge (-1 the last module).
struct FormatPlace {
    int RowX, ColumnY;
};
constexpr std::array<FormatPlace, 15> FormatPlaces = [] {
    std::array<FormatPlace, 15> places{};
    for (int i = 0; i < 8; ++i) places[std::size_t(i)] = {-1 - i, i < 6 ? i : i + 1};
    for (int i = 0; i < 7; ++i) places[std::size_t(8 + i)] = {i == 0 ? 7 : 6 - i, -7 + i};
    return places;
}();

// A row or column of modules, bit i for module i; bits past the width stay clear.
template <int W>
struct Line {
    std::uint64_t Word[W];
};

template <int W>
TILEMINT_INLINE Line<W> operator&(const Line<W>& a, const Line<W>& b) {
    Line<W> r;
    for (int i = 0; i < W; ++i) r.Word[i] = a.Word[i] & b.Word[i];
    return r;
}
template <int W>
TILEMINT_INLINE Line<W> operator|(const Line<W>& a, const Line<W>& b) {
    Line<W> r;
    for (int i = 0; i < W; ++i) r.Word[i] = a.Word[i] | b.Word[i];
    return r;
}
template <int W>
TILEMINT_INLINE Line<W> operator^(const Line<W>& a, const Line<W>& b) {
    Line<W> r;
    for (int i = 0; i < W; ++i) r.Word[i] = a.Word[i] ^ b.Word[i];
    return r;
}
template <int W>
TILEMINT_INLINE Line<W> operator~(const Line<W>& a) {
    Line<W> r;
    for (int i = 0; i < W; ++i) r.Word[i] = ~a.Word[i];
    return r;
}
// Module i moved to i + S: what was S places before. Light (clear) comes in.
template <int S, int W>
TILEMINT_INLINE Line<W> Later(const Line<W>& a) {
    Line<W> r;
    r.Word[0] = a.Word[0] << S;
    for (int i = 1; i < W; ++i) r.Word[i] = a.Word[i] << S | a.Word[i - 1] >> (64 - S);
    return r;
}
// Module i moved to i - S: what is S places after. Light (clear) comes in.
template <int S, int W>
TILEMINT_INLINE Line<W> Earlier(const Line<W>& a) {
    Line<W> r;
    for (int i = 0; i + 1 < W; ++i) r.Word[i] = a.Word[i] >> S | a.Word[i + 1] << (64 - S);
    r.Word[W - 1] = a.Word[W - 1] >> S;
    return r;
}
template <int W>
TILEMINT_INLINE int Count(const Line<W>& a) {
    int count = 0;
    for (int i = 0; i < W; ++i) count += std::popcount(a.Word[i]);
    return count;
}
template <int W>
TILEMINT_INLINE bool Any(const Line<W>& a) {
    std::uint64_t any = 0;
    for (int i = 0; i < W; ++i) any |= a.Word[i];
    return any != 0;
}
template <int W>
Line<W> LowBits(int count) {
    Line<W> r;
    for (int i = 0; i < W; ++i) {
        const int bits = count - 64 * i;
        r.Word[i] = bits >= 64 ? ~std::uint64_t{0} : bits <= 0 ? 0 : (std::uint64_t{1} << bits) - 1;
    }
    return r;
}
template <int W>
TILEMINT_INLINE Line<W> FlipsOf(int mask, int row) {
    Line<W> r;
    for (int i = 0; i < W; ++i) r.Word[i] = Flips[std::size_t(mask)][std::size_t(row)][std::size_t(i)];
    return r;
}

// A 1:1:3:1:1 pattern of unit two or more, whose dark centre run starts at `centre` (the module
// before it light, or the line's first), along a line of `width` modules where dark(i) says whether
// module i (0 ≤ i < width) is dark: whether libqrencode counts it. Its rule, on its run lengths: the
// runs either side are exact, and the pattern counts when no dark module comes before it or after
// it, or four units of light do on either side; with the modules outside the line taken as light,
// the first two cases are the last two. Rare (a dark run of six or more), so read module by module.
template <class Dark>
bool CountsAsWideFinder(const Dark& dark, int width, int centre) {
    int run = 6;
    while (centre + run < width && dark(centre + run)) ++run;
    if (run % 3 != 0) return false;
    const int unit = run / 3;
    const int first = centre - 2 * unit, end = centre + run + 2 * unit;
    if (first < 0 || end > width) return false;
    // Modules outside the line are light.
    const auto all = [&](int from, int to, bool isDark) {
        for (int i = from; i < to; ++i)
            if ((i >= 0 && i < width && dark(i)) != isDark) return false;
        return true;
    };
    if (!all(first - 1, first, false) || !all(first, first + unit, true) || !all(first + unit, centre, false) ||
        !all(centre + run, centre + run + unit, false) || !all(centre + run + unit, end, true) ||
        !all(end, end + 1, false))
        return false;
    return all(first - 4 * unit, first, false) || all(end, end + 4 * unit, false);
}

template <int W>
TILEMINT_INLINE bool Bit(const Line<W>& line, int i) {
    return (line.Word[i / 64] >> (i % 64) & 1) != 0;
}

int BalanceOf(int dark, int width) {
    const int total = width * width;
    const int darkShare = (200 * dark + total) / total / 2;  // in per cent, rounded
    return std::abs(darkShare - 50) / 5 * BalancePenalty;
}

// Symbols up to this wide are scored two masks at once, one in each half of a row word: a shift of
// up to seven modules then moves no module of the width into the other half.
constexpr int PackedWidth = 25;
constexpr int LaneBits = 32;

// Bits set in each of Lanes lanes of LaneBits (one lane: the whole line) below `count`.
template <int W, int Lanes>
Line<W> LaneLowBits(int count) {
    Line<W> bits = LowBits<W>(count);
    if constexpr (Lanes == 2) bits.Word[0] |= bits.Word[0] << LaneBits;
    return bits;
}

template <int W, int Lanes>
TILEMINT_INLINE void Add(std::array<int, Lanes>& counts, const Line<W>& a) {
    if constexpr (Lanes == 1) {
        counts[0] += Count(a);
    } else {
        counts[0] += std::popcount(a.Word[0] & 0xFFFFFFFFu);
        counts[1] += std::popcount(a.Word[0] >> LaneBits);
    }
}

// The penalties of the symbols whose row y is rows[Above + y], with Above light rows before and Below
// after: one, or with Lanes 2 (W 1, width up to PackedWidth) two, the second in the high half of each
// word; with the dark share's penalty or without it.
template <int W, int Lanes>
TILEMINT_INLINE std::array<int, Lanes> Score(const Line<W>* rows, int width, bool withBalance) {
    const Line<W> pairs = LaneLowBits<W, Lanes>(width - 1);  // where a module has a next one
    const Line<W> columns = LaneLowBits<W, Lanes>(width);
    const Line<W>* row = rows + Above;
    std::array<int, Lanes> dark{}, runs{}, runStarts{}, blocks{}, finders{};
    const auto lane = [](int bit) { return Lanes == 2 ? bit / LaneBits : 0; };
    Line<W> runsAbove{};  // the column runs of five from the row before
    for (int y = 0; y < width; ++y) {
        const Line<W> d = row[y];
        Add<W, Lanes>(dark, d);

        // Along the row: runs of five or more (each window of five of one colour, and each first one).
        const Line<W> next = Earlier<1>(d);
        const Line<W> same = ~(d ^ next) & pairs;
        const Line<W> same3 = same & Earlier<1>(same);
        const Line<W> five = same3 & Earlier<2>(same3);
        Add<W, Lanes>(runs, five);
        Add<W, Lanes>(runStarts, five & ~Later<1>(five));
        // 1:1:3:1:1 of unit one, starting at its first module: light, dark, light, dark × 3, light, dark, light.
        const Line<W> before = Later<1>(d);
        const Line<W> three = d & next & Earlier<2>(d);
        const Line<W> lightDarkLight = ~d & next & ~Earlier<2>(d);
        const Line<W> pattern = d & ~before & ~next & Earlier<2>(three) & Earlier<5>(lightDarkLight);
        if (Any(pattern)) {
            const Line<W> darkNext2 = d | next, darkNext4 = darkNext2 | Earlier<2>(darkNext2);
            const Line<W> darkPrev2 = d | before, darkPrev4 = darkPrev2 | Later<2>(darkPrev2);
            const Line<W> open = ~Later<1>(darkPrev4) | ~Earlier<7>(darkNext4);
            Add<W, Lanes>(finders, pattern & open);
        }
        // Wider patterns have a dark centre run of six or more, after two light modules at least.
        const Line<W> darkPairs = d & next, dark4 = darkPairs & Earlier<2>(darkPairs);
        const Line<W> wide = dark4 & Earlier<4>(darkPairs) & ~(before | Later<2>(d));
        for (int w = 0; w < W; ++w)
            for (std::uint64_t bits = wide.Word[w]; bits != 0; bits &= bits - 1) {
                const int at = 64 * w + std::countr_zero(bits), offset = lane(at) * LaneBits;
                finders[std::size_t(lane(at))] +=
                    CountsAsWideFinder([&d, offset](int i) { return Bit(d, offset + i); }, width, at - offset);
            }

        // 2×2 blocks with the row above.
        if (y > 0) {
            const Line<W> both = row[y - 1] & d, either = row[y - 1] | d;
            Add<W, Lanes>(blocks, ((both & Earlier<1>(both)) | ~(either | Earlier<1>(either))) & pairs);
        }

        // Down the columns, every column at once: runs of five from this row.
        if (y + 4 < width) {
            Line<W> five = ~(d ^ row[y + 1]);
            for (int k = 1; k < 4; ++k) five = five & ~(row[y + k] ^ row[y + k + 1]);
            five = five & columns;
            Add<W, Lanes>(runs, five);
            Add<W, Lanes>(runStarts, five & ~runsAbove);
            runsAbove = five;
        }
        // Column 1:1:3:1:1 of unit one from this row, and wider ones from their centre run.
        const Line<W> columnPattern = d & ~row[y - 1] & ~row[y + 1] & row[y + 2] & row[y + 3] & row[y + 4] &
                                      ~row[y + 5] & row[y + 6] & ~row[y + 7];
        if (Any(columnPattern)) {
            const Line<W> open = ~(row[y - 4] | row[y - 3] | row[y - 2] | row[y - 1]) |
                                 ~(row[y + 7] | row[y + 8] | row[y + 9] | row[y + 10]);
            Add<W, Lanes>(finders, columnPattern & open);
        }
        const Line<W> columnWide =
            d & row[y + 1] & row[y + 2] & row[y + 3] & row[y + 4] & row[y + 5] & ~(row[y - 1] | row[y - 2]);
        for (int w = 0; w < W; ++w)
            for (std::uint64_t bits = columnWide.Word[w]; bits != 0; bits &= bits - 1) {
                const int x = 64 * w + std::countr_zero(bits);
                finders[std::size_t(lane(x))] +=
                    CountsAsWideFinder([row, x](int i) { return Bit(row[i], x); }, width, y);
            }
    }
    std::array<int, Lanes> scores{};
    // A run of n ≥ 5 costs RunPenalty + n - 5: one for each of its n - 4 windows of five, and the rest once.
    for (std::size_t i = 0; i < Lanes; ++i)
        scores[i] = (withBalance ? BalanceOf(dark[i], width) : 0) + runs[i] + (RunPenalty - 1) * runStarts[i] +
                    BlockPenalty * blocks[i] + FinderPenalty * finders[i];
    return scores;
}

// Reads 16 modules at once into their dark bits (bit 0) and their data bits (bit 7 clear).
TILEMINT_INLINE void ReadModules(const unsigned char* at, std::uint32_t& dark, std::uint32_t& data) {
#if defined(__SSE2__)
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    dark = std::uint32_t(_mm_movemask_epi8(_mm_slli_epi64(bytes, 7)));
    data = ~std::uint32_t(_mm_movemask_epi8(bytes)) & 0xFFFF;
#else
    dark = data = 0;
    for (int i = 0; i < 16; ++i) {
        dark |= std::uint32_t(at[i] & 1) << i;
        data |= std::uint32_t((at[i] & 0x80) == 0) << i;
    }
#endif
}

// Flips bit 0 of the 16 modules at `at` whose bit is set in flips.
TILEMINT_INLINE void FlipModules(unsigned char* at, std::uint32_t flips) {
#if defined(__SSE2__)
    const __m128i spread = _mm_set_epi64x(std::int64_t((flips >> 8 & 0xFF) * 0x0101010101010101u),
                                          std::int64_t((flips & 0xFF) * 0x0101010101010101u));
    const __m128i select = _mm_set1_epi64x(std::int64_t(0x8040201008040201u));
    const __m128i set = _mm_cmpeq_epi8(_mm_and_si128(spread, select), select);
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at), _mm_xor_si128(bytes, _mm_and_si128(set, _mm_set1_epi8(1))));
#else
    for (int i = 0; i < 16; ++i) at[i] ^= static_cast<unsigned char>(flips >> i & 1);
#endif
}

// Row y's dark modules (bit 0) into dark[y] and its data modules (bit 7 clear) into data[y].
template <int W>
TILEMINT_INLINE void ReadRows(const unsigned char* modules, int width, Line<W>* dark, Line<W>* data) {
    const int total = width * width;
    const Line<W> inRow = LowBits<W>(width);
    for (int y = 0; y < width; ++y) {
        Line<W> darkRow{}, dataRow{};
        for (int x = 0; x < width; x += 16) {
            std::uint32_t darkBits, dataBits;
            const int at = y * width + x;
            if (at + 16 <= total) {
                ReadModules(modules + at, darkBits, dataBits);
            } else {
                unsigned char tail[16] = {};
                std::memcpy(tail, modules + at, std::size_t(total - at));
                ReadModules(tail, darkBits, dataBits);
            }
            darkRow.Word[x / 64] |= std::uint64_t{darkBits} << (x % 64);
            dataRow.Word[x / 64] |= std::uint64_t{dataBits} << (x % 64);
        }
        dark[y] = darkRow & inRow;
        data[y] = dataRow & inRow;
    }
}

template <int W>
TILEMINT_INLINE int Choose(unsigned char* modules, int width, FormatLevel level) {
    const int total = width * width;
    // The symbol unmasked (mask 0 taken off, the format modules light), and its data modules.
    Line<W> unmasked[MaxWidth], data[MaxWidth];
    ReadRows<W>(modules, width, unmasked, data);
    for (int y = 0; y < width; ++y) unmasked[y] = unmasked[y] ^ (FlipsOf<W>(0, y % Period) & data[y]);
    // The format modules: column 8 of rows 0..8 and the last seven, row 8's columns 0..8 and last eight
    // (the timing modules at 6 and the fixed dark module above the last seven rows aside).
    const Line<W> row8Format =
        (LowBits<W>(9) & ~LowBits<W>(7)) | LowBits<W>(6) | (LowBits<W>(width) & ~LowBits<W>(width - 8));
    const auto isColumnFormatRow = [width](int y) { return (y <= 8 && y != 6) || y >= width - 7; };
    for (int y = 0; y < width; ++y)
        if (isColumnFormatRow(y)) unmasked[y].Word[0] &= ~(std::uint64_t{1} << 8);
    unmasked[8] = unmasked[8] & ~row8Format;

    Line<W> rows[Above + MaxWidth + Below];
    for (int i = 0; i < Above; ++i) rows[i] = Line<W>{};
    for (int i = 0; i < Below; ++i) rows[Above + width + i] = Line<W>{};
    Line<W>* row = rows + Above;
    // Two masks a row word when the symbol is narrow enough, else one.
    constexpr int Lanes = W == 1 ? 2 : 1;
    const int lanes = Lanes == 2 && width <= PackedWidth ? 2 : 1;
    int best = 0, bestScore = INT_MAX;
    for (int first = 0; first < 8; first += lanes) {
        for (int y = 0, phase = 0; y < width; ++y, phase = phase + 1 == Period ? 0 : phase + 1) {
            row[y] = unmasked[y] ^ (FlipsOf<W>(first, phase) & data[y]);
            if (lanes == 2)
                row[y].Word[0] |= (unmasked[y] ^ (FlipsOf<W>(first + 1, phase) & data[y])).Word[0] << LaneBits;
        }
        for (int lane = 0; lane < lanes; ++lane) {
            const int format = FormatBits(level, first + lane);
            for (int bit = 0; bit < 15; ++bit)
                if ((format >> bit & 1) != 0) {
                    const FormatPlace place = FormatPlaces[std::size_t(bit)];
                    const int x = (place.RowX < 0 ? width + place.RowX : place.RowX) + lane * LaneBits;
                    const int y = place.ColumnY < 0 ? width + place.ColumnY : place.ColumnY;
                    row[8].Word[x / 64] |= std::uint64_t{1} << (x % 64);
                    row[y].Word[0] |= std::uint64_t{1} << (8 + lane * LaneBits);
                }
        }
        std::array<int, 2> scores{};
        if constexpr (Lanes == 2) {
            if (lanes == 2) scores = Score<W, 2>(rows, width, true);
        }
        if (lanes == 1) scores[0] = Score<W, 1>(rows, width, true)[0];
        for (int lane = 0; lane < lanes; ++lane)
            if (scores[std::size_t(lane)] < bestScore) {
                bestScore = scores[std::size_t(lane)];
                best = first + lane;
            }
    }

    for (int y = 0; y < width; ++y) {
        const Line<W> change = (FlipsOf<W>(0, y % Period) ^ FlipsOf<W>(best, y % Period)) & data[y];
        for (int x = 0; x < width; x += 16) {
            const auto flips = std::uint32_t(change.Word[x / 64] >> (x % 64)) & 0xFFFF;
            if (flips == 0) continue;
            const int at = y * width + x;
            if (at + 16 <= total) {
                FlipModules(modules + at, flips);
            } else {
                for (int i = 0; at + i < total; ++i) modules[at + i] ^= static_cast<unsigned char>(flips >> i & 1);
            }
        }
    }
    const int format = FormatBits(level, best);
    for (int bit = 0; bit < 15; ++bit) {
        const FormatPlace place = FormatPlaces[std::size_t(bit)];
        const auto module = static_cast<unsigned char>(format >> bit & 1 ? 0x85 : 0x84);
        modules[8 * width + (place.RowX < 0 ? width + place.RowX : place.RowX)] = module;
        modules[(place.ColumnY < 0 ? width + place.ColumnY : place.ColumnY) * width + 8] = module;
    }
    return best;
}

// Built for each instruction set the CPU may have; the loader picks one once.
TILEMINT_CPU_CLONES int ChooseForCpu(unsigned char* modules, int width, FormatLevel level) {
    if (width <= 64) return Choose<1>(modules, width, level);
    if (width <= 128) return Choose<2>(modules, width, level);
    return Choose<3>(modules, width, level);
}

template <int W>
TILEMINT_INLINE int PatternPenalty(const unsigned char* modules, int width) {
    Line<W> rows[Above + MaxWidth + Below], data[MaxWidth];
    for (int i = 0; i < Above; ++i) rows[i] = Line<W>{};
    for (int i = 0; i < Below; ++i) rows[Above + width + i] = Line<W>{};
    ReadRows<W>(modules, width, rows + Above, data);
    if constexpr (W == 1) {
        // Scored as the second of a pair, the way the mask choice scores every other mask of a narrow
        // symbol, beside the symbol's negative.
        if (width <= PackedWidth) {
            for (int y = 0; y < width; ++y) {
                const std::uint64_t dark = rows[Above + y].Word[0];
                rows[Above + y].Word[0] = dark << LaneBits | (~dark & LowBits<1>(width).Word[0]);
            }
            return Score<1, 2>(rows, width, false)[1];
        }
    }
    return Score<W, 1>(rows, width, false)[0];
}

TILEMINT_CPU_CLONES int PatternPenaltyForCpu(const unsigned char* modules, int width) {
    if (width <= 64) return PatternPenalty<1>(modules, width);
    if (width <= 128) return PatternPenalty<2>(modules, width);
    return PatternPenalty<3>(modules, width);
}

bool IsSymbolWidth(int width) {
    return width >= 21 && width <= MaxWidth && (width - 21) % 4 == 0;
}

}  // namespace

bool MaskInverts(int mask, int row, int column) noexcept {
    return Inverts(mask, row, column);
}

int ApplyBestMask(unsigned char* modules, int width, FormatLevel level) noexcept {
    return IsSymbolWidth(width) ? ChooseForCpu(modules, width, level) : -1;
}

int PatternPenalty(const unsigned char* modules, int width) noexcept {
    return IsSymbolWidth(width) ? PatternPenaltyForCpu(modules, width) : -1;
}

}  // namespace tilemint::chartd
