#pragma once
// The four QR error-correction levels, in the order the level list shows them.

#include <array>
#include <cstdint>
#include <string_view>

namespace tilemint {

// Position of a level in ErrCorrLevels and in the level list: 0 = L, 1 = M, 2 = Q, 3 = H.
using LevelIndex = std::uint8_t;

struct ErrCorrLevel {
    std::string_view Letter;  // as sent in the request's chld parameter
    std::string_view Item;    // as shown in the level list
};

inline constexpr std::array<ErrCorrLevel, 4> ErrCorrLevels{{
    {"L", "L  - [Default] Allows recovery of up to 7% data loss"},
    {"M", "M - Allows recovery of up to 15% data loss"},
    {"Q", "Q - Allows recovery of up to 25% data loss"},
    {"H", "H - Allows recovery of up to 30% data loss"},
}};

}  // namespace tilemint
