// The chart as a PNG picture, written here, its rows compressed by AppendZlibRows.
#pragma once

#include "chartd/request/ChartRequest.hpp"
#include "chartd/symbol/Encode.hpp"
#include "chartd/symbol/Layout.hpp"

#include <string>
#include <vector>

namespace tilemint::chartd {

// The symbol placed by Layout (from LayoutChart with the symbol's module count) as a 1-bit PNG of Layout's
// width × height, the margin and the rest of the picture in the light colour. With dark Black and light
// White (the defaults) it is greyscale; with any other pair it is indexed, palette entry 0 dark and 1
// light, with a tRNS chunk when either alpha is below 255. The image data is one IDAT
// chunk from AppendZlibRows.
// Throws std::bad_alloc.
std::vector<unsigned char> WritePng(const QrSymbol& symbol, const Layout& layout, Colour dark = Black,
                                    Colour light = White);

// The PNG answer of a valid request: EncodeSymbol, laid out by LayoutChart, written by WritePng in the
// request's Dark and Light colours. Throws what EncodeSymbol and LayoutChart throw, and std::bad_alloc.
std::vector<unsigned char> RenderChart(const ChartRequest& request);

// Appends to out the PNG file WritePng(symbol, layout, dark, light) returns, byte for byte, with no
// copy between. Throws std::bad_alloc.
void AppendPng(std::string& out, const QrSymbol& symbol, const Layout& layout, Colour dark = Black,
               Colour light = White);

}  // namespace tilemint::chartd
