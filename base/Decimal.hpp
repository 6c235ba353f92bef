#pragma once
// ParseDecimal: a whole number read from text with std::from_chars, digits only.

#include <charconv>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string_view>
#include <system_error>

namespace tilemint::base {

// The number of decimal digits of a value of 0 or more: 1 for 0..9, 4 for 1000.
template <std::integral T>
constexpr std::size_t DecimalDigits(T value) {
    std::size_t digits = 1;
    for (; value >= 10; value /= 10) ++digits;
    return digits;
}

// The value of text when text is 1 to maxDigits decimal digits and nothing else (no sign, no blanks)
// and the value lies in [low, high]; nothing otherwise. maxDigits bounds the work on untrusted text.
template <std::integral T>
std::optional<T> ParseDecimal(std::string_view text, T low, T high, std::size_t maxDigits) {
    if (text.empty() || text.size() > maxDigits || text.front() < '0' || text.front() > '9') return std::nullopt;
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value < low || value > high) return std::nullopt;
    return value;
}

}  // namespace tilemint::base
