// One request as the transport read it, and the answer it gets: the values passed between the HTTP
// transport and the service.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tilemint::chartd {

// The views stay valid for the duration of Answer.
struct HttpRequest {
    std::string_view Method{};       // as sent: "GET", "HEAD", "POST", ...
    std::string_view Target{};       // origin form: path and query, still percent-encoded
    std::string_view ContentType{};  // the Content-Type header's value; empty when absent
    std::string_view IfNoneMatch{};  // the If-None-Match header's value; empty when absent
    // The If-Match header's value, when one was sent (an empty one is a list that names no tag).
    std::optional<std::string_view> IfMatch{};
    std::string_view Body{};  // the request body, read whole for POST; at most MaxBodyBytes
    // Who sent it, as the transport found out when it took the connection (base/PeerOwner.hpp): the
    // local user whose program holds the client's socket, when that is known, and whether the client's
    // address is loopback.
    std::optional<std::uint32_t> ClientUser{};
    bool FromLoopback = false;
};

class KeptAnswer;

struct HttpAnswer {
    int Status = 200;
    std::string ContentType;  // empty: no Content-Type header
    // Further headers (Allow, Cache-Control, ...): each name a string literal's, which outlives the answer.
    std::vector<std::pair<std::string_view, std::string>> Headers;
    std::string Body;  // for HEAD the transport sends only the head, with this body's Content-Length
    // An answer from the answer cache: its bytes, head and body, shared with the cache and every other
    // connection sending them (service/AnswerHead.hpp). Then Status is its status, and ContentType,
    // Headers and Body are empty.
    std::shared_ptr<const KeptAnswer> Kept;
};

// Status with a one-line text/plain body: message and a newline.
HttpAnswer TextAnswer(int status, std::string_view message);

}  // namespace tilemint::chartd
