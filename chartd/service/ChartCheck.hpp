// What the json description and the validate report say about a chart beyond its code: the one check
// both make.
#pragma once

#include "chartd/request/ChartRequest.hpp"
#include "chartd/symbol/Chart.hpp"

#include <string>
#include <vector>

namespace tilemint::chartd {

struct ChartCheck {
    std::vector<std::string> Warnings;  // ChartWarnings, then ReadBackWarning's sentence when there is one
    bool ReadsBack = true;              // whether the picture reads back as the chart's Bytes
};

// The check of chart, drawn from request by DrawChart. Costs a read-back of the whole picture. Throws
// std::bad_alloc only.
ChartCheck CheckChart(const ChartRequest& request, const Chart& chart);

}  // namespace tilemint::chartd
