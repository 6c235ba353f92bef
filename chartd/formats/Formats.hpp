// The chart formats, one row each: where a format is served, what it is sent as, what writing it costs
// and what writes it. Its name (chof's value, also its label in the metrics) is FormatName's. A new
// format is a ChartFormat with its name, a row here and its writer.
#pragma once

#include "chartd/formats/Json.hpp"
#include "chartd/request/ChartRequest.hpp"
#include "chartd/symbol/Chart.hpp"

#include <string>
#include <string_view>

namespace tilemint::chartd {

struct FormatRow {
    ChartFormat Format;
    std::string_view Path;         // the path that asks for it ("/chart.png"); empty when only chof does
    std::string_view ContentType;  // the answer's Content-Type
    // About the nanoseconds writing it takes beyond the code itself, from the symbol's modules a side and
    // the picture's width and height, as measured; PlaceRender adds the code's.
    long (*Cost)(long modules, long width, long height) noexcept;
    // The service checks the chart (CheckChart) before writing it: the writer reports the check.
    bool Checked;
    // Appends the answer's body for request, drawn as chart (and checked when Checked); nullptr for a
    // format that is no writing of a chart (validate, a report on the parameters). Throws std::bad_alloc,
    // and std::runtime_error for a fault of ours.
    void (*Write)(std::string& body, const ChartRequest& request, const Chart& chart, const ChartCheck& check);
};

// The row of format.
const FormatRow& FormatOf(ChartFormat format) noexcept;
// The row served at path, or nullptr when no format is (as for /chart, which leaves it to chof).
const FormatRow* FormatAtPath(std::string_view path) noexcept;
// "/chart, /chart.png, ... and /chart.svg": every chart path, for the answer to a path that is none.
std::string ChartPaths();

}  // namespace tilemint::chartd
