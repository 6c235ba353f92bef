// Reading a built QR code symbol back: its format information, its data segments and how full it
// is. This is what the json format reports; reading the symbol itself, rather than trusting what
// was asked for, makes the report say what the picture holds.
#pragma once

#include "chartd/symbol/Encode.hpp"

#include <array>
#include <string>
#include <vector>

namespace tilemint::chartd {

enum class SegmentMode { Numeric, Alphanumeric, Byte, Kanji, Eci };

struct Segment {
    SegmentMode Mode = SegmentMode::Byte;
    int Characters = 0;  // as the segment's count field says: digits, characters, bytes or Kanji; 0 for Eci
    int Designator = 0;  // Eci: the charset the following segments' bytes are in (0..999999); else 0
};

struct SymbolContents {
    EcLevel Level = EcLevel::L;  // from the format information
    int Mask = 0;                // 0..7, from the format information
    std::vector<Segment> Segments;
    std::string Bytes;  // the segments' data joined, Kanji as Shift_JIS: the bytes a reader gets
    int UsedBits = 0;   // mode indicators, counts and data, without the terminator
};

// The data codewords (bytes) a symbol of version 1..40 holds at level.
int DataCodewords(int version, EcLevel level);

// Reads a symbol as EncodeSymbol builds it (one of the four modes per segment, each ECI designator as a
// segment of its own, no structured append). Throws std::runtime_error when the symbol does not read as such, which for a symbol from
// EncodeSymbol means a fault of ours.
SymbolContents ReadSymbol(const QrSymbol& symbol);

}  // namespace tilemint::chartd
