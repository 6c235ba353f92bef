// The chart as an SVG picture.
#pragma once

#include "chartd/symbol/Encode.hpp"
#include "chartd/symbol/Layout.hpp"

#include <string>
#include <string_view>

namespace tilemint::chartd {

// The symbol placed by layout as an SVG document of exactly layout's width × height pixels: the
// background in light (left out when fully transparent; with holes under the dark modules when dark
// is not opaque) and one <path> in dark of the dark modules, each row's runs of them merged into one
// rectangle, on whole pixels and drawn with shape-rendering="crispEdges", so that a renderer at 1:1
// paints the same pixels as WritePng. The root element has role="img" and, as its first child, a
// <title> of title (XML character data, as SvgTitle gives it), which screen readers read as the
// picture's name and which paints nothing.
// Throws std::bad_alloc only.
std::string WriteSvg(const QrSymbol& symbol, const Layout& layout, Colour dark, Colour light, std::string_view title);

}  // namespace tilemint::chartd
