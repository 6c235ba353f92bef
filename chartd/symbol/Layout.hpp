// Where a QR code sits in its picture.
#pragma once

#include "chartd/request/ChartRequest.hpp"

namespace tilemint::chartd {

// Where a code of `modules` × `modules` with a quiet zone of `margin` modules sits in a width ×
// height picture. scale is the largest whole number of pixels a module such that the code and its
// margin fit in min(width, height); the square of side (modules + 2·margin)·scale is centred (an
// odd pixel left over goes to the right or bottom). CodeLeft/CodeTop is the first pixel of the
// first module, past the margin.
struct Layout {
    int Width = 0;
    int Height = 0;
    int Modules = 0;
    int Margin = 0;
    int Scale = 0;
    int CodeLeft = 0;
    int CodeTop = 0;
};

// modules 21..177, margin 0..MaxMargin, width and height 1..MaxSide. Refused (400, chs) when the code
// and its margin do not fit at one pixel a module.
OrRefusal<Layout> LayoutChart(int modules, int margin, int width, int height);

}  // namespace tilemint::chartd
