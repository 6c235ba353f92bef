/*
 * Collects the warnings for a request and its layout, then adds ReadBackWarning's text, if it
 * returns one, and clears ReadsBack.
 */
#include "chartd/service/ChartCheck.hpp"

#include "chartd/service/ReadBack.hpp"
#include "chartd/service/Warnings.hpp"

namespace tilemint::chartd {

ChartCheck CheckChart(const ChartRequest& request, const Chart& chart) {
    ChartCheck check{ChartWarnings(request, chart.Layout)};
    if (std::optional<std::string> unreadable = ReadBackWarning(chart)) {
        check.Warnings.push_back(std::move(*unreadable));
        check.ReadsBack = false;
    }
    return check;
}

}  // namespace tilemint::chartd
