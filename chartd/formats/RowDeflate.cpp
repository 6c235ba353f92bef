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
constexpr std::size_t MaxStride = 32768;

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

#if defined(__SSE2__)
// The sixteen bytes from at, reading nothing at or past end: those past it are 0.
__m128i Load16(const unsigned char* at, const unsigned char* end) {
    if (end - at >= 16) return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    alignas(16) unsigned char tail[16] = {};
    std::memcpy(tail, at, std::size_t(end - at));
    return _mm_load_si128(reinterpret_cast<const __m128i*>(tail));
}
#endif

// Bit i of mask, for i below count: whether bytes[i] equals the byte before it (previous for bytes[0],
// none when negative). The bits from count on, to the end of the word after the last, are 0. Reads
// nothing at or past end, which is bytes + count or later.
void MarkRepeats(const unsigned char* bytes, std::size_t count, int previous, const unsigned char* end,
                 std::uint64_t* mask) {
    const std::size_t words = (count + 63) / 64;
    std::size_t i = 0;
#if defined(__SSE2__)
    // Each 16 bytes against themselves moved one byte on, the byte before them shifted in.
    __m128i last = _mm_slli_si128(_mm_cvtsi32_si128(previous & 0xFF), 15);
    for (std::size_t w = 0; w < words; ++w) {
        std::uint64_t word = 0;
        for (int part = 0; part < 4 && i < count; ++part, i += 16) {
            const __m128i here = Load16(bytes + i, end);
            const __m128i before = _mm_or_si128(_mm_slli_si128(here, 1), _mm_srli_si128(last, 15));
            word |= std::uint64_t(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(here, before)))) << (16 * part);
            last = here;
        }
        mask[w] = word;
    }
#else
    for (std::size_t w = 0; w < words; ++w) {
        std::uint64_t word = 0;
        for (int bit = 0; bit < 64 && i < count; ++bit, ++i)
            word |= std::uint64_t(bytes[i] == (i == 0 ? previous & 0xFF : bytes[i - 1])) << bit;
        mask[w] = word;
    }
#endif
    if (previous < 0 && count > 0) mask[0] &= ~std::uint64_t{1};
    if (count % 64 != 0) mask[words - 1] &= (std::uint64_t{1} << count % 64) - 1;
    mask[words] = 0;
}

// Splits a reference of length ≥ MinMatch into pieces of MaxMatch at most, none shorter than MinMatch,
// handing each piece's length to piece.
template <class Piece>
void SplitCopy(std::size_t length, Piece&& piece) {
    while (length > 0) {
        std::size_t next = std::min<std::size_t>(length, MaxMatch);
        if (length - next > 0 && length - next < MinMatch) next = length - MinMatch;
        piece(int(next));
        length -= next;
    }
}

// What a block sends, in order: a stretch of literal bytes read from the rows, then a reference (none
// when Length is 0), split by SplitCopy when sent.
struct Piece {
    const unsigned char* Literals;
    std::uint32_t Count;
    std::uint32_t Distance;
    std::size_t Length;
};

// The pieces of the block, counted as they are made for the Huffman codes, in room sized beforehand.
class Tokens {
public:
    std::uint32_t LitLenCounts[LitLenSymbols];  // complete once End has been called
    std::uint32_t DistanceCounts[DistanceSymbols] = {};

    explicit Tokens(std::size_t capacity)
            : list_(capacity > InPlace ? std::make_unique_for_overwrite<Piece[]>(capacity) : nullptr),
              begin_(capacity > InPlace ? list_.get() : inPlace_),
              end_(begin_) {
        *end_ = {nullptr, 0, 0, 0};
        // The literals' counts are set by End.
        std::fill(LitLenCounts + 256, LitLenCounts + LitLenSymbols, 0u);
    }
    const Piece* begin() const { return begin_; }
    const Piece* end() const { return end_; }
    std::size_t LiteralCount() const { return literals_; }
    std::size_t CopyPieces() const { return copyPieces_; }

