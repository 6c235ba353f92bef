#pragma once
// Whether anything answers at the local service's address, from connection attempts to each address of its
// host: one rule on every system, which each system feeds with its own attempt at one address.

#include <cstddef>
#include <functional>

namespace tilemint {

// What one connection attempt to one address found.
enum class Probe {
    Refused,   // the connection was refused: nothing listens at that address
    Answered,  // something took the connection (on Linux, also one held past the attempt's time, where
               // Windows may still be resending a refused SYN and says Other)
    Other,     // the attempt failed otherwise (no socket of that family, an error): it tells nothing
};

// Whether the host answers, from tryOne(i) for its addresses i = 0 .. count - 1, tried in that order:
// Answered as soon as one address answers (the rest are not tried); else Refused when at least one refused,
// whatever the others gave (localhost's other address may be missing, as ::1 is where IPv6 is off); else
// Other, also for count 0. A start goes ahead only on Refused, and a started service is ready on Answered.
// Throws what tryOne throws.
Probe ProbeHost(std::size_t count, const std::function<Probe(std::size_t)>& tryOne);

}  // namespace tilemint
