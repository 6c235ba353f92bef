// The json format: what the chart's code holds and where it would be drawn, with no picture.
#pragma once

#include "chartd/symbol/Chart.hpp"

#include <string>
#include <vector>

namespace tilemint::chartd {

// What the json description and the validate report say about a chart beyond its code (the service's
// CheckChart makes it).
struct ChartCheck {
    std::vector<std::string> Warnings;  // ChartWarnings, then ReadBackWarning's sentence when there is one
    bool ReadsBack = true;              // whether the picture reads back as the chart's Bytes
};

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
// Bytes. warnings are check's Warnings (the validate report's "warning: " lines) as JSON strings, and
// readsBack its ReadsBack. Throws std::bad_alloc.
std::string WriteJson(const Chart& chart, const ChartCheck& check = {});

}  // namespace tilemint::chartd
