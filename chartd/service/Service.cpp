#include "chartd/service/Service.hpp"

#include "chartd/formats/Formats.hpp"
#include "chartd/request/MeaningKey.hpp"
#include "chartd/request/Query.hpp"
#include "chartd/request/Secrets.hpp"
#include "chartd/service/AccessLog.hpp"
#include "chartd/service/AnswerCache.hpp"
#include "chartd/service/AnswerHead.hpp"
#include "chartd/service/Caching.hpp"
#include "chartd/service/ChartCheck.hpp"
#include "chartd/service/Cors.hpp"
#include "chartd/service/Metrics.hpp"
#include "chartd/service/Observe.hpp"
#include "chartd/service/RenderPlace.hpp"
#include "chartd/service/Validate.hpp"
#include "chartd/symbol/Chart.hpp"

#include <cctype>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace tilemint::chartd {
namespace {

// The chart paths: /chart leaves the format to chof; each format's own path sets it.
struct ChartPath {
    bool Known = false;
    // Has a meaning only when Known is true: nullopt then says that the path leaves the choice
    // open.
    std::optional<ChartFormat> Format;
};

ChartPath ReadPath(std::string_view path) {
    if (path == "/chart") return {true, std::nullopt};
    if (const FormatRow* row = FormatAtPath(path)) return {true, row->Format};
    return {};
}

// application/x-www-form-urlencoded, in any letter case, with or without parameters.
bool IsFormType(std::string_view contentType) {
    // Must stay in lower case, since only the header's letters are lowered before the two are
    // compared.
    constexpr std::string_view form = "application/x-www-form-urlencoded";
    // Without a ';' find gives npos and substr keeps the whole value.
    // "Application/X-WWW-Form-Urlencoded ; charset=utf-8" leaves 34 characters here, and the trim
    // below drops the blank to give the 33 of form.
    const std::string_view type = contentType.substr(0, contentType.find(';'));
    std::size_t end = type.size();
    while (end > 0 && (type[end - 1] == ' ' || type[end - 1] == '\t')) --end;
    if (end != form.size()) return false;
    for (std::size_t i = 0; i < end; ++i)
        if (std::tolower(static_cast<unsigned char>(type[i])) != form[i]) return false;
    return true;
}

// The picture or description of request, or 400 when its text does not fit a code or the code the
// picture.
HttpAnswer Render(const ChartRequest& request) {
    const FormatRow& format = FormatOf(request.Format);
    if (format.Write == nullptr) throw std::logic_error("the validate report is not rendered");
    const OrRefusal<Chart> drawn = DrawChart(request);
    if (!drawn.Value) return TextAnswer(drawn.Refused.Status, drawn.Refused.Message);
    HttpAnswer answer;
    answer.ContentType = format.ContentType;
    format.Write(answer.Body, request, *drawn.Value, format.Checked ? CheckChart(request, *drawn.Value) : ChartCheck{});
    return answer;
}

// Wraps a refusal as a finished reading; What keeps its default, Kind::Decided, so Answer copies
// the refusal out. The path is looked up again because a refusal on a chart path, such as an
// overlong /chart target, still needs OnChartPath for its cross-origin header.
RequestReading Decided(HttpAnswer answer, std::string_view path) {
    RequestReading reading;
    reading.Decided = std::move(answer);
    reading.OnChartPath = ReadPath(path).Known;
    reading.Label = RefusalLabel(path);
    return reading;
}

// 405 for a method other than GET, HEAD and POST on a chart path.
HttpAnswer ChartMethodRefused() {
    HttpAnswer answer = TextAnswer(405, "only GET, HEAD and POST are answered");
    answer.Headers.emplace_back("Allow", "GET, HEAD, POST");
    return answer;
}

HttpAnswer Operations(RequestReading::Kind kind, const ServiceContext& context) {
    HttpAnswer answer;
    answer.Headers.emplace_back("Cache-Control", "no-store");
    if (kind == RequestReading::Kind::Health) {
        answer.ContentType = "text/plain; charset=utf-8";
        answer.Body = "ok";
    } else if (kind == RequestReading::Kind::Ready) {
        const bool draining = context.Draining != nullptr && context.Draining->load(std::memory_order_relaxed);
        answer.Status = draining ? 503 : 200;
        answer.ContentType = "text/plain; charset=utf-8";
        answer.Body = draining ? "draining" : "ready";
    } else {
        answer.ContentType = "text/plain; version=0.0.4; charset=utf-8";
        answer.Body = context.Counters.Text();
    }
    return answer;
}

// An If-Match that does not hold for the current answer, whose tag is etag (empty when it has none):
// the request is not answered (RFC 9110 section 13.1.1).
bool IfMatchFails(const HttpRequest& request, std::string_view etag) {
    return request.IfMatch && !IfMatchHolds(*request.IfMatch, etag);
}

HttpAnswer PreconditionFailed() {
    return TextAnswer(412, "If-Match names no entity tag of the current answer");
}

// An If-None-Match that names the answer's tag: 304 for GET and HEAD, 412 for POST (RFC 9110
// section 13.1.2), whose answer carries the same tag as a GET of the same parameters.
HttpAnswer PreconditionAnswer(bool post, std::string cacheControl, const std::string& tag) {
    if (post) return TextAnswer(412, "If-None-Match names this answer's entity tag; a GET gets 304 for it");
    HttpAnswer notModified;
    notModified.Status = 304;
    notModified.Headers.emplace_back("Cache-Control", std::move(cacheControl));
    notModified.Headers.emplace_back("ETag", tag);
    return notModified;
}

// The cache is parted by who asks: a user who could see a hit on another's text (a quicker answer, a
// counter in /metrics) would learn what that user rendered. A loopback client of unknown user gets no part.
std::string CacheKeyFor(const HttpRequest& request, const std::string& key) {
    if (request.ClientUser) return "user " + std::to_string(*request.ClientUser) + "\n" + key;
    if (request.FromLoopback) return {};
    return "remote\n" + key;
}

// The answer to a chart, carrying CORS headers itself when they are allowed, as the answers kept in the
// cache carry them in their bytes.
HttpAnswer AnswerChart(const HttpRequest& request, const RequestReading& reading, const ServiceContext& context) {
    const ChartRequest& chart = reading.Chart.Request;
    const bool post = request.Method == "POST";
    const auto withCors = [&](HttpAnswer answer) {
        if (context.Cors == CrossOrigin::Allowed) AllowCrossOrigin(answer);
        return answer;
    };
    // The report has the caching headers a chart of the same text would have; its tag comes from its
    // bytes, as it also tells about parameters the request does not keep.
    if (chart.Format == ChartFormat::Validate) {
        const std::string cacheControl(CacheControlFor(chart));
        HttpAnswer report = TextAnswer(200, ValidationReport(reading.Chart));
        report.Body.pop_back();  // the report ends each of its lines already
        report.Headers.emplace_back("Cache-Control", cacheControl);
        const std::string tag = reading.Secret ? std::string() : EntityTagOfBody(report.Body);
        // If-Match first, then If-None-Match (RFC 9110 section 13.2.2).
        if (IfMatchFails(request, tag)) return withCors(PreconditionFailed());
        if (reading.Secret) return withCors(std::move(report));
        if (IfNoneMatchNames(request.IfNoneMatch, tag)) return withCors(PreconditionAnswer(post, cacheControl, tag));
        report.Headers.emplace_back("ETag", tag);
        return withCors(std::move(report));
    }
    // A secret-looking text gets no entity tag: the tag's hash is fast enough to test guesses against.
    // Nor is it looked up in the cache or kept there.
    const bool secret = reading.Secret;
    AnswerCache* cache = secret || reading.CacheKey.empty() ? nullptr : context.Cache;
    std::shared_ptr<const KeptAnswer> kept;
    if (cache != nullptr) {
        kept = cache->Find(reading.CacheKey);
        context.Counters.CacheLookup(kept != nullptr);
    }
    // A kept answer carries its tag already, which spares hashing the request again.
    std::string tag = secret ? std::string() : kept ? std::string(kept->EntityTag()) : EntityTagOfKey(reading.Key);
    if (IfMatchFails(request, tag)) {
        // A chart that cannot be drawn is refused as it would be without the condition (RFC 9110
        // section 13.2.1): it has no current answer for a precondition to fail on.
        if (!kept) {
            HttpAnswer drawn = Render(chart);
            if (drawn.Status != 200) return withCors(std::move(drawn));
        }
        return withCors(PreconditionFailed());
    }
    if (!secret && IfNoneMatchNames(request.IfNoneMatch, tag))
        return withCors(PreconditionAnswer(post, std::string(CacheControlFor(chart)), tag));
    if (kept) {
        HttpAnswer shared;
        shared.Status = kept->Status();
        shared.Kept = std::move(kept);
        return shared;
    }
    HttpAnswer answer = Render(chart);
    if (answer.Status != 200) return withCors(std::move(answer));
    // Room for the cross-origin header too, which is added last.
    answer.Headers.reserve(answer.Headers.size() + 3);
    answer.Headers.emplace_back("Cache-Control", std::string(CacheControlFor(chart)));
    if (!secret) answer.Headers.emplace_back("ETag", std::move(tag));
    answer = withCors(std::move(answer));
    if (cache != nullptr) cache->Store(reading.CacheKey, answer);
    return answer;
}

}  // namespace

