// The chart as a PNG picture, written here, its rows compressed by AppendZlibRows.
#pragma once

#include "chartd/symbol/Chart.hpp"

#include <string>
#include <vector>

namespace tilemint::chartd {

// The chart's symbol placed by its layout as a 1-bit PNG of the layout's width × height, the margin and
// the rest of the picture in the light colour. With dark Black and light White (the defaults) it is
// greyscale; with any other pair it is indexed, palette entry 0 dark and 1 light, with a tRNS chunk when
// either alpha is below 255. The image data is one IDAT chunk from AppendZlibRows.
// Throws std::bad_alloc.
std::vector<unsigned char> WritePng(const Chart& chart);

// Appends to out the PNG file WritePng(chart) returns, byte for byte, with no copy between. Throws
// std::bad_alloc.
void AppendPng(std::string& out, const Chart& chart);

}  // namespace tilemint::chartd
