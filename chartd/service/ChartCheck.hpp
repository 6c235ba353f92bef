// The one check the json description and the validate report make of a chart beyond its code.
#pragma once

#include "chartd/formats/Json.hpp"
#include "chartd/request/ChartRequest.hpp"
#include "chartd/symbol/Chart.hpp"

namespace tilemint::chartd {

// The check of chart, drawn from request by DrawChart: its warnings, and whether it reads back. Costs a
// read-back of the whole picture. Throws std::bad_alloc only.
ChartCheck CheckChart(const ChartRequest& request, const Chart& chart);

}  // namespace tilemint::chartd
