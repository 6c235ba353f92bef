// Reading a chart's picture back with an independent decoder (zxing-cpp), before it is printed.
#pragma once

#include "chartd/symbol/Chart.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tilemint::chartd {

// The bytes zxing-cpp reads in the picture of symbol placed by layout, in dark and light composited
// over white (the pixels WritePng draws, as a page would show them): the QR code's content as stored,
// before any charset conversion. A picture in inverted colours (light modules on dark) is read as well,
// as the cameras of phones read it; the inverted colours are a warning of ChartWarnings. nullopt when it
// finds no QR code either way. The reader's options are set explicitly, so that every zxing-cpp version
// from 1.4 on reads the same. Costs a decode of the whole
// picture (examples/web/README.md gives the figure), so it is for validate and json, never for pictures.
// Throws std::bad_alloc only.
std::optional<std::string> ReadBackPicture(const QrSymbol& symbol, const Layout& layout, Colour dark, Colour light);

// Nullopt when the chart's picture reads back as its Bytes (the data after its charset conversion);
// otherwise one sentence saying what was read instead, by its length and the first byte that differs,
// never the text itself. Throws std::bad_alloc only.
std::optional<std::string> ReadBackWarning(const Chart& chart);

}  // namespace tilemint::chartd
