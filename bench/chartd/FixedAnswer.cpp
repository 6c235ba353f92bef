// For tilemint-chartd-fixed-answer, a bench-only build of tilemint-chartd whose every answer is one
// fixed byte: the HTTP layer's own limit, against which the cache's answers are measured. The program
// is tilemint-chartd's main and server, handed this service instead of the chart service.
#include "chartd/http/ServiceChoice.hpp"

namespace tilemint::chartd {
namespace {

class FixedAnswer final : public Service {
public:
    using Service::Service;
    RequestReading Read(const HttpRequest&) const override { return {}; }
    bool IsQuick(const RequestReading&) const noexcept override { return true; }
    HttpAnswer Answer(const HttpRequest&, const RequestReading&) const override {
        HttpAnswer answer;
        answer.ContentType = "image/png";
        answer.Body = "x";
        return answer;
    }
};

}  // namespace

std::unique_ptr<Service> MakeService(ServiceOptions options) {
    return std::make_unique<FixedAnswer>(std::move(options));
}

}  // namespace tilemint::chartd
