#include "chart/Chart.hpp"

#include "platform/Errors.hpp"
#include "platform/Text.hpp"

#include <array>
#include <cstdio>
#include <string>

namespace tilemint {
namespace {

// Bit n of word k is set when byte 32 + 32k + n is written unchanged.
constexpr std::array<std::uint32_t, 3> SafeBytes{0x03FF6792, 0x87FFFFFF, 0x07FFFFFE};

constexpr bool IsSafe(unsigned char b) {
    return b >= 32 && b < 128 && ((SafeBytes[(b - 32) / 32] >> ((b - 32) % 32)) & 1u) != 0;
}

}  // namespace

std::string EncodeQueryText(std::string_view text) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b == 0) break;
        if (IsSafe(b)) {
            out += c;
        } else if (b == ' ') {
            out += '+';
        } else {
            out += '%';
            out += Hex[b >> 4];
            out += Hex[b & 0xF];
        }
    }
    return out;
}

std::string ChartRequestUrl(std::uint16_t width, std::uint16_t height, LevelIndex level, std::u16string_view data,
                            std::string_view serviceAddress) {
    if (level >= ErrCorrLevels.size())
        throw Error("The error-correction level " + std::to_string(level) + " is not one of the " +
                    std::to_string(ErrCorrLevels.size()) + " levels.");
    const std::string letter(ErrCorrLevels[level].Letter);
    const std::string encoded = EncodeQueryText(ToNarrow(data));
    const auto fill = [&](char* out, std::size_t room) {
        return std::snprintf(out, room, ChartUrlFormat.data(), int{width}, int{height}, letter.c_str(),
                             encoded.c_str());
    };
    std::string query(static_cast<std::size_t>(fill(nullptr, 0)), '\0');
    fill(query.data(), query.size() + 1);
    std::string url(serviceAddress);
    url += query;
    return url;
}

FetchOutcome FetchQrCode(std::uint16_t width, std::uint16_t height, LevelIndex level, std::u16string_view data,
                         Stream& stream, std::string_view serviceAddress) {
    return FetchUrl(ChartRequestUrl(width, height, level, data, serviceAddress), stream);
}

}  // namespace tilemint