RequestReading ReadRequest(const HttpRequest& request) {
    const std::string_view target = request.Target;
    const auto question = target.find('?');
    const std::string_view path = target.substr(0, question);
    const std::string_view query =
        question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);

    if (target.size() > MaxTargetBytes)
        return Decided(
            TextAnswer(414, "the request target is longer than " + std::to_string(MaxTargetBytes / 1024) + " KiB"),
            path);
    if (path == "/healthz" || path == "/readyz" || path == "/metrics") {
        if (request.Method != "GET" && request.Method != "HEAD") {
            HttpAnswer answer = TextAnswer(405, "only GET and HEAD are answered");
            answer.Headers.emplace_back("Allow", "GET, HEAD");
            return Decided(std::move(answer), path);
        }
        RequestReading reading;
        reading.What = path == "/healthz"  ? RequestReading::Kind::Health
                       : path == "/readyz" ? RequestReading::Kind::Ready
                                           : RequestReading::Kind::Metrics;
        reading.Label = "none";
        return reading;
    }
    const ChartPath chartPath = ReadPath(path);
    if (!chartPath.Known)
        return Decided(TextAnswer(404, "nothing is served at this path; charts are at " + ChartPaths()), path);
    if (request.Method == "OPTIONS") {
        RequestReading reading;
        reading.What = RequestReading::Kind::Preflight;
        reading.OnChartPath = true;
        reading.Label = "none";
        return reading;
    }
    const bool post = request.Method == "POST";
    if (request.Method != "GET" && request.Method != "HEAD" && !post) return Decided(ChartMethodRefused(), path);
    const std::string_view body = post ? request.Body : std::string_view{};
    if (!body.empty() && !IsFormType(request.ContentType))
        return Decided(TextAnswer(415, "the request body must be application/x-www-form-urlencoded"), path);

    ChartParameters parameters = ReadChartParameters(query, body, chartPath.Format);
    if (parameters.Unread) return Decided(TextAnswer(parameters.Unread->Status, parameters.Unread->Message), path);
    const bool validate = parameters.Request.Format == ChartFormat::Validate;
    if (const ParameterVerdict* refused = parameters.FirstRefusal(); refused != nullptr && !validate)
        return Decided(TextAnswer(400, refused->Detail), path);
    RequestReading reading;
    reading.What = RequestReading::Kind::Chart;
    reading.OnChartPath = true;
    reading.Label = FormatName(parameters.Request.Format);
    reading.Chart = std::move(parameters);
    reading.Secret = LooksLikeSecret(reading.Chart.Request.Data);
    if (!reading.Secret) {
        reading.Key = MeaningKey(reading.Chart.Request);
        reading.CacheKey = CacheKeyFor(request, reading.Key);
    }
    return reading;
}

