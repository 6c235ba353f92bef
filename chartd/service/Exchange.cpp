/*
 * Builds a plain-text answer from a status and a message, ending the body with a newline.
 */
#include "chartd/service/Exchange.hpp"

namespace tilemint::chartd {

HttpAnswer TextAnswer(int status, std::string_view message) {
    HttpAnswer answer;
    answer.Status = status;
    answer.ContentType = "text/plain; charset=utf-8";
    answer.Body.assign(message).push_back('\n');
    return answer;
}

}  // namespace tilemint::chartd
