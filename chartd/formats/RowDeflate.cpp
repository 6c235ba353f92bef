#include "chartd/formats/RowDeflate.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>

#include <libdeflate.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tilemint::chartd {
namespace {

constexpr int MinMatch = 3;
constexpr int MaxMatch = 258;
constexpr int EndOfBlock = 256;
constexpr int LitLenSymbols = 286;
constexpr int DistanceSymbols = 30;
constexpr int CodeLengthSymbols = 19;
constexpr int MaxCodeBits = 15;
constexpr int MaxCodeLengthBits = 7;

constexpr std::uint16_t LengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                          31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t LengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                          2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint16_t DistanceBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                            33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                            1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::uint8_t DistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                            6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr std::uint8_t CodeLengthOrder[CodeLengthSymbols] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                             11, 4,  12, 3, 13, 2, 14, 1, 15};

constexpr auto LengthIndexOf = [] {
    std::array<std::uint8_t, MaxMatch + 1> table{};
    int index = 0;
    for (int length = MinMatch; length <= MaxMatch; ++length) {
        while (index < 28 && LengthBase[index + 1] <= length) ++index;
        table[std::size_t(length)] = std::uint8_t(index);
    }
    return table;
}();

// Distances up to here come from a table; the rows of a picture MaxSide wide are far shorter.
constexpr int TabledDistance = 512;
constexpr auto DistanceIndexOf = [] {
    std::array<std::uint8_t, TabledDistance + 1> table{};
    int index = 0;
    for (int distance = 1; distance <= TabledDistance; ++distance) {
        while (index < 29 && DistanceBase[index + 1] <= distance) ++index;
        table[std::size_t(distance)] = std::uint8_t(index);
    }
    return table;
}();

int LengthIndex(int length) {
    return LengthIndexOf[std::size_t(length)];
}

int DistanceIndex(int distance) {
    if (distance <= TabledDistance) return DistanceIndexOf[std::size_t(distance)];
    int index = 29;
    while (DistanceBase[index] > distance) --index;
    return index;
}

// Eight bytes as a word whose low byte is the first, on any machine: the zero-byte test below finds
// the lowest zero byte exactly, and only that one.
std::uint64_t LoadLittle(const unsigned char* at) {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    return std::endian::native == std::endian::little ? word : __builtin_bswap64(word);
}

// Where the first stretch of three bytes equal to the byte before them starts, from `from` on (the
// byte before `bytes` is previous, none when negative); count when there is none. Eight positions are
// tested at once: a run is rare in the rows of a picture, a literal the rule.
std::size_t NextRun(const unsigned char* bytes, std::size_t count, std::size_t from, int previous) {
    const auto before = [&](std::size_t i) { return i == 0 ? previous : int(bytes[i - 1]); };
    std::size_t i = from;
    if (i == 0 && count >= 3) {
        if (previous >= 0 && bytes[0] == previous && bytes[1] == previous && bytes[2] == previous) return 0;
        i = 1;
    }
    for (; i + 10 <= count; i += 8) {
        const std::uint64_t here = LoadLittle(bytes + i), last = LoadLittle(bytes + i - 1);
        const std::uint64_t next1 = LoadLittle(bytes + i + 1), next2 = LoadLittle(bytes + i + 2);
        // A zero byte in each of these where byte i + k equals byte i + k - 1 (and the two after it).
        const std::uint64_t differs = (here ^ last) | (next1 ^ here) | (next2 ^ next1);
        const std::uint64_t zero = (differs - 0x0101010101010101u) & ~differs & 0x8080808080808080u;
        if (zero != 0) return i + std::size_t(std::countr_zero(zero) / 8);
    }
    for (; i + 2 < count; ++i) {
        const int b = before(i);
        if (b >= 0 && bytes[i] == b && bytes[i + 1] == b && bytes[i + 2] == b) return i;
    }
    return count;
}

// A literal byte or end of block (Symbol below 257, no extras), or a back reference: its length symbol
// and distance symbol with their extra bits.
struct Token {
    std::uint16_t Symbol;
    std::uint16_t LengthExtra;
    std::uint16_t DistanceSymbol;
    std::uint16_t DistanceExtra;
};

// The tokens of the block, counted as they are made for the Huffman codes, in room sized beforehand.
class Tokens {
public:
    std::uint32_t LitLenCounts[LitLenSymbols] = {};  // complete once End has been called
    std::uint32_t DistanceCounts[DistanceSymbols] = {};