HttpAnswer Answer(const HttpRequest& request, const RequestReading& reading, const ServiceContext& context) {
    Observation observation(context.Counters, context.Log, request.Method, request.Target, reading.Label);
    HttpAnswer answer;
    switch (reading.What) {
        case RequestReading::Kind::Decided:
            answer = reading.Decided;
            break;
        case RequestReading::Kind::Health:
        case RequestReading::Kind::Ready:
        case RequestReading::Kind::Metrics:
            answer = Operations(reading.What, context);
            break;
        case RequestReading::Kind::Chart:
            answer = AnswerChart(request, reading, context);
            break;
        case RequestReading::Kind::Preflight:
            answer = context.Cors == CrossOrigin::Allowed ? PreflightAnswer() : ChartMethodRefused();
            break;
    }
    // A chart weighs If-Match against its tag itself; the other answers carry none. A refusal is sent
    // whatever the preconditions say (RFC 9110 section 13.2.1).
    if (reading.What != RequestReading::Kind::Chart && answer.Status / 100 == 2 && IfMatchFails(request, {}))
        answer = PreconditionFailed();
    if (reading.What != RequestReading::Kind::Chart && reading.OnChartPath && context.Cors == CrossOrigin::Allowed)
        AllowCrossOrigin(answer);
    const std::size_t bodyBytes = answer.Kept ? answer.Kept->Body().size() : answer.Body.size();
    // A kept answer was made for an earlier request: only what was made for this one is a render.
    const bool rendered = reading.What == RequestReading::Kind::Chart && answer.Status == 200 && !answer.Kept;
    observation.Finish(answer.Status, request.Method == "HEAD" ? 0 : bodyBytes, rendered);
    return answer;
}

