/*
 * Turns one HTTP request into one answer, with the cheap refusals first: target length, then path,
 * then method. A request that passes is parsed and either drawn or served from the cache. Errors
 * in the parameters arrive as exceptions from parsing or drawing and become plain text answers, so
 * they never reach the cache.
 */
#include "chartd/Service.hpp"

#include "chartd/AnswerCache.hpp"
#include "chartd/Query.hpp"
#include "chartd/Render.hpp"

namespace tilemint::chartd {
namespace {

constexpr const char* CacheLifetime = "public, max-age=604800";
constexpr const char* NeverStore = "private, no-store";

HttpAnswer Text(int status, std::string message) {
    HttpAnswer answer;
    answer.Status = status;
    answer.ContentType = "text/plain; charset=utf-8";
    answer.Body = std::move(message);
    answer.Body += '\n';
    return answer;
}

HttpAnswer Picture(const std::vector<unsigned char>& png, const char* cacheControl) {
    HttpAnswer answer;
    answer.ContentType = "image/png";
    answer.Headers.emplace_back("Cache-Control", cacheControl);
    answer.Body.assign(png.begin(), png.end());
    return answer;
}

}  // namespace

HttpAnswer Answer(const HttpRequest& request, AnswerCache* cache) {
    const std::string_view target = request.Target;
    const auto question = target.find('?');
    const std::string_view path = target.substr(0, question);
    const std::string_view query =
        question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);

    if (target.size() > MaxTargetBytes) return Text(414, "the request target is longer than 32 KiB");
    if (path != "/chart") return Text(404, "not found: the only path is /chart");
    // HEAD takes the same path as GET, drawing included, because its Content-Length comes from the
    // body.
    if (request.Method != "GET" && request.Method != "HEAD") {
        HttpAnswer answer = Text(405, "only GET and HEAD are answered");
        answer.Headers.emplace_back("Allow", "GET, HEAD");
        return answer;
    }
    try {
        const ChartRequest chart = ParseChartQuery(query);
        // Decided before a key is built, because that key would contain the secret text itself.
        if (LooksLikeSecret(chart.Data)) return Picture(RenderChart(chart), NeverStore);
        if (cache == nullptr) return Picture(RenderChart(chart), CacheLifetime);
        std::string key = MeaningKey(chart);
        if (const auto hit = cache->Find(key)) return *hit;
        HttpAnswer answer = Picture(RenderChart(chart), CacheLifetime);
        cache->Store(std::move(key), answer);
        return answer;
    } catch (const RequestError& error) {
        return Text(error.Status(), error.what());
    }
}

}  // namespace tilemint::chartd
