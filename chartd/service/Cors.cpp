#include "chartd/service/Cors.hpp"

#include "chartd/service/Exchange.hpp"

namespace tilemint::chartd {

// A day: the longest preflight cache Firefox honours; Chromium caps it at two hours.
constexpr std::string_view PreflightMaxAge = "86400";

void AllowCrossOrigin(HttpAnswer& answer) {
    answer.Headers.emplace_back("Access-Control-Allow-Origin", "*");
}

HttpAnswer PreflightAnswer() {
    HttpAnswer answer;
    answer.Status = 204;
    answer.Headers.emplace_back("Access-Control-Allow-Methods", "GET, HEAD, POST");
    answer.Headers.emplace_back("Access-Control-Allow-Headers", "Content-Type");
    answer.Headers.emplace_back("Access-Control-Max-Age", std::string(PreflightMaxAge));
    return answer;
}

}  // namespace tilemint::chartd