    // count bytes sent as they are.
    void Literals(const unsigned char* bytes, std::size_t count) {
        if (count == 0) return;
        if (end_->Count != 0 && end_->Literals + end_->Count != bytes) {
            *++end_ = {bytes, 0, 0, 0};
        } else if (end_->Count == 0) {
            end_->Literals = bytes;
        }
        end_->Count += std::uint32_t(count);
        literals_ += count;
        std::uint32_t *even = literalCounts_[0], *odd = literalCounts_[1];
        std::size_t i = 0;
        for (; i + 2 <= count; i += 2) {
            ++even[bytes[i]];
            ++odd[bytes[i + 1]];
        }
        if (i < count) ++even[bytes[i]];
    }

    void End() {
        ++end_;
        ++LitLenCounts[EndOfBlock];
        for (int byte = 0; byte < 256; ++byte) LitLenCounts[byte] = literalCounts_[0][byte] + literalCounts_[1][byte];
    }

    // length ≥ MinMatch bytes from distance back.
    void Copy(int distance, std::size_t length) {
        const int di = DistanceIndex(distance);
        std::uint32_t pieces = 0;
        SplitCopy(length, [&](int piece) {
            ++LitLenCounts[257 + LengthIndex(piece)];
            ++pieces;
        });
        DistanceCounts[di] += pieces;
        copyPieces_ += pieces;
        end_->Distance = std::uint32_t(distance);
        end_->Length = length;
        *++end_ = {nullptr, 0, 0, 0};
    }

    // A row: literals, with runs of a repeated byte sent as references one byte back: each stretch of
    // three or more bytes equal to the byte before them (previous for the first; none when it is
    // negative). end bounds what may be read past the row.
    void Row(const unsigned char* bytes, std::size_t count, int previous, const unsigned char* end) {
        MarkRepeats(bytes, count, previous, end, repeats_);
        const std::uint64_t* same = repeats_;
        // The runs are the stretches of three or more bytes each equal to the one before, none past the
        // row: each starts where such a stretch does, and stops at the first byte after it, which the
        // three bytes before equal their own. Both are found for the whole row before any is sent, so
        // that finding one does not wait on the one before.
        const std::size_t words = (count + 63) / 64;
        int runs = 0, stops = 0;
        for (std::size_t w = 0; w < words; ++w) {
            const std::uint64_t here = same[w], next = same[w + 1], last = w == 0 ? 0 : same[w - 1];
            for (std::uint64_t starts =
                     here & (here >> 1 | next << 63) & (here >> 2 | next << 62) & ~(here << 1 | last >> 63);
                 starts != 0; starts &= starts - 1)
                runStarts_[runs++] = std::uint16_t(w * 64 + std::size_t(std::countr_zero(starts)));
        }
        for (std::size_t w = 0; w <= words; ++w) {
            const std::uint64_t here = same[w], last = w == 0 ? 0 : same[w - 1];
            for (std::uint64_t ends =
                     ~here & (here << 1 | last >> 63) & (here << 2 | last >> 62) & (here << 3 | last >> 61);
                 ends != 0; ends &= ends - 1)
                runStops_[stops++] = std::uint16_t(w * 64 + std::size_t(std::countr_zero(ends)));
        }
        std::size_t at = 0;
        for (int k = 0; k < runs; ++k) {
            const std::size_t run = runStarts_[k], stop = runStops_[k];
            Literals(bytes + at, run - at);
            Copy(1, stop - run);
            at = stop;
        }
        Literals(bytes + at, count - at);
    }

private:
    // Literals of rows counted in two halves, so that a byte repeated in a row does not wait on the
    // store of its own count.
    std::uint32_t literalCounts_[2][256] = {};
    // A small picture's pieces are kept here, a larger one's on the heap.
    static constexpr std::size_t InPlace = 512;
    Piece inPlace_[InPlace];
    std::unique_ptr<Piece[]> list_;
    Piece* begin_;
    Piece* end_;  // the piece being made
    std::size_t literals_ = 0, copyPieces_ = 0;
    std::uint64_t repeats_[MaxStride / 64 + 1];  // MarkRepeats' bits of the row at hand
    // Where the row's runs start and stop: four bytes at least from one start to the next.
    std::uint16_t runStarts_[MaxStride / 4 + 1], runStops_[MaxStride / 4 + 1];
};

constexpr auto Reversed = [] {
    std::array<std::uint8_t, 256> table{};
    for (unsigned byte = 0; byte < 256; ++byte)
        for (unsigned bit = 0; bit < 8; ++bit)
            if (byte & (1u << bit)) table[byte] |= std::uint8_t(0x80u >> bit);
    return table;
}();

