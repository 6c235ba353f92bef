/*
 * Downloads a chart into the caller's buffer and decodes it, trying a service start and second
 * request only if nothing arrived.
 */
#include "chart/Generate.hpp"

#include "chart/Chart.hpp"

namespace tilemint {

std::optional<Picture> GenerateQrCode(std::uint16_t width, std::uint16_t height, LevelIndex level,
                                      std::u16string_view data, ResponseBuffer& buffer, std::string_view serviceAddress,
                                      const LocalService* onDemand) {
    FetchQrCode(width, height, level, data, buffer, serviceAddress);
    if (buffer.Size() == 0 && onDemand != nullptr && StartIfRefused(serviceAddress, *onDemand) == ServiceStart::Started)
        FetchQrCode(width, height, level, data, buffer, serviceAddress);
    if (buffer.Size() == 0) return std::nullopt;
    // Writing leaves the position behind the last byte, so decoding without this would begin at
    // the end.
    buffer.SetPosition(0);
    return DecodePng(buffer);
}

}  // namespace tilemint
