// Choosing a QR code's mask as libqrencode chooses it, on words of 64 modules instead of a byte per
// module (and for symbols up to 64 modules wide, several masks at once in a vector's lanes): the same
// symbol, in less time than libqrencode takes to encode it with one mask.
#pragma once

#include <cstdint>

namespace tilemint::chartd {

// Whether mask (0 to 7) inverts the data module at row, column (from 0 at the top left), by the mask
// formulas of ISO/IEC 18004.
bool MaskInverts(int mask, int row, int column) noexcept;

// The error-correction bits of the format information: L 1, M 0, Q 3, H 2.
enum class FormatLevel : int { L = 1, M = 0, Q = 3, H = 2 };

// Modules: Width × Width bytes, row by row, as libqrencode lays a symbol out (bit 0 dark, bit 7 set on
// a function module, such as a finder, timing, version or format module, which no mask changes),
// masked with mask 0 and with mask 0's format information, as QRcode_encodeMask(input, 0) leaves
// them. Turns them into the symbol QRcode_encodeMask(input, -1) gives: each of the eight masks is
// scored by the penalties of JIS X 0510 (runs, 2×2 blocks, finder-like patterns, the dark share),
// exactly as libqrencode's Mask_mask scores them, and the first with the lowest score is applied with
// its format information. Returns that mask (0 to 7). Width must be a QR code's, 21 to 177 in steps
// of 4; for any other nothing changes and the result is -1.
int ApplyBestMask(unsigned char* modules, int width, FormatLevel level) noexcept;

// ApplyBestMask with the masks of a symbol up to 64 modules wide scored `lanes` (2, 4 or 8) at a time,
// as ApplyBestMask scores them with the most lanes the CPU has instruction sets for (4 with AVX2, 8 with
// AVX-512, its bits counted with AVX-512 VPOPCNTDQ where the CPU has that too): for tests, which check
// each against libqrencode; vectorPopcount (8 lanes only) asks for the VPOPCNTDQ copy. -1, with nothing
// changed, for other lanes, lanes the CPU cannot run, or a width ApplyBestMask refuses.
int ApplyBestMaskScoringLanes(unsigned char* modules, int width, FormatLevel level, int lanes,
                              bool vectorPopcount = false) noexcept;

// The words of a row of a symbol `width` modules wide, for ChooseMaskOfRows.
constexpr int RowWords(int width) noexcept {
    return (width + 63) / 64;
}

// ApplyBestMask on a symbol given as rows of bits: row y's module x is bit x % 64 of word
// y · RowWords(width) + x / 64, bits past the width clear. dark: the dark modules unmasked (the function
// modules as libqrencode's frame draws them, the data modules as the codewords' bits; the format
// modules' bits are ignored); data: the data modules. Writes into out (width × width bytes) the symbol
// QRcode_encodeMask(input, -1) gives, row by row, 1 for a dark module and 0 for a light one, and returns
// its mask. Width as for ApplyBestMask; for any other nothing is written and the result is -1.
int ChooseMaskOfRows(const std::uint64_t* dark, const std::uint64_t* data, int width, FormatLevel level,
                     unsigned char* out) noexcept;

// The penalty libqrencode's Mask_evaluateSymbol gives a masked symbol of Width × Width modules (bit 0
// dark, the other bits ignored): runs of five or more of one colour, 2×2 blocks of one colour and
// 1:1:3:1:1 finder-like patterns, along the rows and the columns; not the dark share's. ApplyBestMask
// adds the dark share's penalty to this, and scores a narrow symbol's masks several at once, each in a
// lane of a vector; this scores a narrow symbol in the second of two lanes. Width as for ApplyBestMask;
// -1 for any other.
int PatternPenalty(const unsigned char* modules, int width) noexcept;

}  // namespace tilemint::chartd
