#include "chartd/request/MeaningKey.hpp"

#include <cstdint>

namespace tilemint::chartd {

std::string MeaningKey(const ChartRequest& request) {
    std::string key;
    key.reserve(32 + request.Data.size());
    const auto put16 = [&](int value) {
        key.push_back(static_cast<char>(value >> 8));
        key.push_back(static_cast<char>(value));
    };
    put16(request.Width);
    put16(request.Height);
    put16(request.Margin);
    key.push_back(static_cast<char>(request.Level));
    key.push_back(static_cast<char>(request.Charset));
    key.push_back(static_cast<char>(request.Eci));
    key.push_back(static_cast<char>(request.Format));
    for (const Colour& colour : {request.Dark, request.Light})
        for (const std::uint8_t channel : {colour.R, colour.G, colour.B, colour.A})
            key.push_back(static_cast<char>(channel));
    const auto size = std::uint32_t(request.Data.size());
    for (int shift = 24; shift >= 0; shift -= 8) key.push_back(static_cast<char>(size >> shift));
    key += request.Data;
    return key;
}

}  // namespace tilemint::chartd