HttpAnswer Answer(const HttpRequest& request, const ServiceContext& context) {
    return Answer(request, ReadRequest(request), context);
}

bool IsQuickToAnswer(const RequestReading& reading, const AnswerCache* cache) noexcept {
    if (reading.What != RequestReading::Kind::Chart || reading.Chart.FirstRefusal() != nullptr) return true;
    const ChartRequest& chart = reading.Chart.Request;
    // json and validate read their picture back, a quarter of a millisecond or more (examples/web/README.md).
    const bool readsBack = chart.Format == ChartFormat::Json || chart.Format == ChartFormat::Validate;
    if (!readsBack && PlaceRender(chart.Format, ModulesForBytes(chart.Data.size(), chart.Level), chart.Width,
                                  chart.Height) == RenderPlace::IoThread)
        return true;
    return cache != nullptr && !reading.Secret && !reading.CacheKey.empty() && cache->Contains(reading.CacheKey);
}

namespace {

Metrics& CountersOf(const ServiceOptions& options, std::unique_ptr<Metrics>& own) {
    if (options.Counters != nullptr) return *options.Counters;
    own = std::make_unique<Metrics>();
    return *own;
}

AccessLog* LogOf(const ServiceOptions& options, std::unique_ptr<AccessLog>& own) {
    if (!options.AccessLogPath) return options.Log;
    own = std::make_unique<AccessLog>(*options.AccessLogPath);
    return own.get();
}

}  // namespace

Service::Service(ServiceOptions options)
        : cache_(std::make_unique<AnswerCache>(options.CacheBytes)),
          context_{CountersOf(options, ownCounters_), LogOf(options, ownLog_), cache_.get(),
                   options.AllowCrossOrigin ? CrossOrigin::Allowed : CrossOrigin::Refused, &draining_} {}

Service::~Service() = default;

RequestReading Service::Read(const HttpRequest& request) const {
    return ReadRequest(request);
}

bool Service::IsQuick(const RequestReading& reading) const noexcept {
    return IsQuickToAnswer(reading, cache_.get());
}

HttpAnswer Service::Answer(const HttpRequest& request, const RequestReading& reading) const {
    return chartd::Answer(request, reading, context_);
}

void Service::Refused(const HttpRequest& request, int status, std::size_t bodyBytes) const noexcept {
    ObserveRefusal(context_.Counters, context_.Log, request.Method, request.Target, status,
                   request.Method == "HEAD" ? 0 : bodyBytes);
}

Metrics& Service::Counters() const noexcept {
    return context_.Counters;
}

std::string Service::ReopenLog() noexcept {
    if (!ownLog_) return {};
    try {
        if (const int error = ownLog_->Reopen(); error != 0)
            return "cannot reopen the access log '" + ownLog_->Path() + "': " + std::strerror(error);
    } catch (...) {
        return "cannot reopen the access log: out of memory";
    }
    return {};
}

}  // namespace tilemint::chartd
