// A chart request's QR code symbol: libqrencode's segments, codewords and frame, the error correction
// and the placement done here, and the mask chosen by ApplyBestMask.
#pragma once

#include "chartd/request/ChartRequest.hpp"

#include <cstdint>
#include <vector>

namespace tilemint::chartd {

// A QR code symbol as libqrencode built it: Modules × Modules modules, row by row from the top left.
struct QrSymbol {
    int Version = 0;  // 1..40
    int Modules = 0;  // 17 + 4 · Version
    EcLevel Level = EcLevel::L;
    std::vector<std::uint8_t> Dark;  // Modules · Modules entries: 1 for a dark module, 0 for a light one
};

// The data of a valid request converted to its charset (TryConvertCharset) and encoded at exactly the
// level asked, in the smallest version that holds it (numeric, alphanumeric and byte segments mixed as
// is shortest; Shift_JIS double-byte characters in Kanji mode). Refused when the data cannot be
// converted or does not fit at that level; throws std::bad_alloc when memory runs out, and
// std::runtime_error with the library's reason when it fails otherwise.
OrRefusal<QrSymbol> TryEncodeSymbol(const ChartRequest& request);
// TryEncodeSymbol, throwing RequestError(400) with the refusal.
QrSymbol EncodeSymbol(const ChartRequest& request);

}  // namespace tilemint::chartd
