// A chart request's QR code symbol: libqrencode's segments, codewords and frame, the error correction
// and the placement done here, and the mask chosen by ChooseMaskOfRows.
#pragma once

#include "chartd/request/ChartRequest.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace tilemint::chartd {

// A QR code symbol as libqrencode built it: Modules × Modules modules, row by row from the top left.
struct QrSymbol {
    int Version = 0;  // 1..40
    int Modules = 0;  // 17 + 4 · Version
    EcLevel Level = EcLevel::L;
    std::vector<std::uint8_t> Dark;  // Modules · Modules entries: 1 for a dark module, 0 for a light one
};

// The ECI designator a symbol carries in front of bytes, the data already converted to charset: 0 (none)
// for plain ASCII, which reads alike in every charset and so keeps the symbol it had before designators,
// for EciChoice::None, and for Auto in ISO-8859-1 (the QR default) and Shift_JIS (which readers take
// from Kanji mode); otherwise 26 for UTF-8, 3 for ISO-8859-1 and 20 for Shift_JIS.
unsigned EciDesignator(Charset charset, EciChoice choice, std::string_view bytes);

// bytes (a request's data already converted to charset, by ConvertCharset) encoded at exactly level, in
// the smallest version that holds them (numeric, alphanumeric and byte segments mixed as is shortest;
// Shift_JIS double-byte characters in Kanji mode), after the ECI designator EciDesignator gives for eci,
// if any. Refused (400, chl) when they do not fit at that level; throws std::bad_alloc when memory runs
// out, and std::runtime_error with the library's reason when it fails otherwise.
OrRefusal<QrSymbol> EncodeSymbol(const std::string& bytes, EcLevel level, Charset charset, EciChoice eci);

}  // namespace tilemint::chartd
