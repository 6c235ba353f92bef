// A copy of the service's earlier PNG writer (libpng, zlib level 1, no filter), kept only so that the
// benchmark can measure the current writer against it in the same run.
#pragma once

#include "chartd/Render.hpp"

#include <vector>

namespace tilemint::chartd::bench {

// The symbol placed by layout, dark modules black on white, as a 1-bit greyscale PNG. Throws
// std::runtime_error with libpng's message, or std::bad_alloc.
std::vector<unsigned char> LegacyWritePng(const QrSymbol& symbol, const Layout& layout);

}  // namespace tilemint::chartd::bench
