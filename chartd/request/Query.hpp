// Reading a /chart request's parameters from its query string and form body.
#pragma once

#include "chartd/request/ChartRequest.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tilemint::chartd {

// The refusal (413) of a body over MaxBodyBytes; throws std::bad_alloc only.
Refusal BodyTooLong();

// How reading one parameter went, for the validate report.
struct ParameterVerdict {
    enum class Outcome { Accepted, Defaulted, Refused };
    std::string_view Name;  // "cht", "chs", ...
    Outcome Result = Outcome::Accepted;
    std::string Detail;  // Defaulted: the value used; Refused: why, naming the parameter; else empty
};

struct ChartParameters {
    ChartRequest Request;                    // each field whose parameter was not refused is set
    std::vector<ParameterVerdict> Verdicts;  // cht, chs, chl, chld, choe, eci, chco, chf, chof, in that order
    std::optional<Refusal> Unread;           // the request refused as a whole, when nothing could be judged;
                                             // Verdicts is then empty
    // The first refused parameter, or nullptr when every parameter is accepted or defaulted.
    const ParameterVerdict* FirstRefusal() const noexcept;
};

// Reads the parameters of /chart from the query string (the part after "?", without it) and a form
// body (application/x-www-form-urlencoded; empty for GET): "&"-separated key=value pairs, each
// form-decoded. Knows cht (must be "qr"), chs ("WxH", each 1..1000), chl (required, not empty),
// chld (L, M, Q or H, optionally "|margin" with margin 0..100; default L|4), choe (UTF-8,
// ISO-8859-1 or Shift_JIS, any letter case; default UTF-8), eci (auto, always or none: whether the
// symbol names choe's charset, as EciChoice says; default auto), chco (dark modules, RRGGBB or
// RRGGBBAA in hexadecimal; default 000000), chf (background, bg,s,RRGGBB or bg,s,RRGGBBAA; default
// FFFFFF) and chof (png, gif, svg, json or validate; default pathFormat, else png). Other keys are
// ignored, as the chart API's other parameters are. A parameter repeated, or given in both the
// query and the body, is refused; so is a chof other than pathFormat when both are given.
// Unread is 414 for a query longer than MaxQueryBytes, 413 for a body longer than MaxBodyBytes, and
// 400 for a broken % escape in a key; every other fault is a refused verdict. Throws std::bad_alloc only.
ChartParameters ReadChartParameters(std::string_view query, std::string_view body = {},
                                    std::optional<ChartFormat> pathFormat = std::nullopt);

}  // namespace tilemint::chartd
