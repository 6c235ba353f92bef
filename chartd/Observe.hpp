// What every answer goes through on its way out: counted in ServiceMetrics() and written to the
// access log (when one is set), with its duration measured around the answer itself.
#pragma once

#include "chartd/Service.hpp"

#include <functional>

namespace tilemint::chartd {

// Returns answer(request), after counting it by status and RequestFormat label, adding a picture's
// time to the render histogram and writing its access-log line. When answer throws, the request is
// counted and logged as a 500 and the exception passes on unchanged.
HttpAnswer Observe(const HttpRequest& request, const std::function<HttpAnswer(const HttpRequest&)>& answer);

}  // namespace tilemint::chartd
