#pragma once
// One generation run: the chart fetched into the run's buffer and, when anything arrived, decoded.

#include "chart/Levels.hpp"
#include "chart/LocalService.hpp"
#include "chart/ServiceAddress.hpp"
#include "platform/Png.hpp"
#include "platform/ResponseBuffer.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tilemint {

struct Generated {
    std::optional<Picture> Drawn;  // the picture, or none when nothing arrived or the request was not sent
    std::string Refusal;           // not empty: the request was not sent (FetchOutcome), and this says why
};

// Fetches the width x height picture of data at level level (0..3) from serviceAddress into buffer with
// FetchQrCode; when the buffer then holds any bytes, rewinds it and decodes them with DecodePng. Returns
// the picture, or no picture when nothing arrived (the service could not be reached), or, when the
// fetch refused to send the request, its Refusal (and no picture, no start of a service). When nothing
// arrived and onDemand is given, StartIfRefused(serviceAddress, *onDemand) may start the program's own
// service; once it has started, the request is made again, once, and its outcome is the run's. Throws
// what FetchQrCode and DecodePng raise: tilemint::Error (with PngError and OutOfMemoryError among them).
Generated GenerateQrCode(std::uint16_t width, std::uint16_t height, LevelIndex level, std::u16string_view data,
                         ResponseBuffer& buffer, std::string_view serviceAddress = ChartServiceAddress,
                         const LocalService* onDemand = nullptr);

}  // namespace tilemint
