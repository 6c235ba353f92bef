// Cross-origin reading of the chart answers (CORS), so that a web page on another origin may fetch()
// a picture, its json or its validate report, or draw the picture into a canvas and export it.
#pragma once

#include <string_view>

namespace tilemint::chartd {

struct HttpAnswer;

// Whether the chart paths answer cross-origin requests (--no-cors refuses them).
enum class CrossOrigin { Allowed, Refused };

// The headers every chart answer carries when cross-origin requests are allowed:
// Access-Control-Allow-Origin: *. No request header changes an answer, so no Vary goes with it.
void AllowCrossOrigin(HttpAnswer& answer);

// The answer to a preflight (OPTIONS on a chart path): 204 with no body, allowing any origin to use
// GET, HEAD and POST with a Content-Type header, for a day (Access-Control-Max-Age: 86400).
HttpAnswer PreflightAnswer();

}  // namespace tilemint::chartd
