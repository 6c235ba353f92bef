#include "chartd/request/MeaningKey.hpp"

#include <cstdint>

namespace tilemint::chartd {

std::string MeaningKey(const ChartRequest& request) {
    // Every field, bound by position: a field added to ChartRequest stops this binding from compiling
    // until the key holds it too. The bytes keep the order entity tags have always hashed.
    const auto& [width, height, level, margin, charset, eci, dark, light, format, data] = request;
    std::string key;
    key.reserve(32 + data.size());
    const auto put16 = [&](int value) {
        key.push_back(static_cast<char>(value >> 8));
        key.push_back(static_cast<char>(value));
    };
    put16(width);
    put16(height);
    put16(margin);
    key.push_back(static_cast<char>(level));
    key.push_back(static_cast<char>(charset));
    key.push_back(static_cast<char>(eci));
    key.push_back(static_cast<char>(format));
    for (const Colour& colour : {dark, light})
        for (const std::uint8_t channel : {colour.R, colour.G, colour.B, colour.A})
            key.push_back(static_cast<char>(channel));
    const auto size = std::uint32_t(data.size());
    for (int shift = 24; shift >= 0; shift -= 8) key.push_back(static_cast<char>(size >> shift));
    key += data;
    return key;
}

}  // namespace tilemint::chartd
