// The service's earlier encoder (libqrencode choosing the mask itself) and PNG writer (libpng, zlib
// level 1, no filter), kept only so that the benchmark can measure the current ones against them in the
// same run.
#pragma once

#include "chartd/symbol/Encode.hpp"
#include "chartd/symbol/Layout.hpp"

#include <vector>

namespace tilemint::chartd::bench {

// The symbol for request as libqrencode's QRcode_encodeString gives it, mask search included, for
// UTF-8 text without a NUL, as the benchmark's requests are. Throws std::runtime_error when it fails.
QrSymbol LegacyEncodeSymbol(const ChartRequest& request);

// The symbol placed by layout, dark modules black on white, as a 1-bit greyscale PNG. Throws
// std::runtime_error with libpng's message, or std::bad_alloc.
std::vector<unsigned char> LegacyWritePng(const QrSymbol& symbol, const Layout& layout);

}  // namespace tilemint::chartd::bench
