#include "chartd/service/Observe.hpp"

#include "chartd/service/AccessLog.hpp"
#include "chartd/service/Metrics.hpp"
#include "chartd/service/RequestFormat.hpp"

#include <chrono>

namespace tilemint::chartd {
namespace {

class Observation {
public:
    explicit Observation(const HttpRequest& request) noexcept
            : request_(request), time_(std::chrono::system_clock::now()), start_(std::chrono::steady_clock::now()) {
        ServiceMetrics().RequestStarted();
    }
    Observation(const Observation&) = delete;
    Observation& operator=(const Observation&) = delete;
    ~Observation() { Finish(500, 0); }

    void Finish(int status, std::size_t bytes) noexcept {
        if (finished_) return;
        finished_ = true;
        using namespace std::chrono;
        const auto duration = duration_cast<microseconds>(steady_clock::now() - start_);
        // Only a POST's body is read for chof; the service refuses any that is not a form.
        const std::string_view body = request_.Method == "POST" ? request_.Body : "";
        const std::string_view format = RequestFormat(request_.Target, body);
        const bool picture = status == 200 && format != "none";
        ServiceMetrics().RequestFinished(status, format, picture ? duration : microseconds(-1));
        if (AccessLog* log = CurrentAccessLog())
            log->Write({time_, request_.Method, request_.Target, status, bytes, duration, format});
    }

private:
    const HttpRequest& request_;
    std::chrono::system_clock::time_point time_;
    std::chrono::steady_clock::time_point start_;
    bool finished_ = false;
};

}  // namespace

HttpAnswer Observe(const HttpRequest& request, const std::function<HttpAnswer(const HttpRequest&)>& answer) {
    Observation observation(request);
    HttpAnswer result = answer(request);
    observation.Finish(result.Status, request.Method == "HEAD" ? 0 : result.Body.size());
    return result;
}

void ObserveRefusal(std::string_view method, std::string_view target, int status, std::size_t bytes) noexcept {
    const HttpRequest seen{.Method = method.empty() ? "-" : method, .Target = target.empty() ? "-" : target};
    Observation observation(seen);
    observation.Finish(status, bytes);
}

}  // namespace tilemint::chartd
