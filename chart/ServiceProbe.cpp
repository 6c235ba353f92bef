#include "chart/ServiceProbe.hpp"

namespace tilemint {

Probe ProbeHost(std::size_t count, const std::function<Probe(std::size_t)>& tryOne) {
    Probe result = Probe::Other;
    for (std::size_t i = 0; i < count; ++i) {
        const Probe probe = tryOne(i);
        if (probe == Probe::Answered) return probe;
        if (probe == Probe::Refused) result = Probe::Refused;
    }
    return result;
}

}  // namespace tilemint
