// The service tilemint-chartd's main hands its server. Each program built from that main links one
// definition: tilemint-chartd the chart service (ChartService.cpp), a benchmark build one of its own.
#pragma once

#include "chartd/service/Service.hpp"

#include <memory>

namespace tilemint::chartd {

// The service, made with options (from the command line). Throws what its constructor throws.
std::unique_ptr<Service> MakeService(ServiceOptions options);

}  // namespace tilemint::chartd
