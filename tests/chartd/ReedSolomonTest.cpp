// The error correction codewords, against libqrencode's own for every block length a QR code uses,
// and, for every length, against what makes them Reed–Solomon: the block they end, read as a
// polynomial, vanishes at each of the generator's roots.
#include "chartd/symbol/ReedSolomon.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

// libqrencode 4 exports this but declares it only in its private headers.
extern "C" int RSECC_encode(std::size_t data_length, std::size_t ecc_length, const unsigned char* data,
                            unsigned char* ecc);

namespace {

using namespace tilemint::chartd;

std::uint8_t Times(std::uint8_t a, std::uint8_t b) {
    unsigned product = 0;
    for (unsigned x = a, y = b; y != 0; y >>= 1, x = (x << 1) ^ (x & 0x80 ? 0x11D : 0))
        if (y & 1) product ^= x;
    return std::uint8_t(product);
}

// The polynomial with coefficients block (the first the highest) at x.
std::uint8_t Evaluate(const std::vector<std::uint8_t>& block, std::uint8_t x) {
    std::uint8_t value = 0;
    for (const std::uint8_t coefficient : block) value = std::uint8_t(Times(value, x) ^ coefficient);
    return value;
}

TEST(ChartdReedSolomon, GivesLibqrencodesCodewordsForEveryQrBlockLength) {
    std::mt19937 random(20261226);
    for (const std::size_t eccLength : {7, 10, 13, 15, 16, 17, 18, 20, 22, 24, 26, 28, 30})
        for (const std::size_t dataLength : {1, 2, 15, 19, 46, 54, 55, 118, 119, 122, 123}) {
            SCOPED_TRACE(std::to_string(dataLength) + " data, " + std::to_string(eccLength) + " ecc");
            std::vector<std::uint8_t> data(dataLength), ours(eccLength), theirs(eccLength);
            for (std::uint8_t& codeword : data) codeword = std::uint8_t(random());
            ASSERT_TRUE(ReedSolomonRemainder(data, ours));
            ASSERT_EQ(RSECC_encode(dataLength, eccLength, data.data(), theirs.data()), 0);
            EXPECT_EQ(ours, theirs);
        }
}

TEST(ChartdReedSolomon, EndsEveryBlockWithTheGeneratorsRootsAsZeros) {
    std::mt19937 random(7);
    for (std::size_t eccLength = 1; eccLength <= MaxBlockEcc; ++eccLength)
        for (const std::size_t dataLength : {0, 1, 33, 200}) {
            SCOPED_TRACE(std::to_string(dataLength) + " data, " + std::to_string(eccLength) + " ecc");
            std::vector<std::uint8_t> block(dataLength + eccLength);
            for (std::size_t i = 0; i < dataLength; ++i) block[i] = std::uint8_t(random() | (i == 0 ? 1 : 0));
            ASSERT_TRUE(ReedSolomonRemainder(std::span(block.data(), dataLength),
                                             std::span(block.data() + dataLength, eccLength)));
            std::uint8_t root = 1;  // α⁰, α¹, ...
            for (std::size_t i = 0; i < eccLength; ++i, root = Times(root, 2))
                EXPECT_EQ(Evaluate(block, root), 0) << "at α^" << i;
        }
    std::vector<std::uint8_t> data(10), tooMany(MaxBlockEcc + 1, 0xAA);
    EXPECT_FALSE(ReedSolomonRemainder(data, tooMany));
    EXPECT_EQ(tooMany, std::vector<std::uint8_t>(MaxBlockEcc + 1, 0xAA));
    EXPECT_FALSE(ReedSolomonRemainder(data, std::span<std::uint8_t>()));
}

}  // namespace
