// The meaning of a chart request as bytes: the key its answer is cached under and tagged by.
#pragma once

#include "chartd/request/ChartRequest.hpp"

#include <string>

namespace tilemint::chartd {

// A key equal for two requests exactly when they ask for the same answer, however they were spelled
// (parameter order, percent-encoding, defaults written out or left off, query or form body): every
// field of ChartRequest in a fixed binary layout, the data last with its length (a field added to
// ChartRequest does not compile until the key holds it). Holds Data itself: not for logs.
std::string MeaningKey(const ChartRequest& request);

}  // namespace tilemint::chartd
