#include "chartd/service/Service.hpp"

#include "chartd/formats/Gif.hpp"
#include "chartd/formats/Json.hpp"
#include "chartd/formats/PngWriter.hpp"
#include "chartd/formats/Svg.hpp"
#include "chartd/request/Query.hpp"
#include "chartd/service/AnswerCache.hpp"
#include "chartd/service/Caching.hpp"
#include "chartd/service/Metrics.hpp"
#include "chartd/service/Observe.hpp"
#include "chartd/service/RenderPlace.hpp"
#include "chartd/service/Validate.hpp"
#include "chartd/symbol/Render.hpp"

#include <cctype>
#include <optional>
#include <stdexcept>

namespace tilemint::chartd {
namespace {

constexpr const char* TextType = "text/plain; charset=utf-8";

HttpAnswer Text(int status, std::string message) {
    HttpAnswer answer;
    answer.Status = status;
    answer.ContentType = TextType;
    answer.Body = std::move(message);
    answer.Body += '\n';
    return answer;
}

// The chart paths: /chart leaves the format to chof; /chart.png, /chart.gif and /chart.svg set it.
struct ChartPath {
    bool Known = false;
    std::optional<ChartFormat> Format;
};

ChartPath ReadPath(std::string_view path) {
    if (path == "/chart") return {true, std::nullopt};
    if (path == "/chart.png") return {true, ChartFormat::Png};
    if (path == "/chart.gif") return {true, ChartFormat::Gif};
    if (path == "/chart.svg") return {true, ChartFormat::Svg};
    return {};
}

// application/x-www-form-urlencoded, in any letter case, with or without parameters.
bool IsFormType(std::string_view contentType) {
    constexpr std::string_view form = "application/x-www-form-urlencoded";
    const std::string_view type = contentType.substr(0, contentType.find(';'));
    std::size_t end = type.size();
    while (end > 0 && (type[end - 1] == ' ' || type[end - 1] == '\t')) --end;
    if (end != form.size()) return false;
    for (std::size_t i = 0; i < end; ++i)
        if (std::tolower(static_cast<unsigned char>(type[i])) != form[i]) return false;
    return true;
}

HttpAnswer Render(const ChartRequest& request) {
    const QrSymbol symbol = EncodeSymbol(request);
    const Layout layout = LayoutChart(symbol.Modules, request.Margin, request.Width, request.Height);
    HttpAnswer answer;
    std::vector<unsigned char> picture;
    switch (request.Format) {
        case ChartFormat::Png:
            answer.ContentType = "image/png";
            AppendPng(answer.Body, symbol, layout, request.Dark, request.Light);
            return answer;
        case ChartFormat::Gif:
            answer.ContentType = "image/gif";
            picture = WriteGif(symbol, layout, request.Dark, request.Light);
            break;
        case ChartFormat::Svg:
            answer.ContentType = "image/svg+xml";
            answer.Body = WriteSvg(symbol, layout, request.Dark, request.Light);
            return answer;
        case ChartFormat::Json:
            answer.ContentType = "application/json";
            answer.Body = WriteJson(symbol, layout, ConvertCharset(request.Data, request.Charset));
            return answer;
        case ChartFormat::Validate:
            throw std::logic_error("the validate report is not rendered");
    }
    answer.Body.assign(picture.begin(), picture.end());
    return answer;
}

std::string HeaderOf(const HttpAnswer& answer, std::string_view name) {
    for (const auto& [header, value] : answer.Headers)
        if (header == name) return value;
    return {};
}

// GET /healthz and GET /metrics; nullopt for any other path. Never cached: they change by the second.
std::optional<HttpAnswer> AnswerOperations(std::string_view method, std::string_view path) {
    if (path != "/healthz" && path != "/metrics") return std::nullopt;
    if (method != "GET" && method != "HEAD") {
        HttpAnswer answer = Text(405, "only GET and HEAD are answered");
        answer.Headers.emplace_back("Allow", "GET, HEAD");
        return answer;
    }
    HttpAnswer answer;
    answer.Headers.emplace_back("Cache-Control", "no-store");
    if (path == "/healthz") {
        answer.ContentType = "text/plain; charset=utf-8";
        answer.Body = "ok";
    } else {
        answer.ContentType = "text/plain; version=0.0.4; charset=utf-8";
        answer.Body = ServiceMetrics().Text();
    }
    return answer;
}

HttpAnswer AnswerRequest(const HttpRequest& request, AnswerCache* cache) {
    const std::string_view target = request.Target;
    const auto question = target.find('?');
    const std::string_view path = target.substr(0, question);
    const std::string_view query =
        question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);

