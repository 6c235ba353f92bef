/*
 * Takes a request from text to a placed code in three steps, each needing the result of the one
 * before. The first refusal ends the work and is passed on unchanged.
 */
#include "chartd/symbol/Chart.hpp"

#include "chartd/symbol/Charset.hpp"

#include <utility>

namespace tilemint::chartd {

OrRefusal<Chart> DrawChart(const ChartRequest& request) {
    OrRefusal<std::string> bytes = ConvertCharset(request.Data, request.Charset);
    if (!bytes.Value) return {std::nullopt, std::move(bytes.Refused)};
    OrRefusal<QrSymbol> symbol = EncodeSymbol(*bytes.Value, request.Level, request.Charset, request.Eci);
    if (!symbol.Value) return {std::nullopt, std::move(symbol.Refused)};
    OrRefusal<Layout> layout = LayoutChart(symbol.Value->Modules, request.Margin, request.Width, request.Height);
    if (!layout.Value) return {std::nullopt, std::move(layout.Refused)};
    // Bytes and symbol are moved only here, once the steps that read them are done.
    return {Chart{std::move(*bytes.Value), std::move(*symbol.Value), *layout.Value, request.Dark, request.Light}, {}};
}

}  // namespace tilemint::chartd
