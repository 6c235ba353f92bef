#include "chartd/service/RenderPlace.hpp"

#include "chartd/formats/Formats.hpp"
#include "chartd/symbol/SymbolContents.hpp"

#include <array>

namespace tilemint::chartd {
namespace {

constexpr int Versions = 40;

// The bytes each version holds in byte mode at each level: its data bits less the mode indicator and
// the count (8 bits up to version 9, 16 after).
const std::array<std::array<int, Versions>, 4>& ByteCapacities() {
    // With 19 data codewords, version 1 holds (152 - 4 - 8) / 8 = 17 bytes.
    static const auto capacities = [] {
        std::array<std::array<int, Versions>, 4> table{};
        for (int level = 0; level < 4; ++level)
            for (int version = 1; version <= Versions; ++version)
                table[std::size_t(level)][std::size_t(version - 1)] =
                    (DataCodewords(version, EcLevel(level)) * 8 - 4 - (version < 10 ? 8 : 16)) / 8;
        return table;
    }();
    return capacities;
}

}  // namespace

RenderPlace PlaceRender(ChartFormat format, int modules, int width, int height) noexcept {
    const long cost = 5 * long(modules) * modules + FormatOf(format).Cost(modules, width, height);
    return cost <= RenderBudgetNs ? RenderPlace::IoThread : RenderPlace::Pool;
}

int ModulesForBytes(std::size_t bytes, EcLevel level) noexcept {
    const auto& capacities = ByteCapacities()[std::size_t(level)];
    // Capacity grows with the version, so the first one that fits is the smallest.
    for (int version = 1; version <= Versions; ++version)
        if (bytes <= std::size_t(capacities[std::size_t(version - 1)])) return 17 + 4 * version;
    return 17 + 4 * Versions + 1;
}

}  // namespace tilemint::chartd
