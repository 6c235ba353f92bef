// Colours for the PNG picture.
#pragma once

#include "chartd/Query.hpp"

#include <vector>

namespace tilemint::chartd {

// Turns the 1-bit greyscale PNG that WritePng writes into a 1-bit palette PNG with the same pixel
// data: index 0 (black) becomes dark and index 1 (white) light, with a tRNS chunk when either is
// not opaque. Only the header chunk changes and two small chunks follow it, so the picture data is
// not written twice. Throws std::invalid_argument when png is not such a file, std::bad_alloc.
std::vector<unsigned char> PaintBilevelPng(const std::vector<unsigned char>& png, Colour dark, Colour light);

}  // namespace tilemint::chartd
