// The chart as a GIF picture (giflib).
#pragma once

#include "chartd/symbol/Chart.hpp"

#include <vector>

namespace tilemint::chartd {

// The chart's symbol placed by its layout as a two-colour GIF of the layout's width × height: palette index 0 is
// dark, 1 is light, with the same pixels as WritePng. GIF has no partial transparency: a colour
// with alpha below 128 is written transparent (light first, when both are), any other opaque.
// Throws std::runtime_error with giflib's reason, or std::bad_alloc.
std::vector<unsigned char> WriteGif(const Chart& chart);

}  // namespace tilemint::chartd
