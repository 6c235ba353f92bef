// The service's earlier mask choice (a pass over each mask's rows and columns, runs read one by one),
// kept only so that the benchmark can measure the current one against it in the same run, and the
// tests can check the current one gives the same symbol.
#pragma once

#include "chartd/symbol/MaskChoice.hpp"

namespace tilemint::chartd::bench {

// As ApplyBestMask: modules as QRcode_encodeMask(input, 0) leaves them, width 21 to 177 in steps of
// 4 (else -1 and nothing changes); returns the mask applied.
int LegacyApplyBestMask(unsigned char* modules, int width, FormatLevel level) noexcept;

}  // namespace tilemint::chartd::bench