    explicit Tokens(std::size_t capacity)
            : list_(std::make_unique_for_overwrite<Token[]>(capacity)), end_(list_.get()) {}
    const Token* begin() const { return list_.get(); }
    const Token* end() const { return end_; }
    std::size_t size() const { return std::size_t(end_ - list_.get()); }

    void Literal(unsigned char byte) {
        *end_++ = {byte, 0, 0, 0};
        ++LitLenCounts[byte];
    }

    void End() {
        *end_++ = {EndOfBlock, 0, 0, 0};
        ++LitLenCounts[EndOfBlock];
        for (int byte = 0; byte < 256; ++byte) LitLenCounts[byte] += literalCounts_[0][byte] + literalCounts_[1][byte];
    }

    // length ≥ MinMatch; split so that no piece is shorter than MinMatch.
    void Copy(int distance, int length) {
        const int di = DistanceIndex(distance);
        const auto distanceExtra = std::uint16_t(distance - DistanceBase[di]);
        Token* at = end_;
        while (length > 0) {
            int piece = std::min(length, MaxMatch);
            if (length - piece > 0 && length - piece < MinMatch) piece = length - MinMatch;
            const int li = LengthIndex(piece);
            *at++ = {std::uint16_t(257 + li), std::uint16_t(piece - LengthBase[li]), std::uint16_t(di), distanceExtra};
            ++LitLenCounts[257 + li];
            ++DistanceCounts[di];
            length -= piece;
        }
        end_ = at;
    }

    // Literals, with runs of a repeated byte sent as references one byte back: each stretch of three or
    // more bytes equal to the byte before them (previous for the first; none when it is negative).
    void Bytes(const unsigned char* bytes, std::size_t count, int previous) {
        std::size_t at = 0;
        while (at < count) {
            const std::size_t run = NextRun(bytes, count, at, previous);
            const std::size_t start = run < count ? run : count;
            Token* out = end_;
            for (; at < start; ++at) {
                *out++ = {bytes[at], 0, 0, 0};
                ++literalCounts_[at & 1][bytes[at]];
            }
            end_ = out;
            if (at == count) break;
            std::size_t stop = at + 3;
            while (stop < count && bytes[stop] == bytes[at]) ++stop;
            Copy(1, int(stop - at));
            at = stop;
        }
    }

private:
    // Literals of rows counted in two halves, so that a byte repeated in a row does not wait on the
    // store of its own count.
    std::uint32_t literalCounts_[2][256] = {};
    std::unique_ptr<Token[]> list_;
    Token* end_;
};

constexpr auto Reversed = [] {
    std::array<std::uint8_t, 256> table{};
    for (unsigned byte = 0; byte < 256; ++byte)
        for (unsigned bit = 0; bit < 8; ++bit)
            if (byte & (1u << bit)) table[byte] |= std::uint8_t(0x80u >> bit);
    return table;
}();

