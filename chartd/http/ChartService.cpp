/*
 * Builds a Service on the heap, moving the caller's options in.
 */
#include "chartd/http/ServiceChoice.hpp"

namespace tilemint::chartd {

std::unique_ptr<Service> MakeService(ServiceOptions options) {
    return std::make_unique<Service>(std::move(options));
}

}  // namespace tilemint::chartd