// A Huffman code of at most `limit` bits for the count ≥ 1 symbols given in rising order, each with a
// nonzero count in counts (indexed by symbol): into lengths, at the same index, their lengths, and into
// entries, at each symbol, its canonical code (RFC 1951, 3.2.2) bit-reversed, as deflate sends a code's
// first bit first, in the low 16 bits and its length above. Ties between counts go to the lower symbol,
// between a leaf and a node to the leaf; when the tree grows too deep the counts are flattened and it
// is built again.
void BuildCode(const std::uint32_t* counts, const std::uint16_t* symbols, int count, int limit, std::uint8_t* lengths,
               std::uint32_t* entries) {
    if (count == 1) {
        lengths[0] = 1;
        entries[symbols[0]] = 1u << 16;
        return;
    }
    std::uint64_t leaves[LitLenSymbols];  // the count in the high bits, the index in the low
    for (int i = 0; i < count; ++i) leaves[i] = std::uint64_t(counts[symbols[i]]) << 16 | unsigned(i);
    std::uint64_t tree[LitLenSymbols];
    int perLength[MaxCodeBits + 2];
    for (;;) {
        std::sort(leaves, leaves + count);
        for (int i = 0; i < count; ++i) tree[i] = leaves[i] >> 16;
        // In place (Moffat and Katajainen): node k is made at tree[k] from two of the leaves by count
        // (from `leaf` on) and the nodes made before (from `root` on), a leaf first when they tie;
        // a node taken leaves its parent's place behind. Then each node's depth, then each leaf's:
        // a leaf is never deeper than those before it.
        tree[0] += tree[1];
        for (int next = 1, root = 0, leaf = 2; next < count - 1; ++next) {
            if (leaf >= count || tree[root] < tree[leaf]) {
                tree[next] = tree[root];
                tree[root++] = std::uint64_t(next);
            } else {
                tree[next] = tree[leaf++];
            }
            if (leaf >= count || (root < next && tree[root] < tree[leaf])) {
                tree[next] += tree[root];
                tree[root++] = std::uint64_t(next);
            } else {
                tree[next] += tree[leaf++];
            }
        }
        tree[count - 2] = 0;
        for (int node = count - 3; node >= 0; --node) tree[node] = tree[tree[node]] + 1;
        std::fill(perLength, perLength + MaxCodeBits + 2, 0);
        int depth = 0;
        for (int free = 1, root = count - 2, next = count - 1; free > 0; ++depth) {
            int inner = 0;
            for (; root >= 0 && tree[root] == std::uint64_t(depth); --root) ++inner;
            if (depth <= MaxCodeBits) perLength[depth] = free - inner;
            for (; free > inner; --free) tree[next--] = std::uint64_t(depth);
            free = 2 * inner;
        }
        if (depth - 1 <= limit) break;  // the deepest leaves' depth
        for (int i = 0; i < count; ++i) leaves[i] = ((leaves[i] >> 16) / 2 + 1) << 16 | (leaves[i] & 0xFFFF);
    }
    for (int i = 0; i < count; ++i) lengths[leaves[i] & 0xFFFF] = std::uint8_t(tree[i]);
    int next[MaxCodeBits + 1] = {};
    for (int bits = 1, code = 0; bits <= MaxCodeBits; ++bits) {
        code = (code + perLength[bits - 1]) << 1;
        next[bits] = code;
    }
    for (int i = 0; i < count; ++i) {
        const int bits = lengths[i];
        const unsigned value = unsigned(next[bits]++);
        entries[symbols[i]] =
            std::uint32_t(bits) << 16 | unsigned(Reversed[value & 0xFF] << 8 | Reversed[value >> 8]) >> (16 - bits);
    }
}

// The symbols with a nonzero count, in rising order, into used; returns how many.
int UsedSymbols(const std::uint32_t* counts, int symbols, std::uint16_t* used) {
    int found = 0, s = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; s + 16 <= symbols; s += 16) {
        unsigned empty = 0;
        for (int part = 0; part < 4; ++part) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(counts + s + 4 * part));
            empty |= unsigned(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(v, zero)))) << (4 * part);
        }
        for (unsigned nonzero = ~empty & 0xFFFF; nonzero != 0; nonzero &= nonzero - 1)
            used[found++] = std::uint16_t(s + std::countr_zero(nonzero));
    }
