// What every answer goes through on its way out: counted in ServiceMetrics() and written to the
// access log (when one is set), with its duration measured around the answer itself.
#pragma once

#include "chartd/service/Service.hpp"

#include <cstddef>
#include <functional>
#include <string_view>

namespace tilemint::chartd {

// Returns answer(request), after counting it by status and RequestFormat label, adding a picture's
// time to the render histogram and writing its access-log line. When answer throws, the request is
// counted and logged as a 500 and the exception passes on unchanged.
HttpAnswer Observe(const HttpRequest& request, const std::function<HttpAnswer(const HttpRequest&)>& answer);

// Counts and logs, as Observe does, an answer the HTTP transport gives itself to a request it does not
// pass on (a head that is malformed or over a limit, a body declared too long, a stop): status and the
// body bytes sent, with the method and target as far as they were read. An empty method or target is
// logged as "-", and the format label comes from the target alone (a path of /chart counts as png).
void ObserveRefusal(std::string_view method, std::string_view target, int status, std::size_t bytes) noexcept;

}  // namespace tilemint::chartd
