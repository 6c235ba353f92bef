// For tilemint-chartd-fixed-answer, a bench-only build of tilemint-chartd whose every answer is one
// fixed byte: the HTTP layer's own limit, against which the cache's answers are measured. Linked
// ahead of Tilemint::ChartdCore, these definitions of Answer and IsQuickToAnswer stand in for the service's, so the
// library's Service object is never pulled in and everything else (main, ChartServer) is the same.
#include "chartd/service/Service.hpp"

namespace tilemint::chartd {

HttpAnswer Answer(const HttpRequest&, AnswerCache*, CrossOrigin) {
    HttpAnswer answer;
    answer.ContentType = "image/png";
    answer.Body = "x";
    return answer;
}

bool IsQuickToAnswer(const HttpRequest&, const AnswerCache*) noexcept {
    return true;
}

}  // namespace tilemint::chartd
