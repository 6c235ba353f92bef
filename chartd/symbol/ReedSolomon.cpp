#include "chartd/symbol/ReedSolomon.hpp"

#include <array>
#include <cstring>
#include <mutex>

namespace tilemint::chartd {
namespace {

constexpr unsigned FieldPolynomial = 0x11D;
constexpr std::size_t Words = MaxBlockEcc / 8;

struct Field {
    std::array<std::uint8_t, 512> Exp{};
    std::array<int, 256> Log{};
};

constexpr Field MakeField() {
    Field field;
    unsigned value = 1;
    for (int i = 0; i < 255; ++i) {
        field.Exp[std::size_t(i)] = std::uint8_t(value);
        field.Log[value] = i;
        value <<= 1;
        if (value & 0x100) value ^= FieldPolynomial;
    }
    for (std::size_t i = 255; i < field.Exp.size(); ++i) field.Exp[i] = field.Exp[i - 255];
    return field;
}

constexpr Field TheField = MakeField();

constexpr std::uint8_t Multiply(std::uint8_t a, std::uint8_t b) {
    if (a == 0 || b == 0) return 0;
    return TheField.Exp[std::size_t(TheField.Log[a] + TheField.Log[b])];
}

// For each feedback byte f, the generator's coefficients below its leading one times f, as the
// shift register's bytes: byte k (word k / 8, bits 8 · (k % 8) up) is the term that leaves the register
// k steps later. Stepping the register is then one shift and one XOR of four words per data codeword.
struct Steps {
    std::array<std::array<std::uint64_t, Words>, 256> Row{};
};

Steps MakeSteps(std::size_t length) {
    std::array<std::uint8_t, MaxBlockEcc + 1> generator{};  // leading coefficient first
    generator[0] = 1;
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint8_t root = TheField.Exp[i];
        for (std::size_t j = i + 1; j >= 1; --j) generator[j] ^= Multiply(generator[j - 1], root);
    }
    Steps steps;
    for (unsigned f = 0; f < 256; ++f)
        for (std::size_t k = 0; k < length; ++k)
            steps.Row[f][k / 8] |= std::uint64_t{Multiply(std::uint8_t(f), generator[k + 1])} << (8 * (k % 8));
    return steps;
}

const Steps& StepsFor(std::size_t length) {
    static std::array<std::once_flag, MaxBlockEcc + 1> made;
    static std::array<Steps, MaxBlockEcc + 1> steps;
    std::call_once(made[length], [length] { steps[length] = MakeSteps(length); });
    return steps[length];
}

// The shift register in as few words as ecc needs: a block of up to 8, 16 or 24 error correction
// codewords steps one, two or three words a codeword rather than four.
template <std::size_t N>
void Remainder(const Steps& steps, std::span<const std::uint8_t> data, std::span<std::uint8_t> ecc) noexcept {
    std::array<std::uint64_t, N> r{};
    for (const std::uint8_t codeword : data) {
        const auto& row = steps.Row[std::uint8_t(codeword ^ r[0])];
        for (std::size_t i = 0; i + 1 < N; ++i) r[i] = (r[i] >> 8 | r[i + 1] << 56) ^ row[i];
        r[N - 1] = (r[N - 1] >> 8) ^ row[N - 1];
    }
    for (std::size_t k = 0; k < ecc.size(); ++k) ecc[k] = std::uint8_t(r[k / 8] >> (8 * (k % 8)));
}

}  // namespace

bool ReedSolomonRemainder(std::span<const std::uint8_t> data, std::span<std::uint8_t> ecc) noexcept {
    if (ecc.empty() || ecc.size() > MaxBlockEcc) return false;
    const Steps& steps = StepsFor(ecc.size());
    switch ((ecc.size() + 7) / 8) {
        case 1:
            Remainder<1>(steps, data, ecc);
            break;
        case 2:
            Remainder<2>(steps, data, ecc);
            break;
        case 3:
            Remainder<3>(steps, data, ecc);
            break;
        default:
            Remainder<Words>(steps, data, ecc);
            break;
    }
    return true;
}

}  // namespace tilemint::chartd