// A Huffman code of at most `limit` bits a code for the symbols with a nonzero count: their lengths, and
// their canonical codes (RFC 1951, 3.2.2) bit-reversed, as deflate sends a code's first bit first. When
// the tree grows too deep the counts are flattened and it is built again.
void BuildCode(const std::uint32_t* countsIn, int symbols, int limit, std::uint8_t* lengths, std::uint16_t* codes) {
    std::array<std::uint32_t, LitLenSymbols> flattened;
    const std::uint32_t* counts = countsIn;
    std::fill(lengths, lengths + symbols, std::uint8_t(0));
    // Sorted by count, then symbol: the count in the high bits.
    std::array<std::uint64_t, LitLenSymbols> leaves;
    std::array<std::uint16_t, LitLenSymbols> used;  // the same symbols in their own order
    std::array<std::uint64_t, 2 * LitLenSymbols> weight;
    std::array<int, 2 * LitLenSymbols> parent, depth;
    for (;;) {
        int leafCount = 0;
        for (int s = 0; s < symbols; ++s)
            if (counts[std::size_t(s)] > 0) {
                used[std::size_t(leafCount)] = std::uint16_t(s);
                leaves[std::size_t(leafCount++)] = std::uint64_t(counts[std::size_t(s)]) << 16 | unsigned(s);
            }
        if (leafCount == 1) {
            lengths[used[0]] = 1;
            codes[used[0]] = 0;
            return;
        }
        std::sort(leaves.begin(), leaves.begin() + leafCount);
        // Two queues: leaves by count, then internal nodes in the (rising) order they are made.
        for (int i = 0; i < leafCount; ++i) weight[std::size_t(i)] = leaves[std::size_t(i)] >> 16;
        int nextLeaf = 0, nextNode = leafCount, made = leafCount;
        auto take = [&]() {
            if (nextLeaf < leafCount &&
                (nextNode >= made || weight[std::size_t(nextLeaf)] <= weight[std::size_t(nextNode)]))
                return nextLeaf++;
            return nextNode++;
        };
        while (made < 2 * leafCount - 1) {
            const int a = take(), b = take();
            weight[std::size_t(made)] = weight[std::size_t(a)] + weight[std::size_t(b)];
            parent[std::size_t(a)] = parent[std::size_t(b)] = made;
            ++made;
        }
        depth[std::size_t(made - 1)] = 0;
        int deepest = 0;
        for (int node = made - 2; node >= 0; --node) {
            depth[std::size_t(node)] = depth[std::size_t(parent[std::size_t(node)])] + 1;
            if (node < leafCount) deepest = std::max(deepest, depth[std::size_t(node)]);
        }
        if (deepest <= limit) {
            int perLength[MaxCodeBits + 1] = {};
            for (int i = 0; i < leafCount; ++i) {
                lengths[leaves[std::size_t(i)] & 0xFFFF] = std::uint8_t(depth[std::size_t(i)]);
                ++perLength[depth[std::size_t(i)]];
            }
            int next[MaxCodeBits + 1] = {};
            for (int bits = 1, code = 0; bits <= MaxCodeBits; ++bits) {
                code = (code + perLength[bits - 1]) << 1;
                next[bits] = code;
            }
            for (int i = 0; i < leafCount; ++i) {
                const int symbol = used[std::size_t(i)], bits = lengths[symbol];
                const unsigned value = unsigned(next[bits]++);
                codes[symbol] =
                    std::uint16_t(unsigned(Reversed[value & 0xFF] << 8 | Reversed[value >> 8]) >> (16 - bits));
            }
            return;
        }
        for (int s = 0; s < symbols; ++s) flattened[std::size_t(s)] = counts[s] > 0 ? counts[s] / 2 + 1 : 0;
        counts = flattened.data();
    }
}

// Keeps every code complete (two symbols at least), which strict decoders insist on.
void AtLeastTwo(std::uint32_t* counts, int symbols) {
    int used = 0;
    for (int s = 0; s < symbols; ++s) used += counts[s] > 0;
    for (std::size_t s = 0; used < 2; ++s)
        if (counts[s] == 0) counts[s] = 1, ++used;
}

// Writes into out's spare room, which the caller sizes for the worst case.
class BitWriter {
public:
    explicit BitWriter(unsigned char* at) : at_(at) {}
    void Put(std::uint32_t bits, int count) {
        buffer_ |= std::uint64_t(bits) << filled_;
        filled_ += count;
        if (filled_ >= 32) {
            for (int i = 0; i < 4; ++i) *at_++ = static_cast<unsigned char>(buffer_ >> (8 * i));
            buffer_ >>= 32;
            filled_ -= 32;
        }
    }
    unsigned char* Finish() {
        for (; filled_ > 0; filled_ -= 8, buffer_ >>= 8) *at_++ = static_cast<unsigned char>(buffer_);
        filled_ = 0;
        return at_;
    }

private:
    unsigned char* at_;
    std::uint64_t buffer_ = 0;
    int filled_ = 0;
};

// A code-length symbol (0..18) with its extra bits.
struct LengthToken {
    std::uint8_t Symbol;
    std::uint8_t Extra;
};

// The code lengths as code-length symbols, zeros in runs; returns how many it wrote to out, which has
// room for count.
int RunLengths(const std::uint8_t* lengths, int count, LengthToken* out) {
    int written = 0;
    for (int i = 0; i < count;) {
        if (lengths[i] != 0) {
            out[written++] = {lengths[i], 0};
            ++i;
            continue;
        }
        int run = 1;
        while (i + run < count && lengths[i + run] == 0 && run < 138) ++run;
        if (run >= 11)
            out[written++] = {18, std::uint8_t(run - 11)};
        else if (run >= 3)
            out[written++] = {17, std::uint8_t(run - 3)};
        else
            for (int k = 0; k < run; ++k) out[written++] = {0, 0};
        i += run;
    }
    return written;
}

template <class Bytes>
unsigned char* BytesAt(Bytes& out, std::size_t at) {
    return reinterpret_cast<unsigned char*>(out.data()) + at;
}

