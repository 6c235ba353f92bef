// What tilemint-chartd answers, apart from how requests arrive: one request in, one answer out. The HTTP
// transport (ChartServer) reads a request head and body, calls Answer, and writes what it returns.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tilemint::chartd {

// One request as the transport read it. The views stay valid for the duration of Answer.
struct HttpRequest {
    std::string_view Method;       // as sent: "GET", "HEAD", "POST", ...
    std::string_view Target;       // origin form: path and query, still percent-encoded
    std::string_view ContentType;  // the Content-Type header's value; empty when absent
    std::string_view IfNoneMatch;  // the If-None-Match header's value; empty when absent
    std::string_view Body;         // the request body, already bounded by the transport
};

struct HttpAnswer {
    int Status = 200;
    std::string ContentType;                                   // empty: no Content-Type header
    std::vector<std::pair<std::string, std::string>> Headers;  // further headers (Allow, Cache-Control, ...)
    std::string Body;  // for HEAD the transport sends only the head, with this body's Content-Length
};

class AnswerCache;

// The answer to Request: the picture of a valid /chart request, or a status with a one-line
// text/plain body (400 bad parameter, 404 other path, 405 other method, 414 target over
// MaxTargetBytes). Never throws for anything the client sent; throws std::bad_alloc, and
// std::runtime_error when a library fails in a way no request explains (the transport answers 500).
// With a cache, a picture is looked up by the request's meaning (MeaningKey) and stored once drawn.
// A picture whose text looks like a secret (LooksLikeSecret) is never looked up or stored, and carries
// "Cache-Control: private, no-store" instead of the public lifetime of every other picture.
HttpAnswer Answer(const HttpRequest& request, AnswerCache* cache = nullptr);

}  // namespace tilemint::chartd
