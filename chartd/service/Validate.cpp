/*
 * Builds the validate report by taking a request through encoding and layout as for a picture,
 * without writing one. ValidationReport makes this trial first, because a failure goes through
 * Refuse and turns an accepted or defaulted verdict into a refused one. It then prints the
 * verdicts and adds the lines of CheckReport.
 */
#include "chartd/service/Validate.hpp"

#include "chartd/service/ReadBack.hpp"
#include "chartd/service/Warnings.hpp"
#include "chartd/symbol/Charset.hpp"
#include "chartd/symbol/Encode.hpp"
#include "chartd/symbol/Layout.hpp"

#include <algorithm>

namespace tilemint::chartd {
namespace {

// Overwrites outcome and detail in place, so a defaulted parameter loses its default text. A name
// without a verdict changes nothing.
void Refuse(ChartParameters& parameters, std::string_view name, const std::string& why) {
    const auto verdict = std::find_if(parameters.Verdicts.begin(), parameters.Verdicts.end(),
                                      [&](const ParameterVerdict& v) { return v.Name == name; });
    if (verdict == parameters.Verdicts.end()) return;
    verdict->Result = ParameterVerdict::Outcome::Refused;
    verdict->Detail = why;
}

// The warnings, one line each, then whether the picture reads back.
std::string CheckReport(const ChartRequest& request, const QrSymbol& symbol, const Layout& layout) {
    std::string lines;
    for (const std::string& warning : ChartWarnings(request, layout)) lines += "warning: " + warning + "\n";
    // ConvertCharset throws for a text that does not convert, so CheckReport must run only after
    // TryEncodeSymbol has accepted the text.
    const auto unreadable = ReadBackWarning(request, symbol, layout, ConvertCharset(request.Data, request.Charset));
    lines += unreadable ? "warning: " + *unreadable + "\n" : "reads back: yes\n";
    return lines;
}

}  // namespace

// Takes the parameters by value because Refuse edits the verdicts; the caller's reading stays as
// it was.
std::string ValidationReport(ChartParameters parameters) {
    std::string checks;
    if (parameters.FirstRefusal() == nullptr) {
        const ChartRequest& request = parameters.Request;
        const OrRefusal<QrSymbol> symbol = TryEncodeSymbol(request);
        if (!symbol.Value) {
            Refuse(parameters, "chl", symbol.Refusal);
        } else if (const OrRefusal<Layout> layout =
                       TryLayoutChart(symbol.Value->Modules, request.Margin, request.Width, request.Height);
                   !layout.Value) {
            Refuse(parameters, "chs", layout.Refusal);
        } else {
            // Reached only with both a symbol and a layout; after a refusal checks stays empty and
            // the report ends with the verdicts.
            checks = CheckReport(request, *symbol.Value, *layout.Value);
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