template <class Bytes>
void WriteBlock(Bytes& out, Tokens& block) {
    block.End();
    std::uint32_t* litCounts = block.LitLenCounts;
    std::uint32_t* distCounts = block.DistanceCounts;
    const Tokens& tokens = block;
    // The lengths and literals need no help: the end code and the first byte are always there.
    AtLeastTwo(distCounts, DistanceSymbols);

    std::uint8_t litLengths[LitLenSymbols] = {}, distLengths[DistanceSymbols] = {};
    std::uint16_t litCodes[LitLenSymbols] = {}, distCodes[DistanceSymbols] = {}, clCodes[CodeLengthSymbols] = {};
    BuildCode(litCounts, LitLenSymbols, MaxCodeBits, litLengths, litCodes);
    BuildCode(distCounts, DistanceSymbols, MaxCodeBits, distLengths, distCodes);
    int litUsed = LitLenSymbols, distUsed = DistanceSymbols;
    while (litUsed > 257 && litLengths[litUsed - 1] == 0) --litUsed;
    while (distUsed > 1 && distLengths[distUsed - 1] == 0) --distUsed;
    // The header sends both sets of lengths as one sequence, so runs of zeros may cross between them.
    std::uint8_t lengths[LitLenSymbols + DistanceSymbols] = {};
    std::copy(litLengths, litLengths + litUsed, lengths);
    std::copy(distLengths, distLengths + distUsed, lengths + litUsed);
    LengthToken header[LitLenSymbols + DistanceSymbols];
    const int headerSize = RunLengths(lengths, litUsed + distUsed, header);

    std::uint32_t clCounts[CodeLengthSymbols] = {};
    for (int i = 0; i < headerSize; ++i) ++clCounts[header[i].Symbol];
    AtLeastTwo(clCounts, CodeLengthSymbols);
    std::uint8_t clLengths[CodeLengthSymbols] = {};
    BuildCode(clCounts, CodeLengthSymbols, MaxCodeLengthBits, clLengths, clCodes);
    int clUsed = CodeLengthSymbols;
    while (clUsed > 4 && clLengths[CodeLengthOrder[clUsed - 1]] == 0) --clUsed;

    // At most 7 bits of header a length and 3 a code-length code, 48 bits a token, and the end code.
    const std::size_t start = out.size();
    out.resize(start + 64 + (CodeLengthSymbols * 3 + (LitLenSymbols + DistanceSymbols) * 14) / 8 + 6 * tokens.size());
    BitWriter bits(BytesAt(out, start));
    bits.Put(1, 1);  // the final block
    bits.Put(2, 2);  // dynamic Huffman codes
    bits.Put(std::uint32_t(litUsed - 257), 5);
    bits.Put(std::uint32_t(distUsed - 1), 5);
    bits.Put(std::uint32_t(clUsed - 4), 4);
    for (int i = 0; i < clUsed; ++i) bits.Put(clLengths[CodeLengthOrder[i]], 3);
    for (int i = 0; i < headerSize; ++i) {
        const LengthToken& t = header[i];
        bits.Put(clCodes[t.Symbol], clLengths[t.Symbol]);
        if (t.Symbol == 17) bits.Put(t.Extra, 3);
        if (t.Symbol == 18) bits.Put(t.Extra, 7);
    }
    for (const Token& token : tokens) {
        const int symbol = token.Symbol;
        if (symbol <= EndOfBlock) {
            bits.Put(litCodes[symbol], litLengths[symbol]);
            continue;
        }
        const int li = symbol - 257, di = token.DistanceSymbol;
        bits.Put(litCodes[symbol] | std::uint32_t(token.LengthExtra) << litLengths[symbol],
                 litLengths[symbol] + LengthExtra[li]);
        bits.Put(distCodes[di] | std::uint32_t(token.DistanceExtra) << distLengths[di],
                 distLengths[di] + DistanceExtra[di]);
    }
    out.resize(std::size_t(bits.Finish() - BytesAt(out, 0)));
}

// Rows up to this long are summed here: libdeflate's vector loop pays for itself on longer ones only.
constexpr std::size_t ShortRow = 64;
constexpr std::uint64_t AdlerBase = 65521;
static_assert(ShortRow * 255 < AdlerBase);

// A row's bytes summed (Sum, below AdlerBase) and each weighted by how many bytes of the row it leaves
// behind, itself counted (Weighted: Σ (size - k) · byte k); for a short row exact, for a long one
// modulo AdlerBase.
struct RowSums {
    std::uint64_t Sum;
    std::uint64_t Weighted;
};

