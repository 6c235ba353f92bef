// The chart as a GIF picture (giflib).
#pragma once

#include "chartd/symbol/Encode.hpp"
#include "chartd/symbol/Layout.hpp"

#include <vector>

namespace tilemint::chartd {

// The symbol placed by layout as a two-colour GIF of layout's width × height: palette index 0 is
// dark, 1 is light, with the same pixels as WritePng. GIF has no partial transparency: a colour
// with alpha below 128 is written transparent (light first, when both are), any other opaque.
// Throws std::runtime_error with giflib's reason, or std::bad_alloc.
std::vector<unsigned char> WriteGif(const QrSymbol& symbol, const Layout& layout, Colour dark, Colour light);

}  // namespace tilemint::chartd
