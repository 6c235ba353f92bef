// What tilemint-chartd answers, apart from how requests arrive: one request in, one answer out. The HTTP
// transport (ChartServer) reads a request head and body, calls Answer, and writes what it returns.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tilemint::chartd {

// One request as the transport read it. The views stay valid for the duration of Answer.
struct HttpRequest {
    std::string_view Method{};       // as sent: "GET", "HEAD", "POST", ...
    std::string_view Target{};       // origin form: path and query, still percent-encoded
    std::string_view ContentType{};  // the Content-Type header's value; empty when absent
    std::string_view IfNoneMatch{};  // the If-None-Match header's value; empty when absent
    std::string_view Body{};         // the request body, read whole for POST; at most MaxBodyBytes
};

struct HttpAnswer {
    int Status = 200;
    std::string ContentType;                                   // empty: no Content-Type header
    std::vector<std::pair<std::string, std::string>> Headers;  // further headers (Allow, Cache-Control, ...)
    std::string Body;  // for HEAD the transport sends only the head, with this body's Content-Length
};

class AnswerCache;

// The answer to request, for GET, HEAD and POST on /chart, /chart.png, /chart.gif and /chart.svg
// (see ReadChartParameters for the parameters; POST's body, when not empty, must be a form of up to
// MaxBodyBytes): the picture, the json description or the validate report (always 200). Pictures
// and descriptions carry Cache-Control (CacheControlFor) and, unless the text looks like a secret,
// an ETag; a GET or HEAD whose If-None-Match names it gets 304 with no body. Otherwise a status
// with a one-line text/plain body: 400 bad parameter, 404 other path, 405 other method (with
// Allow), 413 body over MaxBodyBytes, 414 target over MaxTargetBytes, 415 a body that is not a form.
// GET /healthz answers 200 "ok" and GET /metrics the counters of ServiceMetrics(), both with
// Cache-Control: no-store. Every answer is counted and logged as Observe says.
// With a cache, a chart answer is looked up by the request's meaning (MeaningKey) and stored once
// made; one whose text looks like a secret (LooksLikeSecret) is never looked up or stored.
// Never throws for anything the client sent; throws std::bad_alloc, and std::runtime_error when a
// library fails in a way no request explains (the transport answers 500).
HttpAnswer Answer(const HttpRequest& request, AnswerCache* cache = nullptr);

// True when Answer(request, cache) takes little work: no picture, one that PlaceRender places on the
// I/O thread (judged by the modules its text takes at most, ModulesForBytes), or one that cache holds
// now (it may be dropped before Answer asks, and then is drawn). A transport may answer these at once,
// on its own thread, and hand the rest to threads of their own. Never throws.
bool IsQuickToAnswer(const HttpRequest& request, const AnswerCache* cache = nullptr) noexcept;

}  // namespace tilemint::chartd
