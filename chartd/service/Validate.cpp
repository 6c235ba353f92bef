/*
 * Draws the chart to find refusals that the parameters alone do not show, then prints one line per
 * verdict and the check results after them. A refusal from drawing is written back into the
 * verdict it names, so a single loop prints both kinds.
 */
#include "chartd/service/Validate.hpp"

#include "chartd/service/ChartCheck.hpp"
#include "chartd/symbol/Chart.hpp"

#include <algorithm>

namespace tilemint::chartd {
namespace {

// Overwrites the verdict called name, even one that was Accepted or Defaulted; when no verdict has
// that name, nothing changes.
void Refuse(ChartParameters& parameters, std::string_view name, const std::string& why) {
    const auto verdict = std::find_if(parameters.Verdicts.begin(), parameters.Verdicts.end(),
                                      [&](const ParameterVerdict& v) { return v.Name == name; });
    if (verdict == parameters.Verdicts.end()) return;
    verdict->Result = ParameterVerdict::Outcome::Refused;
    verdict->Detail = why;
}

}  // namespace

std::string ValidationReport(ChartParameters parameters) {
    std::string checks;
    // A request already refused is not drawn, since DrawChart needs every parameter accepted;
    // checks then stays empty and the report ends with the verdicts.
    if (parameters.FirstRefusal() == nullptr) {
        const OrRefusal<Chart> chart = DrawChart(parameters.Request);
        if (!chart.Value) {
            Refuse(parameters, chart.Refused.Parameter, chart.Refused.Message);
        } else {
            const ChartCheck check = CheckChart(parameters.Request, *chart.Value);
            for (const std::string& warning : check.Warnings) checks += "warning: " + warning + "\n";
            if (check.ReadsBack) checks += "reads back: yes\n";
        }
    }
    std::string report;
    for (const ParameterVerdict& verdict : parameters.Verdicts) {
        report += verdict.Name;
        switch (verdict.Result) {
            case ParameterVerdict::Outcome::Accepted:
                report += ": accepted\n";
                break;
            case ParameterVerdict::Outcome::Defaulted:
                report += ": defaulted to " + verdict.Detail + "\n";
                break;
            case ParameterVerdict::Outcome::Refused:
                report += ": refused: " + verdict.Detail + "\n";
                break;
        }
    }
    return report + checks;
}

}  // namespace tilemint::chartd
