// The output format a request asks for, as a small fixed set of labels for metrics and the access log.
#pragma once

#include <string_view>

namespace tilemint::chartd {

// The label of the format Target (path and query, still encoded) asks for: the value of a chof
// parameter in the query, else in a form-encoded Body, else the suffix of /chart.EXT, else "png".
// Known formats are "png", "gif", "svg", "json" and "validate"; any other chof or suffix gives
// "other", and a path that is not /chart or /chart.EXT gives "none". The result is a literal and
// stays valid for ever; nothing the client sends can add a label. Reads at most the bytes given.
std::string_view RequestFormat(std::string_view target, std::string_view body = {});

}  // namespace tilemint::chartd
