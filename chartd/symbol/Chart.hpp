// A chart request drawn once: its text converted, its code encoded and laid out in its picture. Every
// writer, check and read-back takes this value, so that nothing along a request does it again.
#pragma once

#include "chartd/request/ChartRequest.hpp"
#include "chartd/symbol/Encode.hpp"
#include "chartd/symbol/Layout.hpp"

#include <string>

namespace tilemint::chartd {

struct Chart {
    std::string Bytes;  // the request's data in its charset (choe), as the code holds it
    QrSymbol Symbol;
    chartd::Layout Layout;  // Symbol placed in the request's Width × Height with its Margin
    Colour Dark = Black;
    Colour Light = White;
};

// request (every parameter accepted) converted by ConvertCharset, encoded by EncodeSymbol and laid out
// by LayoutChart. Refused with the first of their refusals (chl for a text that cannot be converted or
// does not fit a code, chs for a code that does not fit the picture); throws what they throw.
OrRefusal<Chart> DrawChart(const ChartRequest& request);

}  // namespace tilemint::chartd