RowSums SumRow(const unsigned char* bytes, std::size_t size) {
    if (size > ShortRow) {
        const std::uint32_t adler = libdeflate_adler32(1, bytes, size);
        return {((adler & 0xFFFF) + AdlerBase - 1) % AdlerBase,
                ((adler >> 16) + AdlerBase - size % AdlerBase) % AdlerBase};
    }
    // Σ byte and Σ k · byte, sixteen bytes at a time, then n · Σ byte − Σ k · byte.
    std::uint64_t sum = 0, byPosition = 0;
    std::size_t k = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128(), sixteen = _mm_set1_epi16(16);
    __m128i low = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7), high = _mm_setr_epi16(8, 9, 10, 11, 12, 13, 14, 15);
    __m128i sums = zero, products = zero;
    for (; k + 16 <= size; k += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + k));
        sums = _mm_add_epi64(sums, _mm_sad_epu8(v, zero));
        products = _mm_add_epi32(products, _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(v, zero), low),
                                                         _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), high)));
        low = _mm_add_epi16(low, sixteen);
        high = _mm_add_epi16(high, sixteen);
    }
    alignas(16) std::uint64_t sumLanes[2];
    alignas(16) std::uint32_t productLanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(sumLanes), sums);
    _mm_store_si128(reinterpret_cast<__m128i*>(productLanes), products);
    sum = sumLanes[0] + sumLanes[1];
    byPosition = std::uint64_t(productLanes[0]) + productLanes[1] + productLanes[2] + productLanes[3];
#endif
    for (; k < size; ++k) {
        sum += bytes[k];
        byPosition += k * bytes[k];
    }
    return {sum, size * sum - byPosition};
}

// The Adler-32 of rows each shown some number of times, added up in closed form without reading the
// copies (RFC 1950's sums): a byte adds itself to A, and to B once for each byte from it to the end.
class RowsAdler {
public:
    RowsAdler(std::size_t stride, std::uint64_t rows) : stride_(stride), left_(rows) {
        b_ = stride % AdlerBase * (rows % AdlerBase);  // the 1 that A starts from, once a byte
    }

    void Add(const RowSums& row, std::uint64_t copies) {
        // The bytes after each copy of the row: stride · (left · copies − copies · (copies + 1) / 2).
        const std::uint64_t after = stride_ * (left_ * copies - copies * (copies + 1) / 2) % AdlerBase;
        // Below 2^33 a row: the sums are reduced once, at the end.
        const std::uint64_t sum = row.Sum, weighted = row.Weighted % AdlerBase, shown = copies % AdlerBase;
        a_ += shown * sum;
        b_ += shown * weighted + sum * after;
        left_ -= copies;
    }

    std::uint32_t Value() const { return std::uint32_t(b_ % AdlerBase << 16 | a_ % AdlerBase); }

private:
    std::uint64_t stride_, left_;
    std::uint64_t a_ = 1, b_;
};

template <class Bytes>
void AppendRows(Bytes& out, const unsigned char* rows, std::size_t stride, const std::vector<std::size_t>& repeats) {
    // Each byte of a distinct row is one token at most; a copy is a token per 256 bytes, and two more.
    std::size_t capacity = 1;
    for (const std::size_t count : repeats) capacity += stride + 2 + (count - 1) * stride / 256;
    Tokens tokens(capacity);
    std::uint64_t shown = 0;
    for (const std::size_t count : repeats) shown += count;
    RowsAdler adler(stride, shown);
    for (std::size_t i = 0; i < repeats.size(); ++i) {
        const unsigned char* row = rows + i * stride;
        tokens.Bytes(row, stride, i == 0 ? -1 : row[-1]);
        adler.Add(SumRow(row, stride), repeats[i]);
        const std::size_t copied = (repeats[i] - 1) * stride;
        if (copied >= MinMatch)
            tokens.Copy(int(stride), int(copied));
        else
            for (std::size_t k = 0; k < copied; ++k) tokens.Literal(row[k % stride]);
    }

    out.push_back(0x78);  // deflate with a 32 KiB window
    out.push_back(0x01);  // no dictionary, fastest; (0x78 · 256 + 0x01) is a multiple of 31
    WriteBlock(out, tokens);
    const std::uint32_t check = adler.Value();
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<typename Bytes::value_type>(check >> shift));
}

}  // namespace

void AppendZlibRows(std::vector<unsigned char>& out, const unsigned char* rows, std::size_t stride,
                    const std::vector<std::size_t>& repeats) {
    AppendRows(out, rows, stride, repeats);
}

void AppendZlibRows(std::string& out, const unsigned char* rows, std::size_t stride,
                    const std::vector<std::size_t>& repeats) {
    AppendRows(out, rows, stride, repeats);
}

}  // namespace tilemint::chartd
