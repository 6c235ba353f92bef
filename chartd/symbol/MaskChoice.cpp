#include "chartd/symbol/MaskChoice.hpp"

#include <array>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

// target_clones picks its copy in an ifunc resolver, which the dynamic loader runs before
// ThreadSanitizer's runtime is set up; under that sanitizer the program would crash at load, so that
// build keeps the baseline copy alone. Windows' executables have no ifuncs at all: the Windows build
// keeps it alone too (the copies choose the same mask, only faster).
#if defined(__SANITIZE_THREAD__) || defined(_WIN32)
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

// Each level's (by its bits, 0 to 3) format information for each mask.
constexpr auto FormatTable = [] {
    std::array<std::array<int, 8>, 4> table{};
    for (int level = 0; level < 4; ++level)
        for (int mask = 0; mask < 8; ++mask)
            table[std::size_t(level)][std::size_t(mask)] = FormatBits(FormatLevel(level), mask);
    return table;
}();
TILEMINT_INLINE int FormatOf(FormatLevel level, int mask) {
    return FormatTable[std::size_t(level)][std::size_t(mask)];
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

// The masks of a symbol up to 64 modules wide, N (2, 4 or 8) at once: each row as N words, one a mask,
// in one vector, so that each step of the scoring is one vector operation for N masks.
template <int N>
struct VecWords;
template <>
struct VecWords<2> {
    using Type = std::uint64_t __attribute__((vector_size(16)));
};
template <>
struct VecWords<4> {
    using Type = std::uint64_t __attribute__((vector_size(32)));
};
template <>
struct VecWords<8> {
    using Type = std::uint64_t __attribute__((vector_size(64)));
};
// P: bits counted with AVX-512 VPOPCNTDQ (8 lanes only), in the copy built for it.
template <int N, bool P = false>
struct Vec {
    static_assert(!P || N == 8);
    using Words = typename VecWords<N>::Type;
    Words V;
};
constexpr int NarrowWidth = 64;

template <int N, bool P>
TILEMINT_INLINE Vec<N, P> operator&(const Vec<N, P>& a, const Vec<N, P>& b) {
    return {a.V & b.V};
}
template <int N, bool P>
TILEMINT_INLINE Vec<N, P> operator|(const Vec<N, P>& a, const Vec<N, P>& b) {
    return {a.V | b.V};
}
template <int N, bool P>
TILEMINT_INLINE Vec<N, P> operator^(const Vec<N, P>& a, const Vec<N, P>& b) {
    return {a.V ^ b.V};
}
template <int N, bool P>
TILEMINT_INLINE Vec<N, P> operator~(const Vec<N, P>& a) {
    return {~a.V};
}
template <int S, int N, bool P>
TILEMINT_INLINE Vec<N, P> Later(const Vec<N, P>& a) {
    return {a.V << S};
}
template <int S, int N, bool P>
TILEMINT_INLINE Vec<N, P> Earlier(const Vec<N, P>& a) {
    return {a.V >> S};
}
#if defined(__x86_64__)
// The eight lanes' counts of set bits added to sum, and whether any lane has a bit set (one test into a
// mask register, where the OR of the lanes takes five steps). Each is built for the instructions it
// uses, as GCC and Clang refuse them in a function that is not, even one always inlined into one that
// is; a call to it is inlined once the scoring around it is inlined into the VPOPCNTDQ copy. The
// vectors go by reference, as passing 64 bytes by value would change the calling convention.
[[gnu::target("avx512f,avx512vpopcntdq")]] inline void AddLaneCounts(VecWords<8>::Type& sum,
                                                                     const VecWords<8>::Type& x) {
    sum += VecWords<8>::Type(_mm512_popcnt_epi64(__m512i(x)));
}
[[gnu::target("avx512f")]] inline bool AnyLane(const VecWords<8>::Type& x) {
    return _mm512_test_epi64_mask(__m512i(x), __m512i(x)) != 0;
}
#endif

template <int N, bool P>
TILEMINT_INLINE bool Any(const Vec<N, P>& a) {
#if defined(__x86_64__)
    if constexpr (P) return AnyLane(a.V);
#endif
    std::uint64_t any = 0;
    for (int i = 0; i < N; ++i) any |= a.V[i];
    return any != 0;
}
// Lane by lane: GCC builds `Words{} + word`, in a function inlined into one built for AVX-512, as eight
// masked loads; this as one broadcast.
template <int N, bool P>
TILEMINT_INLINE Vec<N, P> Broadcast(std::uint64_t word) {
    Vec<N, P> r;
    for (int i = 0; i < N; ++i) r.V[i] = word;
    return r;
}

// What the scoring needs of a line type: its lanes (one mask each), its count of set bits in each lane,
// the set bits of each lane, and a lane's bit i.
template <class L>
struct Lines;

template <int W>
struct Lines<Line<W>> {
    static constexpr int Lanes = 1;
    // Counts hold no member initializers, so that they are trivial and zeroed where they are declared:
    // Clang 19 emits no implicit constructor for the target_clones copies that use one.
    struct Counts {
        int Sum;
        TILEMINT_INLINE void Add(const Line<W>& a) { Sum += Count(a); }
        TILEMINT_INLINE void Add(int, int n) { Sum += n; }
        int Of(int) const { return Sum; }
    };
    static Line<W> LowBits(int count) { return chartd::LowBits<W>(count); }
    template <class F>
    TILEMINT_INLINE static void ForEachSet(const Line<W>& a, F&& f) {
        for (int w = 0; w < W; ++w)
            for (std::uint64_t bits = a.Word[w]; bits != 0; bits &= bits - 1) f(0, 64 * w + std::countr_zero(bits));
    }
    TILEMINT_INLINE static bool BitOf(const Line<W>& a, int, int i) { return Bit(a, i); }
};

template <int N, bool P>
struct Lines<Vec<N, P>> {
    using Words = typename Vec<N, P>::Words;
    static constexpr int Lanes = N;
    // Set bits counted a byte at a time into Bytes (up to 8 a byte each time), and the bytes added up
    // into Sum every so often, before a byte can overflow; or, with VPOPCNTDQ, each lane's at once.
    struct Counts {
        Words Bytes, Sum;
        int Pending;
        TILEMINT_INLINE void Add(const Vec<N, P>& a) {
#if defined(__x86_64__)
            if constexpr (P) {
                AddLaneCounts(Sum, a.V);
                return;
            }
#endif
            Words x = a.V;
            x = x - ((x >> 1) & 0x5555555555555555u);
            x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
            Bytes += (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
            if (++Pending == 31) Flush();
        }
        TILEMINT_INLINE void Flush() {
            Words x = Bytes;
            x = (x & 0x00FF00FF00FF00FFu) + ((x >> 8) & 0x00FF00FF00FF00FFu);
            x += x >> 16;
            x += x >> 32;
            Sum += x & 0xFFFF;
            Bytes = Words{};
            Pending = 0;
        }
        TILEMINT_INLINE void Add(int lane, int n) {
            Sum[lane] += std::uint64_t(n);
        }
        int Of(int lane) {
            if (Pending != 0) Flush();
            return int(Sum[lane]);
        }
    };
    static Vec<N, P> LowBits(int count) {
        return Broadcast<N, P>(chartd::LowBits<1>(count).Word[0]);
    }
    template <class F>
    TILEMINT_INLINE static void ForEachSet(const Vec<N, P>& a, F&& f) {
        if (!Any(a)) return;
        for (int lane = 0; lane < N; ++lane)
            for (std::uint64_t bits = a.V[lane]; bits != 0; bits &= bits - 1) f(lane, std::countr_zero(bits));
    }
    TILEMINT_INLINE static bool BitOf(const Vec<N, P>& a, int lane, int i) {
        return (a.V[lane] >> i & 1) != 0;
    }
};

// The penalties of the symbols whose row y is rows[Above + y], with Above light rows before and Below
// after: one for each lane of L, with the dark share's penalty or without it.
template <class L>
TILEMINT_INLINE std::array<int, Lines<L>::Lanes> Score(const L* rows, int width, bool withBalance) {
    using Of = Lines<L>;
    const L pairs = Of::LowBits(width - 1);  // where a module has a next one
    const L columns = Of::LowBits(width);
    const L* row = rows + Above;
    typename Of::Counts dark{}, runs{}, runStarts{}, blocks{}, finders{};
    L runsAbove{};  // the column runs of five from the row before
    // Where row k and row k + 1 are alike, for k from y - 1 to y + 3: the column runs and the 2×2 blocks
    // share them, each found once.
    const auto alike = [row](int k) { return ~(row[k] ^ row[k + 1]); };
    L alike0 = alike(-1), alike1 = alike(0), alike2 = alike(1), alike3 = alike(2);
    for (int y = 0; y < width; ++y) {
        const L d = row[y];
        const L alike4 = alike(y + 3);
        dark.Add(d);

        // Along the row: runs of five or more (each window of five of one colour, and each first one).
        const L next = Earlier<1>(d);
        const L same = ~(d ^ next) & pairs;
        const L same3 = same & Earlier<1>(same);
        const L five = same3 & Earlier<2>(same3);
        runs.Add(five);
        runStarts.Add(five & ~Later<1>(five));
        // 1:1:3:1:1 of unit one, starting at its first module: light, dark, light, dark × 3, light, dark, light.
        const L before = Later<1>(d);
        const L three = d & next & Earlier<2>(d);
        const L lightDarkLight = ~d & next & ~Earlier<2>(d);
        const L pattern = d & ~before & ~next & Earlier<2>(three) & Earlier<5>(lightDarkLight);
        if (Any(pattern)) {
            const L darkNext2 = d | next, darkNext4 = darkNext2 | Earlier<2>(darkNext2);
            const L darkPrev2 = d | before, darkPrev4 = darkPrev2 | Later<2>(darkPrev2);
            const L open = ~Later<1>(darkPrev4) | ~Earlier<7>(darkNext4);
            finders.Add(pattern & open);
        }
        // Wider patterns have a dark centre run of six or more, after two light modules at least, and of
        // three units: not seven or eight long, as every finder pattern's outer rows and columns are.
        const L darkPairs = d & next, dark4 = darkPairs & Earlier<2>(darkPairs);
        const L wide = dark4 & Earlier<4>(darkPairs) & ~(before | Later<2>(d)) &
                       (~Earlier<6>(d) | (Earlier<6>(d) & Earlier<7>(d) & Earlier<8>(d)));
        Of::ForEachSet(wide, [&](int lane, int at) {
            finders.Add(lane, CountsAsWideFinder([&d, lane](int i) { return Of::BitOf(d, lane, i); }, width, at));
        });

        // 2×2 blocks with the row above: two modules alike along this row, each alike the one above.
        if (y > 0) blocks.Add(alike0 & Earlier<1>(alike0) & same);

        // Down the columns, every column at once: runs of five from this row.
        if (y + 4 < width) {
            const L down = alike1 & alike2 & alike3 & alike4 & columns;
            runs.Add(down);
            runStarts.Add(down & ~runsAbove);
            runsAbove = down;
        }
        alike0 = alike1;
        alike1 = alike2;
        alike2 = alike3;
        alike3 = alike4;
        // Column 1:1:3:1:1 of unit one from this row, and wider ones from their centre run.
        const L columnPattern = d & ~row[y - 1] & ~row[y + 1] & row[y + 2] & row[y + 3] & row[y + 4] & ~row[y + 5] &
                                row[y + 6] & ~row[y + 7];
        if (Any(columnPattern)) {
            const L open = ~(row[y - 4] | row[y - 3] | row[y - 2] | row[y - 1]) |
                           ~(row[y + 7] | row[y + 8] | row[y + 9] | row[y + 10]);
            finders.Add(columnPattern & open);
        }
        const L columnWide = d & row[y + 1] & row[y + 2] & row[y + 3] & row[y + 4] & row[y + 5] &
                             ~(row[y - 1] | row[y - 2]) & (~row[y + 6] | (row[y + 6] & row[y + 7] & row[y + 8]));
        Of::ForEachSet(columnWide, [&](int lane, int x) {
            finders.Add(lane,
                        CountsAsWideFinder([row, lane, x](int i) { return Of::BitOf(row[i], lane, x); }, width, y));
        });
    }
    std::array<int, Of::Lanes> scores{};
    // A run of n ≥ 5 costs RunPenalty + n - 5: one for each of its n - 4 windows of five, and the rest once.
    for (int i = 0; i < Of::Lanes; ++i)
        scores[std::size_t(i)] = (withBalance ? BalanceOf(dark.Of(i), width) : 0) + runs.Of(i) +
                                 (RunPenalty - 1) * runStarts.Of(i) + BlockPenalty * blocks.Of(i) +
                                 FinderPenalty * finders.Of(i);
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

using NarrowScores = std::array<int, 8>;
using NarrowScorer = NarrowScores (*)(const Line<1>*, const Line<1>*, int, FormatLevel);

// The format modules' place of format bit `bit` in row 8 (its column) and in column 8 (its row).
TILEMINT_INLINE int FormatColumn(int bit, int width) {
    const FormatPlace place = FormatPlaces[std::size_t(bit)];
    return place.RowX < 0 ? width + place.RowX : place.RowX;
}
TILEMINT_INLINE int FormatRow(int bit, int width) {
    const FormatPlace place = FormatPlaces[std::size_t(bit)];
    return place.ColumnY < 0 ? width + place.ColumnY : place.ColumnY;
}

// For the narrow scoring, each row phase's flips of the eight masks side by side, so that a vector of
// lanes loads them at once.
constexpr auto NarrowFlips = [] {
    std::array<std::array<std::uint64_t, 8>, Period> table{};
    for (int row = 0; row < Period; ++row)
        for (int mask = 0; mask < 8; ++mask)
            table[std::size_t(row)][std::size_t(mask)] = Flips[std::size_t(mask)][std::size_t(row)][0];
    return table;
}();

// The format information's modules of each level's eight masks, side by side: in row 8 those left of
// column 9 (RowLow) and those of its last eight columns, from width - 8 up (RowHigh); and, for each
// format bit, column 8's module in that bit's row (bit 8 of its row word, or clear).
struct NarrowFormat {
    std::array<std::uint64_t, 8> RowLow, RowHigh;
    std::array<std::array<std::uint64_t, 8>, 15> Column;
};
constexpr auto NarrowFormats = [] {
    std::array<NarrowFormat, 4> table{};
    for (int level = 0; level < 4; ++level)
        for (int mask = 0; mask < 8; ++mask) {
            const int format = FormatBits(FormatLevel(level), mask);
            NarrowFormat& of = table[std::size_t(level)];
            for (int bit = 0; bit < 15; ++bit) {
                if ((format >> bit & 1) == 0) continue;
                const int x = FormatPlaces[std::size_t(bit)].RowX;
                if (x < 0)
                    of.RowHigh[std::size_t(mask)] |= std::uint64_t{1} << (8 + x);
                else
                    of.RowLow[std::size_t(mask)] |= std::uint64_t{1} << x;
                of.Column[std::size_t(bit)][std::size_t(mask)] = std::uint64_t{1} << 8;
            }
        }
    return table;
}();

template <int N, bool P>
TILEMINT_INLINE Vec<N, P> LanesOf(const std::uint64_t* words) {
    Vec<N, P> r;
    std::memcpy(&r.V, words, sizeof r.V);
    return r;
}

// The eight masks' scores of a symbol up to NarrowWidth wide whose rows, mask 0 taken off and the
// format modules light, are unmasked[y], and whose data modules are data[y]: N masks at a time.
template <int N, bool P = false>
TILEMINT_INLINE NarrowScores ScoreNarrow(const Line<1>* unmasked, const Line<1>* data, int width, FormatLevel level) {
    using V = Vec<N, P>;
    NarrowScores scores{};
    V rows[Above + NarrowWidth + Below];
    for (int i = 0; i < Above; ++i) rows[i] = V{};
    for (int i = 0; i < Below; ++i) rows[Above + width + i] = V{};
    V* row = rows + Above;
    const NarrowFormat& format = NarrowFormats[std::size_t(level)];
    for (int first = 0; first < 8; first += N) {
        for (int y = 0, phase = 0; y < width; ++y, phase = phase + 1 == Period ? 0 : phase + 1)
            row[y] = Broadcast<N, P>(unmasked[y].Word[0]) ^
                     (LanesOf<N, P>(&NarrowFlips[std::size_t(phase)][std::size_t(first)]) &
                      Broadcast<N, P>(data[y].Word[0]));
        row[8] = row[8] | LanesOf<N, P>(&format.RowLow[std::size_t(first)]) |
                 V{LanesOf<N, P>(&format.RowHigh[std::size_t(first)]).V << (width - 8)};
        for (int bit = 0; bit < 15; ++bit) {
            V& at = row[FormatRow(bit, width)];
            at = at | LanesOf<N, P>(&format.Column[std::size_t(bit)][std::size_t(first)]);
        }
        const std::array<int, N> some = Score(rows, width, true);
        for (int lane = 0; lane < N; ++lane) scores[std::size_t(first + lane)] = some[std::size_t(lane)];
    }
    return scores;
}

// Each built for its instruction set: eight masks a vector with AVX-512 (counting bits with VPOPCNTDQ
// where the CPU has it), four with AVX2, two with SSE2.
#if defined(__x86_64__)
[[gnu::target("arch=x86-64-v4,avx512vpopcntdq")]] NarrowScores ScoreNarrow8Popcount(const Line<1>* unmasked,
                                                                                    const Line<1>* data, int width,
                                                                                    FormatLevel level) {
    return ScoreNarrow<8, true>(unmasked, data, width, level);
}
[[gnu::target("arch=x86-64-v4")]] NarrowScores ScoreNarrow8(const Line<1>* unmasked, const Line<1>* data, int width,
                                                            FormatLevel level) {
    return ScoreNarrow<8>(unmasked, data, width, level);
}
[[gnu::target("arch=x86-64-v3")]] NarrowScores ScoreNarrow4(const Line<1>* unmasked, const Line<1>* data, int width,
                                                            FormatLevel level) {
    return ScoreNarrow<4>(unmasked, data, width, level);
}
#endif
NarrowScores ScoreNarrow2(const Line<1>* unmasked, const Line<1>* data, int width, FormatLevel level) {
    return ScoreNarrow<2>(unmasked, data, width, level);
}

// The narrow scoring for `lanes` masks at a time (with VPOPCNTDQ if popcount), or the fastest this CPU
// runs when lanes is 0; null when it runs none such.
NarrowScorer NarrowScorerFor(int lanes, bool popcount) {
    if (popcount && lanes != 8) return nullptr;
#if defined(__x86_64__)
    // By feature, as Clang names no instruction set levels here; these are the ones the two builds use.
    __builtin_cpu_init();
    const bool v3 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
                    __builtin_cpu_supports("fma");
    const bool v4 = v3 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                    __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
    const bool vpopcnt = v4 && __builtin_cpu_supports("avx512vpopcntdq");
    if (lanes == 8 && popcount) return vpopcnt ? ScoreNarrow8Popcount : nullptr;
    if (lanes == 0 && vpopcnt) return ScoreNarrow8Popcount;
    if (lanes == 8 || (lanes == 0 && v4)) return v4 ? ScoreNarrow8 : nullptr;
    if (lanes == 4 || (lanes == 0 && v3)) return v3 ? ScoreNarrow4 : nullptr;
#endif
    return lanes == 0 || lanes == 2 ? ScoreNarrow2 : nullptr;
}

NarrowScorer BestNarrowScorer() {
    static const NarrowScorer scorer = NarrowScorerFor(0, false);
    return scorer;
}

// The first mask with the lowest score, as ScoreNarrow's, for wider symbols one mask at a time.
template <int W>
TILEMINT_INLINE int BestMask(const Line<W>* unmasked, const Line<W>* data, int width, FormatLevel level,
                             NarrowScorer narrow) {
    int best = 0, bestScore = INT_MAX;
    if constexpr (W == 1) {
        const NarrowScores scores = narrow(unmasked, data, width, level);
        for (int mask = 0; mask < 8; ++mask)
            if (scores[std::size_t(mask)] < bestScore) {
                bestScore = scores[std::size_t(mask)];
                best = mask;
            }
    } else {
        Line<W> rows[Above + MaxWidth + Below];
        for (int i = 0; i < Above; ++i) rows[i] = Line<W>{};
        for (int i = 0; i < Below; ++i) rows[Above + width + i] = Line<W>{};
        Line<W>* row = rows + Above;
        for (int mask = 0; mask < 8; ++mask) {
            for (int y = 0, phase = 0; y < width; ++y, phase = phase + 1 == Period ? 0 : phase + 1)
                row[y] = unmasked[y] ^ (FlipsOf<W>(mask, phase) & data[y]);
            const int format = FormatOf(level, mask);
            for (int bit = 0; bit < 15; ++bit)
                if ((format >> bit & 1) != 0) {
                    const int x = FormatColumn(bit, width);
                    row[8].Word[x / 64] |= std::uint64_t{1} << (x % 64);
                    row[FormatRow(bit, width)].Word[0] |= std::uint64_t{1} << 8;
                }
            const int score = Score(rows, width, true)[0];
            if (score < bestScore) {
                bestScore = score;
                best = mask;
            }
        }
    }
    return best;
}

// The format modules of rows unmasked made light: column 8 of rows 0..8 and the last seven, row 8's
// columns 0..8 and last eight (the timing modules at 6 and the fixed dark module above the last seven
// rows aside).
template <int W>
TILEMINT_INLINE void ClearFormat(Line<W>* unmasked, int width) {
    const Line<W> row8Format =
        (LowBits<W>(9) & ~LowBits<W>(7)) | LowBits<W>(6) | (LowBits<W>(width) & ~LowBits<W>(width - 8));
    const auto isColumnFormatRow = [width](int y) { return (y <= 8 && y != 6) || y >= width - 7; };
    for (int y = 0; y < width; ++y)
        if (isColumnFormatRow(y)) unmasked[y].Word[0] &= ~(std::uint64_t{1} << 8);
    unmasked[8] = unmasked[8] & ~row8Format;
}

// Writes format information `format` into the modules as libqrencode does: its bit 0 the dark bit, with
// `function` (bit 7) set.
TILEMINT_INLINE void WriteFormat(unsigned char* modules, int width, int format, unsigned char function) {
    for (int bit = 0; bit < 15; ++bit) {
        const auto module = static_cast<unsigned char>(function | (format >> bit & 1));
        modules[8 * width + FormatColumn(bit, width)] = module;
        modules[FormatRow(bit, width) * width + 8] = module;
    }
}

template <int W>
TILEMINT_INLINE int Choose(unsigned char* modules, int width, FormatLevel level, NarrowScorer narrow) {
    const int total = width * width;
    // The symbol unmasked (mask 0 taken off, the format modules light), and its data modules.
    Line<W> unmasked[MaxWidth], data[MaxWidth];
    ReadRows<W>(modules, width, unmasked, data);
    for (int y = 0; y < width; ++y) unmasked[y] = unmasked[y] ^ (FlipsOf<W>(0, y % Period) & data[y]);
    ClearFormat<W>(unmasked, width);

    const int best = BestMask<W>(unmasked, data, width, level, narrow);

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
    WriteFormat(modules, width, FormatOf(level, best), 0x84);
    return best;
}

// Eight modules' bits (bit i module i) as eight bytes of 1 (dark) or 0 (light), module 0 first.
constexpr auto SpreadBits = [] {
    std::array<std::uint64_t, 256> table{};
    for (unsigned bits = 0; bits < 256; ++bits)
        for (unsigned i = 0; i < 8; ++i)
            table[bits] |= std::uint64_t{bits >> i & 1}
                           << (8 * (std::endian::native == std::endian::little ? i : 7 - i));
    return table;
}();

template <int W>
TILEMINT_INLINE int ChooseOfRows(const std::uint64_t* darkWords, const std::uint64_t* dataWords, int width,
                                 FormatLevel level, NarrowScorer narrow, unsigned char* out) {
    Line<W> unmasked[MaxWidth], data[MaxWidth];
    std::memcpy(unmasked, darkWords, sizeof(Line<W>) * std::size_t(width));
    std::memcpy(data, dataWords, sizeof(Line<W>) * std::size_t(width));
    ClearFormat<W>(unmasked, width);

    const int best = BestMask<W>(unmasked, data, width, level, narrow);

    // Eight modules at a time, each row's last eight bytes spilling into the next row, which then
    // writes over them; only the last row's end is written module by module.
    const int total = width * width;
    int at = 0;
    for (int y = 0; y < width; ++y) {
        const Line<W> masked = unmasked[y] ^ (FlipsOf<W>(best, y % Period) & data[y]);
        for (int x = 0; x < width; x += 8, at += 8) {
            if (at + 8 <= total) {
                const std::uint64_t bytes = SpreadBits[masked.Word[x / 64] >> (x % 64) & 0xFF];
                std::memcpy(out + at, &bytes, sizeof bytes);
            } else {
                for (int i = 0; at + i < total; ++i) out[at + i] = static_cast<unsigned char>(Bit(masked, x + i));
            }
        }
        at -= (width + 7) / 8 * 8 - width;
    }
    WriteFormat(out, width, FormatOf(level, best), 0);
    return best;
}

TILEMINT_CPU_CLONES int ChooseOfRowsForCpu(const std::uint64_t* dark, const std::uint64_t* data, int width,
                                           FormatLevel level, NarrowScorer narrow, unsigned char* out) {
    if (width <= NarrowWidth) return ChooseOfRows<1>(dark, data, width, level, narrow, out);
    if (width <= 128) return ChooseOfRows<2>(dark, data, width, level, narrow, out);
    return ChooseOfRows<3>(dark, data, width, level, narrow, out);
}

// Built for each instruction set the CPU may have; the loader picks one once.
TILEMINT_CPU_CLONES int ChooseForCpu(unsigned char* modules, int width, FormatLevel level, NarrowScorer narrow) {
    if (width <= NarrowWidth) return Choose<1>(modules, width, level, narrow);
    if (width <= 128) return Choose<2>(modules, width, level, narrow);
    return Choose<3>(modules, width, level, narrow);
}

template <int W>
TILEMINT_INLINE int PatternPenalty(const unsigned char* modules, int width) {
    Line<W> dark[MaxWidth], data[MaxWidth];
    ReadRows<W>(modules, width, dark, data);
    if constexpr (W == 1) {
        // Scored as the mask choice scores a narrow symbol's masks, in the second of two lanes.
        Vec<2> rows[Above + NarrowWidth + Below];
        for (int i = 0; i < Above; ++i) rows[i] = Vec<2>{};
        for (int i = 0; i < Below; ++i) rows[Above + width + i] = Vec<2>{};
        for (int y = 0; y < width; ++y) rows[Above + y] = Vec<2>{{0, dark[y].Word[0]}};
        return Score(rows, width, false)[1];
    } else {
        Line<W> rows[Above + MaxWidth + Below];
        for (int i = 0; i < Above; ++i) rows[i] = Line<W>{};
        for (int i = 0; i < Below; ++i) rows[Above + width + i] = Line<W>{};
        for (int y = 0; y < width; ++y) rows[Above + y] = dark[y];
        return Score(rows, width, false)[0];
    }
}

TILEMINT_CPU_CLONES int PatternPenaltyForCpu(const unsigned char* modules, int width) {
    if (width <= NarrowWidth) return PatternPenalty<1>(modules, width);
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
    return IsSymbolWidth(width) ? ChooseForCpu(modules, width, level, BestNarrowScorer()) : -1;
}

int ApplyBestMaskScoringLanes(unsigned char* modules, int width, FormatLevel level, int lanes,
                              bool vectorPopcount) noexcept {
    const NarrowScorer narrow = lanes == 0 ? nullptr : NarrowScorerFor(lanes, vectorPopcount);
    return IsSymbolWidth(width) && narrow != nullptr ? ChooseForCpu(modules, width, level, narrow) : -1;
}

int ChooseMaskOfRows(const std::uint64_t* dark, const std::uint64_t* data, int width, FormatLevel level,
                     unsigned char* out) noexcept {
    return IsSymbolWidth(width) ? ChooseOfRowsForCpu(dark, data, width, level, BestNarrowScorer(), out) : -1;
}

int PatternPenalty(const unsigned char* modules, int width) noexcept {
    return IsSymbolWidth(width) ? PatternPenaltyForCpu(modules, width) : -1;
}

}  // namespace tilemint::chartd
