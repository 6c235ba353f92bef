// Warnings about a chart that is valid but may fail to scan in the field: colours, the module size,
// the quiet zone, and Wi-Fi texts whose special characters are not escaped.
#pragma once

#include "chartd/request/ChartRequest.hpp"
#include "chartd/symbol/Encode.hpp"
#include "chartd/symbol/Layout.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tilemint::chartd {

// The thresholds below which a chart is warned about.
inline constexpr double MinContrastRatio = 4.5;  // WCAG 2's for text, between the two colours
inline constexpr int MinModulePixels = 2;        // pixels a module
inline constexpr int MinQuietZoneModules = 4;    // light modules around the code, as ISO/IEC 18004 asks

// WCAG 2's relative luminance (0 black to 1 white) of colour composited over white, as a page
// behind the picture would most often show it.
double RelativeLuminance(Colour colour) noexcept;

// WCAG 2's contrast ratio of two colours (each over white), from 1 (the same) to 21 (black and white).
double ContrastRatio(Colour a, Colour b) noexcept;

// One sentence for each reason the chart of request, placed by layout (from LayoutChart for its
// symbol), may fail to scan, in this order, each with its measured figure: the dark colour lighter
// than the light one (inverted); a contrast ratio below MinContrastRatio; a module of fewer than
// MinModulePixels pixels; a quiet zone, on the narrowest side (the margin and what the size leaves
// over), under MinQuietZoneModules modules; and, for a text starting with WIFI: (either case), one
// for each S:, P: or H: field holding a ; , : or \ not escaped by a backslash, naming the field and
// the length its escaped value would have, never the value. Empty when none applies. Throws
// std::bad_alloc only.
std::vector<std::string> ChartWarnings(const ChartRequest& request, const Layout& layout);

}  // namespace tilemint::chartd
