/*
 * Turns one chart request into a picture: buffer carries the body from fetch to decoder, and its
 * size, not a status code, decides between a retry, an empty result and decoding.
 */
#include "chart/Generate.hpp"

#include "chart/Chart.hpp"

namespace tilemint {

Generated GenerateQrCode(std::uint16_t width, std::uint16_t height, LevelIndex level, std::u16string_view data,
                         ResponseBuffer& buffer, std::string_view serviceAddress, const LocalService* onDemand) {
    FetchOutcome fetched = FetchQrCode(width, height, level, data, buffer, serviceAddress);
    // StartIfRefused stands last because it can block while it probes and waits; the retry finds
    // buffer still empty.
    if (fetched.Refusal.empty() && buffer.Size() == 0 && onDemand != nullptr &&
        StartIfRefused(serviceAddress, *onDemand) == ServiceStart::Started)
        fetched = FetchQrCode(width, height, level, data, buffer, serviceAddress);
    if (!fetched.Refusal.empty()) return {std::nullopt, std::move(fetched.Refusal)};
    if (buffer.Size() == 0) return {};
    buffer.SetPosition(0);
    return {DecodePng(buffer), {}};
}

}  // namespace tilemint
