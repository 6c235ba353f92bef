/*
 * Makes entity tags by hashing the service version, a separator and the key or body in turn, and
 * tests If-None-Match and If-Match lists against such a tag. Both tests split at commas, which
 * cannot cut a tag made here, as it is only hex digits in quotes.
 */
#include "chartd/service/Caching.hpp"

#include "chartd/request/Secrets.hpp"

#include <cstdint>

namespace tilemint::chartd {
namespace {

__extension__ typedef unsigned __int128 Uint128;

// FNV-1a, 128 bits.
Uint128 Fnv1a128(std::string_view bytes, Uint128 hash) noexcept {
    // The prime is 2^88 + 0x13B; the unsigned product wraps modulo 2^128, as FNV-1a intends.
    const Uint128 prime = (Uint128(1) << 88) | 0x13B;
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= prime;
    }
    return hash;
}

std::string_view Trim(std::string_view text) noexcept {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

std::string_view ServiceVersion() noexcept {
    return TILEMINT_CHARTD_VERSION;
}

namespace {

std::string TagOf(std::string_view separator, std::string_view bytes) {
    const Uint128 offsetBasis = (Uint128(0x6C62272E07BB0142) << 64) | 0x62B821756295C58D;
    Uint128 hash = Fnv1a128(ServiceVersion(), offsetBasis);
    hash = Fnv1a128(separator, hash);
    hash = Fnv1a128(bytes, hash);
    static const char hex[] = "0123456789abcdef";
    std::string tag(34, '"');
    // Fills from the right: i = 0 puts the lowest four bits at index 32, i = 31 the highest at
    // index 1, so the quotes at 0 and 33 remain.
    for (int i = 0; i < 32; ++i) tag[std::size_t(32 - i)] = hex[unsigned(hash >> (4 * i)) & 15];
    return tag;
}

}  // namespace

std::string EntityTagOfKey(std::string_view meaningKey) {
    return TagOf(std::string_view("\n", 1), meaningKey);
}

// A separator of its own, so that no report's tag is a chart's.
std::string EntityTagOfBody(std::string_view body) {
    return TagOf(std::string_view("\nbody\n", 6), body);
}

bool IfNoneMatchNames(std::string_view header, std::string_view etag) noexcept {
    while (!header.empty()) {
        const auto comma = header.find(',');
        std::string_view candidate = Trim(header.substr(0, comma));
        // Without a comma, the candidate was the whole rest, and the emptied header ends the loop.
        header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
        if (candidate == "*") return true;
        if (candidate.substr(0, 2) == "W/") candidate.remove_prefix(2);
        if (candidate == etag) return true;
    }
    return false;
}

bool IfMatchHolds(std::string_view header, std::string_view etag) noexcept {
    if (Trim(header) == "*") return true;
    // An empty etag skips the loop, so an empty list element cannot match it.
    while (!header.empty() && !etag.empty()) {
        const auto comma = header.find(',');
        if (Trim(header.substr(0, comma)) == etag) return true;
        header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    }
    return false;
}

std::string_view CacheControlFor(const ChartRequest& request) noexcept {
    return LooksLikeSecret(request.Data) ? "private, no-store" : "public, max-age=31536000, immutable";
}

}  // namespace tilemint::chartd
