// The error correction codewords of a QR code block: Reed–Solomon over GF(256) with the field
// polynomial x⁸ + x⁴ + x³ + x² + 1 and the generator (x − α⁰)(x − α¹)…(x − αⁿ⁻¹) of ISO/IEC 18004.
#pragma once

#include <cstdint>
#include <span>

namespace tilemint::chartd {

// The most error correction codewords one block may have here; QR code blocks have 7 to 30.
inline constexpr std::size_t MaxBlockEcc = 32;

// Writes into ecc (1..MaxBlockEcc codewords, its size choosing the generator) the remainder of data,
// taken as a polynomial with its first codeword the highest term times x^ecc.size(), divided by the
// generator: the codewords libqrencode's RSECC_encode gives. data may be empty (the remainder is then
// zero). Returns false, writing nothing, when ecc's size is out of range.
bool ReedSolomonRemainder(std::span<const std::uint8_t> data, std::span<std::uint8_t> ecc) noexcept;

}  // namespace tilemint::chartd
