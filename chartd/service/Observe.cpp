/*
 * Times one request from construction to the first Finish and passes that single duration to both
 * the counters and the access log. Refusals take the same path, so they are counted and logged
 * alike.
 */
#include "chartd/service/Observe.hpp"

#include "chartd/service/AccessLog.hpp"
#include "chartd/service/Metrics.hpp"

namespace tilemint::chartd {

Observation::Observation(Metrics& counters, AccessLog* log, std::string_view method, std::string_view target,
                         std::string_view label) noexcept
        : counters_(counters),
          log_(log),
          method_(method),
          target_(target),
          label_(label),
          // The wall clock is read for the access log's line only.
          time_(log != nullptr ? std::chrono::system_clock::now() : std::chrono::system_clock::time_point{}),
          start_(std::chrono::steady_clock::now()) {
    counters_.RequestStarted();
}

Observation::~Observation() {
    // Does nothing after an explicit Finish, because finished_ is already set.
    Finish(500, 0);
}

void Observation::Finish(int status, std::size_t bytes, bool rendered) noexcept {
    if (finished_) return;
    finished_ = true;
    using namespace std::chrono;
    const auto duration = duration_cast<nanoseconds>(steady_clock::now() - start_);
    // The negative time keeps an unrendered answer out of the histogram; its log line still gets
    // the real duration.
    counters_.RequestFinished(status, label_, rendered ? duration : nanoseconds(-1));
    if (log_ != nullptr)
        log_->Write({time_, method_, target_, status, bytes, duration_cast<microseconds>(duration), label_});
}

std::string_view RefusalLabel(std::string_view path) noexcept {
    // "/chart.png" and a bare "/chart." give "refused", "/charts" gives "none".
    return path == "/chart" || path.starts_with("/chart.") ? "refused" : "none";
}

void ObserveRefusal(Metrics& counters, AccessLog* log, std::string_view method, std::string_view target, int status,
                    std::size_t bytes) noexcept {
    const std::string_view seenMethod = method.empty() ? "-" : method;
    const std::string_view seenTarget = target.empty() ? "-" : target;
    // Without a '?', find returns npos and substr keeps the whole target; "/chart?x=1" is judged
    // as "/chart".
    const std::string_view label = RefusalLabel(seenTarget.substr(0, seenTarget.find('?')));
    // Built only now, so the logged duration leaves out the time spent reading the request.
    Observation observation(counters, log, seenMethod, seenTarget, label);
    observation.Finish(status, bytes);
}

}  // namespace tilemint::chartd
