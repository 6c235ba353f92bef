// The json format: what the chart's code holds and where it would be drawn, with no picture.
#pragma once

#include "chartd/symbol/Chart.hpp"

#include <string>
#include <vector>

namespace tilemint::chartd {

// One JSON object describing the symbol as read back by ReadSymbol and placed by layout:
//   {"version":1,"modules":21,"level":"L","mask":2,
//    "segments":[{"mode":"byte","characters":13}],
//    "levels":[{"level":"L","capacity":19,"used":15,"left":4}, ... M, Q, H],
//    "layout":{"width":300,"height":300,"margin":4,"scale":10,"left":45,"top":45},
//    "warnings":[],"readsBack":true}
// capacity is the data bytes this version holds at each level, used the bytes the data takes in
// it, left their difference (negative where the data would not fit this version at that level).
// layout's scale is the pixels a module, left/top the first pixel of the first module.
// The description is refused with std::runtime_error if the symbol does not read back as the chart's
// Bytes. warnings are the
// sentences of the validate report's "warning: " lines, written as JSON strings, and readsBack says
// whether the picture read back as encoded. Throws std::bad_alloc.
std::string WriteJson(const Chart& chart, const std::vector<std::string>& warnings = {}, bool readsBack = true);

}  // namespace tilemint::chartd
