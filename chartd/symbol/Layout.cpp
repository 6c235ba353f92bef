/*
 * Fits a code and its margin into the requested picture by integer arithmetic, or refuses with the
 * sizes in the message.
 */
#include "chartd/symbol/Layout.hpp"

#include "chartd/request/ChartRequest.hpp"

#include <algorithm>
#include <string>

namespace tilemint::chartd {

OrRefusal<Layout> LayoutChart(int modules, int margin, int width, int height) {
    const int side = std::min(width, height);
    const int span = modules + 2 * margin;
    // Rounds down, so 0 means less than one pixel a module; modules of at least 21 keep the
    // divisor above zero.
    const int scale = side / span;
    if (scale < 1)
        return {std::nullopt,
                {400,
                 "the QR code with its margin is " + std::to_string(span) + " modules wide and does not fit in " +
                     std::to_string(width) + "x" + std::to_string(height) + " pixels",
                 "chs"}};
    Layout layout;
    layout.Width = width;
    layout.Height = height;
    layout.Modules = modules;
    layout.Margin = margin;
    layout.Scale = scale;
    // For 21 modules, margin 4 and 100x80, span is 29 and scale 2: CodeLeft is (100 - 58) / 2 + 8
    // = 29, CodeTop 11 + 8 = 19.
    layout.CodeLeft = (width - span * scale) / 2 + margin * scale;
    layout.CodeTop = (height - span * scale) / 2 + margin * scale;
    return {layout, {}};
}

}  // namespace tilemint::chartd
