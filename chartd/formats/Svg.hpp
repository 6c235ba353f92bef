// The chart as an SVG picture.
#pragma once

#include "chartd/symbol/Chart.hpp"

#include <string>
#include <string_view>

namespace tilemint::chartd {

// The chart's symbol placed by its layout as an SVG document of exactly the layout's width × height pixels:
// the background in the light colour (left out when fully transparent; with holes under the dark modules
// when dark is not opaque) and one <path> in the dark colour of the dark modules, each row's runs of them
// merged into one rectangle, on whole pixels and drawn with shape-rendering="crispEdges", so that a
// renderer at 1:1 paints the same pixels as WritePng. The root element has role="img" and, as its first
// child, a <title> of title (XML character data, as SvgTitle gives it), which screen readers read as the
// picture's name and which paints nothing.
// Throws std::bad_alloc only.
std::string WriteSvg(const Chart& chart, std::string_view title);

}  // namespace tilemint::chartd
