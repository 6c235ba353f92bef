// The validate format: a plain-text report on a request's parameters.
#pragma once

#include "chartd/request/Query.hpp"

#include <string>

namespace tilemint::chartd {

// One line per verdict of parameters, in their order: "NAME: accepted", "NAME: defaulted to VALUE"
// or "NAME: refused: WHY". When none is refused the code is built and laid out as for a picture, and
// a text that does not fit a code (or cannot be converted to its charset) refuses chl, a code that
// does not fit the picture refuses chs. When none is refused after that, the lines go on with one
// "warning: " line for each of ChartWarnings, then "reads back: yes", or a "warning: " line of
// ReadBackWarning when the picture does not (CheckChart). Values are never echoed. Throws what
// DrawChart throws for faults no request explains.
std::string ValidationReport(ChartParameters parameters);

}  // namespace tilemint::chartd
