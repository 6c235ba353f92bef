// What tilemint-chartd answers, apart from how requests arrive: one request in, one answer out. The HTTP
// transport (ChartServer) reads a request head and body and hands it to a Service, which reads it once
// (Read), says where to answer it (IsQuick), answers it (Answer) and counts and logs every answer; the
// transport writes what it returns.
#pragma once

#include "chartd/request/Query.hpp"
#include "chartd/service/Cors.hpp"
#include "chartd/service/Exchange.hpp"

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tilemint::chartd {

class AccessLog;
class AnswerCache;
class Metrics;

// Where answers are counted, logged and kept, for the functions below: a Service holds its own (a
// benchmark or a test may make one); each must outlive every Answer given it.
struct ServiceContext {
    Metrics& Counters;             // every answer is counted here, and GET /metrics shows these counts
    AccessLog* Log = nullptr;      // one line per answer; nullptr writes none
    AnswerCache* Cache = nullptr;  // finished chart answers, by meaning; nullptr keeps none
    // Allowed: chart answers carry AllowCrossOrigin's header and OPTIONS on a chart path is a preflight.
    CrossOrigin Cors = CrossOrigin::Allowed;
    // True while the service drains before it stops: GET /readyz answers 503. nullptr: always ready.
    const std::atomic<bool>* Draining = nullptr;
};

// A request read once, from its method, target and body: the quick-or-pool choice, the answer, the
// cache key, the metrics label, the entity tag and the validate report all use this value.
struct RequestReading {
    enum class Kind {
        Decided,    // the answer is known from reading alone: a refusal (400, 404, 405, 413, 414, 415)
        Health,     // GET or HEAD /healthz
        Ready,      // GET or HEAD /readyz
        Metrics,    // GET or HEAD /metrics
        Chart,      // a chart whose parameters were all accepted, or any validate request
        Preflight,  // OPTIONS on a chart path: a preflight, or 405 when cross-origin requests are refused
    };
    Kind What = Kind::Decided;
    HttpAnswer Decided;     // Decided: the answer
    ChartParameters Chart;  // Chart: the parameters and their verdicts; refused ones only for validate
    bool Secret = false;    // Chart: the text looks like a secret (LooksLikeSecret), never cached or tagged
    std::string Key;        // Chart, not Secret: MeaningKey(Chart.Request)
    // Chart, not Secret: where the answer is kept in the cache, so that no user learns from it what
    // another asked for. Key in a part of the cache of the client's own: its local user's when the
    // transport knows it, one for all remote clients otherwise; empty (never kept or looked up) for a
    // loopback client whose user is not known, who could be any local user.
    std::string CacheKey;
    bool OnChartPath = false;  // the path is a chart path: the answer carries CORS headers when allowed
    std::string_view Label;    // for metrics and the access log: the format read ("png", "gif", "svg",
                               // "json", "validate"), "refused" for a chart path whose request is
                               // refused before a format is known, "none" for any other path
};

// Reads request for GET, HEAD and POST on /chart, /chart.png, /chart.gif and /chart.svg (see
// ReadChartParameters for the parameters; POST's body, when not empty, must be a form of up to
// MaxBodyBytes), OPTIONS on those paths (Preflight), and GET or HEAD /healthz, /readyz and /metrics. Every
// other request is Decided: 400 bad
// parameter (its verdict's text), 404 other path, 405 other method (with Allow), 413 body over
// MaxBodyBytes, 414 target over MaxTargetBytes, 415 a body that is not a form. Throws std::bad_alloc only.
RequestReading ReadRequest(const HttpRequest& request);

// The answer to request, read as reading (from ReadRequest(request)): a Decided answer as it is; the
// picture, the json description or the validate report (always 200) of a Chart. Pictures and
// descriptions carry Cache-Control (CacheControlFor) and, unless Secret, an ETag; a GET or HEAD whose
// If-None-Match names it gets 304 with no body, a POST 412 (the tag is the same as a GET's with the
// same parameters). The validate report carries the same Cache-Control and, unless Secret, an ETag
// from its own bytes, with the same 304 and 412. A chart that cannot be drawn (its text does not fit,
// the code does not fit the picture) gets 400. On every method, an If-Match that does not hold for
// the answer (IfMatchHolds with its ETag, or with none for a Secret, /healthz, /readyz, /metrics and a
// preflight) gets 412 instead, weighed before If-None-Match; a refusal (4xx) stays as it is. GET /healthz answers 200 "ok"
// (liveness: the process serves), GET /readyz 200 "ready", or 503 "draining" while context.Draining
// says so (readiness: send it new requests), and GET /metrics context's counters (Metrics::Text), all
// with Cache-Control: no-store. With a cache, a chart answer is looked up by
// CacheKey and stored once made; a hit is the kept answer itself, shared (HttpAnswer::Kept), with its
// CORS header when context.Cors allows it; a Secret one, or one without a CacheKey, is never looked up
// or stored.
// Every answer is counted in context.Counters and logged to context.Log as Observe says. With context.Cors Allowed, every answer
// on a chart path carries AllowCrossOrigin's header and a Preflight gets PreflightAnswer; /healthz,
// /metrics and other paths never carry CORS headers. With Refused, a Preflight gets 405 (with Allow).
// Never throws for anything the client sent; throws std::bad_alloc, and std::runtime_error when a
// library fails in a way no request explains (the transport answers 500).
HttpAnswer Answer(const HttpRequest& request, const RequestReading& reading, const ServiceContext& context);
// ReadRequest, then Answer.
HttpAnswer Answer(const HttpRequest& request, const ServiceContext& context);

// True when answering reading takes little work: no picture, one that PlaceRender places on the I/O
// thread (judged by the modules its text takes at most, ModulesForBytes), or one that cache holds now
// (it may be dropped before Answer asks, and then is drawn). A transport may answer these at once, on
// its own thread, and hand the rest to threads of their own. json and validate, which read their
// picture back (ReadBack), are quick only when refused or held in the cache.
bool IsQuickToAnswer(const RequestReading& reading, const AnswerCache* cache = nullptr) noexcept;

// Memory for finished pictures kept for repeated requests unless told otherwise, and the most --cache-mb
// accepts.
inline constexpr std::size_t DefaultCacheMegabytes = 64;
inline constexpr std::size_t MaxCacheMegabytes = 65536;

struct ServiceOptions {
    std::size_t CacheBytes = DefaultCacheMegabytes << 20;  // finished pictures kept for repeated requests; 0: none
    // Where every answer is counted, and what GET /metrics shows; nullptr: counters of the service's own.
    // One given must outlive the service.
    Metrics* Counters = nullptr;
    // One line per answer (--access-log), to the file at this path ("-": standard output), which the
    // service opens; none writes none.
    std::optional<std::string> AccessLogPath{};
    // Or to this log, held by the caller, which must outlive the service; for AccessLogPath unset only.
    AccessLog* Log = nullptr;
    // Chart answers carry CORS headers and OPTIONS on a chart path is a preflight; --no-cors: false.
    bool AllowCrossOrigin = true;
};

// The service a transport hands its requests to: the functions above with the answer cache, the
// counters, the access log and the CORS choice of its options. Safe to call from any number of threads
// at once. Its functions are virtual so that a benchmark can hand the transport a service of its own
// (one fixed answer, say); tilemint-chartd uses this one.
class Service {
public:
    // Throws std::runtime_error naming the path and the reason when the access log cannot be opened.
    explicit Service(ServiceOptions options = {});
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;
    virtual ~Service();

    // ReadRequest.
    virtual RequestReading Read(const HttpRequest& request) const;
    // IsQuickToAnswer with the service's cache.
    virtual bool IsQuick(const RequestReading& reading) const noexcept;
    // Answer with the service's cache, counters, log and CORS choice.
    virtual HttpAnswer Answer(const HttpRequest& request, const RequestReading& reading) const;
    // Counts and logs an answer of the transport's own, with status and a body of bodyBytes, to a request
    // it did not hand on (a malformed head, ...), as ObserveRefusal does; request holds what was read of it.
    virtual void Refused(const HttpRequest& request, int status, std::size_t bodyBytes) const noexcept;

    // The counters answers are counted in: the options' Counters, or the service's own.
    Metrics& Counters() const noexcept;
    // The first step of a graceful stop, for a load balancer or an orchestrator to take this service
    // out of rotation: from now on GET /readyz answers 503 "draining", and a transport closes each
    // connection after its answer, so that a client opens a new one (which a balancer sends elsewhere);
    // everything else is answered as before, and /healthz still answers ok. Once only: there is no
    // way back.
    void Drain() noexcept { draining_.store(true, std::memory_order_relaxed); }
    // Since Drain.
    bool Draining() const noexcept { return draining_.load(std::memory_order_relaxed); }

    // For log rotation (SIGHUP): the access log the service opened is opened again at its path. Empty,
    // or the sentence saying why it could not be (the old file is then kept).
    std::string ReopenLog() noexcept;

private:
    std::unique_ptr<Metrics> ownCounters_;
    std::unique_ptr<AccessLog> ownLog_;
    std::unique_ptr<AnswerCache> cache_;
    std::atomic<bool> draining_{false};
    ServiceContext context_;
};

}  // namespace tilemint::chartd
