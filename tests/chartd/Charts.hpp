// A test's or benchmark's own requests, read and drawn by the service's functions. A refusal here is
// the caller's mistake, not a finding: it throws std::logic_error naming the query and the refusal.
#pragma once

#include "chartd/formats/PngWriter.hpp"
#include "chartd/request/Query.hpp"
#include "chartd/symbol/Chart.hpp"

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace chartd_test {

using namespace tilemint::chartd;

// The request of query, every parameter of which must be accepted or defaulted.
inline ChartRequest RequestOf(std::string_view query) {
    ChartParameters parameters = ReadChartParameters(query);
    if (parameters.Unread) throw std::logic_error(std::string(query) + ": " + parameters.Unread->Message);
    if (const ParameterVerdict* refused = parameters.FirstRefusal())
        throw std::logic_error(std::string(query) + ": " + refused->Detail);
    return std::move(parameters.Request);
}

// request drawn by DrawChart, which must not refuse it.
inline Chart ChartOf(const ChartRequest& request) {
    OrRefusal<Chart> chart = DrawChart(request);
    if (!chart.Value) throw std::logic_error("the chart is refused: " + chart.Refused.Message);
    return std::move(*chart.Value);
}
inline Chart ChartOf(std::string_view query) {
    return ChartOf(RequestOf(query));
}

// The PNG picture of query, as the service writes it.
inline std::vector<unsigned char> PngOf(std::string_view query) {
    return WritePng(ChartOf(query));
}

}  // namespace chartd_test