    if (target.size() > MaxTargetBytes)
        return Text(414, "the request target is longer than " + std::to_string(MaxTargetBytes / 1024) + " KiB");
    if (auto answer = AnswerOperations(request.Method, path)) return std::move(*answer);
    const ChartPath chartPath = ReadPath(path);
    if (!chartPath.Known)
        return Text(404, "nothing is served at this path; charts are at /chart, /chart.png, /chart.gif and /chart.svg");
    const bool post = request.Method == "POST";
    if (request.Method != "GET" && request.Method != "HEAD" && !post) {
        HttpAnswer answer = Text(405, "only GET, HEAD and POST are answered");
        answer.Headers.emplace_back("Allow", "GET, HEAD, POST");
        return answer;
    }
    const std::string_view body = post ? request.Body : std::string_view{};
    if (!body.empty() && !IsFormType(request.ContentType))
        return Text(415, "the request body must be application/x-www-form-urlencoded");
    try {
        ChartParameters parameters = ReadChartParameters(query, body, chartPath.Format);
        if (parameters.Request.Format == ChartFormat::Validate) {
            HttpAnswer report = Text(200, ValidationReport(std::move(parameters)));
            report.Body.pop_back();  // the report ends each of its lines already
            return report;
        }
        if (const ParameterVerdict* refused = parameters.FirstRefusal()) return Text(400, refused->Detail);
        const ChartRequest& chart = parameters.Request;

        // A secret-looking text gets no entity tag: the tag's hash is fast enough to test guesses against.
        // Nor is it looked up in the cache or kept there.
        const bool secret = LooksLikeSecret(chart.Data);
        std::string key;
        std::shared_ptr<const HttpAnswer> kept;
        if (!secret && cache != nullptr) {
            key = MeaningKey(chart);
            kept = cache->Find(key);
            ServiceMetrics().CacheLookup(kept != nullptr);
        }
        // A kept answer carries its tag already, which spares hashing the request again.
        const std::string tag = secret ? std::string() : kept ? HeaderOf(*kept, "ETag") : EntityTag(chart);
        const auto cacheHeaders = [&](HttpAnswer& answer) {
            answer.Headers.emplace_back("Cache-Control", std::string(CacheControlFor(chart)));
            if (!secret) answer.Headers.emplace_back("ETag", tag);
        };
        if (!secret && !post && IfNoneMatchNames(request.IfNoneMatch, tag)) {
            HttpAnswer notModified;
            notModified.Status = 304;
            cacheHeaders(notModified);
            return notModified;
        }
        if (kept) return *kept;
        HttpAnswer answer = Render(chart);
        cacheHeaders(answer);
        if (!secret && cache != nullptr) cache->Store(std::move(key), answer);
        return answer;
    } catch (const RequestError& error) {
        return Text(error.Status(), error.what());
    }
}

}  // namespace

HttpAnswer Answer(const HttpRequest& request, AnswerCache* cache) {
    return Observe(request, [cache](const HttpRequest& request) { return AnswerRequest(request, cache); });
}

bool IsQuickToAnswer(const HttpRequest& request, const AnswerCache* cache) noexcept {
    const std::string_view target = request.Target;
    const auto question = target.find('?');
    const ChartPath chartPath = ReadPath(target.substr(0, question));
    if (target.size() > MaxTargetBytes || !chartPath.Known) return true;
    try {
        const std::string_view query =
            question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
        const ChartRequest chart =
            ParseChartRequest(query, request.Method == "POST" ? request.Body : std::string_view{}, chartPath.Format);
        if (PlaceRender(chart.Format, ModulesForBytes(chart.Data.size(), chart.Level), chart.Width, chart.Height) ==
            RenderPlace::IoThread)
            return true;
        return cache != nullptr && !LooksLikeSecret(chart.Data) && cache->Contains(MeaningKey(chart));
    } catch (...) {
        return true;  // refused, which is quick
    }
}

}  // namespace tilemint::chartd