#endif
    for (; s < symbols; ++s)
        if (counts[s] != 0) used[found++] = std::uint16_t(s);
    return found;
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
        Drain();
    }
    // Two codes of 16 bits at most.
    void PutTwo(std::uint32_t first, int firstCount, std::uint32_t second, int secondCount) {
        buffer_ |= std::uint64_t(first) << filled_;
        filled_ += firstCount;
        buffer_ |= std::uint64_t(second) << filled_;
        filled_ += secondCount;
        Drain();
    }
    void Drain() {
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

// A code for the symbols of counts that have one: the symbols in rising order, and each symbol's code
// in the low 16 bits of its entry (bit-reversed, see BuildCode) and its length above. The entries of
// other symbols are left as they were.
struct Code {
    int Used;
    std::uint16_t Symbols[LitLenSymbols];
    std::uint8_t Lengths[LitLenSymbols];  // at the same index as Symbols

    Code(const std::uint32_t* counts, int symbols, int limit, std::uint32_t* entries) {
        Used = UsedSymbols(counts, symbols, Symbols);
        BuildCode(counts, Symbols, Used, limit, Lengths, entries);
    }
    // One past the last symbol with a code.
    int End() const { return Symbols[Used - 1] + 1; }
};

// The header's code lengths as code-length symbols, the lengths of the literal and length codes (the
// first `literalEnd` symbols) and then those of the distance codes sent as one sequence, so that runs of
// zeros may cross between them; returns how many it wrote to out, which has room for every symbol of
// both.
int HeaderLengths(const Code& literal, int literalEnd, const Code& distance, LengthToken* out) {
    int written = 0, next = 0;  // next: the place in the sequence of the first length not yet sent
    const auto send = [&](int at, std::uint8_t length) {
        for (int zeros = at - next; zeros > 0;) {
            const int run = std::min(zeros, 138);
            if (run >= 11)
                out[written++] = {18, std::uint8_t(run - 11)};
            else if (run >= 3)
                out[written++] = {17, std::uint8_t(run - 3)};
            else
                for (int k = 0; k < run; ++k) out[written++] = {0, 0};
            zeros -= run;
        }
        out[written++] = {length, 0};
        next = at + 1;
    };
    for (int i = 0; i < literal.Used; ++i) send(literal.Symbols[i], literal.Lengths[i]);
    for (int i = 0; i < distance.Used; ++i) send(literalEnd + distance.Symbols[i], distance.Lengths[i]);
    return written;
}

template <class Bytes>
unsigned char* BytesAt(Bytes& out, std::size_t at) {
    return reinterpret_cast<unsigned char*>(out.data()) + at;
}

template <class Bytes>
void WriteBlock(Bytes& out, Tokens& block) {
    block.End();
    // The lengths and literals need no help: the end code and the first byte are always there.
    AtLeastTwo(block.DistanceCounts, DistanceSymbols);
    std::uint32_t litLen[LitLenSymbols], dist[DistanceSymbols];  // entries, as Code makes them
    const Code litLenCode(block.LitLenCounts, LitLenSymbols, MaxCodeBits, litLen);
    const Code distCode(block.DistanceCounts, DistanceSymbols, MaxCodeBits, dist);
    const int litUsed = std::max(257, litLenCode.End()), distUsed = distCode.End();
    LengthToken header[LitLenSymbols + DistanceSymbols];
    const int headerSize = HeaderLengths(litLenCode, litUsed, distCode, header);

    std::uint32_t clCounts[CodeLengthSymbols] = {};
    for (int i = 0; i < headerSize; ++i) ++clCounts[header[i].Symbol];
    AtLeastTwo(clCounts, CodeLengthSymbols);
    std::uint32_t cl[CodeLengthSymbols] = {};  // a symbol without a code keeps length 0
    const Code clCode(clCounts, CodeLengthSymbols, MaxCodeLengthBits, cl);
    int clUsed = CodeLengthSymbols;
    while (clUsed > 4 && cl[CodeLengthOrder[clUsed - 1]] == 0) --clUsed;

    // The header's 17 bits, 3 a code-length code and 14 at most a code length sent; 15 bits a literal or
    // the end code, 48 a reference. A bound from the header actually sent keeps a small picture within
    // the room its writer reserved for it.
    const std::size_t start = out.size();
    out.resize(start + 8 + std::size_t(17 + 3 * clUsed + 14 * headerSize) / 8 + 2 * (block.LiteralCount() + 1) +
               6 * block.CopyPieces());
    BitWriter bits(BytesAt(out, start));
    const auto put = [&bits](std::uint32_t entry) { bits.Put(entry & 0xFFFF, int(entry >> 16)); };
    bits.Put(1, 1);  // the final block
    bits.Put(2, 2);  // dynamic Huffman codes
    bits.Put(std::uint32_t(litUsed - 257), 5);
    bits.Put(std::uint32_t(distUsed - 1), 5);
    bits.Put(std::uint32_t(clUsed - 4), 4);
    for (int i = 0; i < clUsed; ++i) bits.Put(cl[CodeLengthOrder[i]] >> 16, 3);
    for (int i = 0; i < headerSize; ++i) {
        const LengthToken& t = header[i];
        put(cl[t.Symbol]);
        if (t.Symbol == 17) bits.Put(t.Extra, 3);
        if (t.Symbol == 18) bits.Put(t.Extra, 7);
    }
    // The literals' codes and lengths apart, each taken with no more work than its load.
    std::uint16_t literalCodes[256];
    std::uint8_t literalBits[256];
    for (int i = 0; i < litLenCode.Used && litLenCode.Symbols[i] < 256; ++i) {
        const int symbol = litLenCode.Symbols[i];
        literalCodes[symbol] = std::uint16_t(litLen[symbol]);
        literalBits[symbol] = std::uint8_t(litLen[symbol] >> 16);
    }
    for (const Piece& piece : block) {
        const unsigned char *at = piece.Literals, *end = at + piece.Count;
        for (; end - at >= 2; at += 2)
            bits.PutTwo(literalCodes[at[0]], literalBits[at[0]], literalCodes[at[1]], literalBits[at[1]]);
        if (at != end) bits.Put(literalCodes[*at], literalBits[*at]);
        if (piece.Length == 0) continue;
        const int di = DistanceIndex(int(piece.Distance));
        const std::uint32_t distance = dist[di];
        const int distanceBits = int(distance >> 16);
        const std::uint32_t distanceCode = (distance & 0xFFFF) | (piece.Distance - DistanceBase[di]) << distanceBits;
        SplitCopy(piece.Length, [&](int length) {
            const int li = LengthIndex(length);
            const std::uint32_t code = litLen[257 + li];
            const int codeBits = int(code >> 16);
            bits.Put((code & 0xFFFF) | std::uint32_t(length - LengthBase[li]) << codeBits, codeBits + LengthExtra[li]);
            bits.Put(distanceCode, distanceBits + DistanceExtra[di]);
        });
    }
    put(litLen[EndOfBlock]);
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

// Reads nothing at or past end, which is bytes + size or later.
RowSums SumRow(const unsigned char* bytes, std::size_t size, const unsigned char* end) {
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
    const __m128i lanes = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    for (; k < size; k += 16) {
        __m128i v = Load16(bytes + k, end);
        // The row's last sixteen bytes or fewer: those past it are the next row's, or none.
        if (size - k < 16) v = _mm_and_si128(v, _mm_cmpgt_epi8(_mm_set1_epi8(char(size - k)), lanes));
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
    // A row is a piece for each run (three bytes and one before it at least, the first perhaps from the
    // row before), one for the literals after them and the reference to its copies, and two for the
    // literals of copies too short for a reference; and the end block.
    Tokens tokens(2 + repeats.size() * (stride / 4 + 5));
    std::uint64_t shown = 0;
    for (const std::size_t count : repeats) shown += count;
    RowsAdler adler(stride, shown);
    const unsigned char* end = rows + repeats.size() * stride;
    for (std::size_t i = 0; i < repeats.size(); ++i) {
        const unsigned char* row = rows + i * stride;
        tokens.Row(row, stride, i == 0 ? -1 : row[-1], end);
        adler.Add(SumRow(row, stride, end), repeats[i]);
        const std::size_t copied = (repeats[i] - 1) * stride;
        if (copied >= MinMatch)
            tokens.Copy(int(stride), copied);
        else
            for (std::size_t k = 0; k < copied; ++k) tokens.Literals(row + k % stride, 1);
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
