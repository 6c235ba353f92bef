// libFuzzer target: the mask choice against libqrencode's own search on any data modules. The first
// byte picks the version, the second the level; the rest, bit by bit and over again, are the data
// modules of that version's frame. Every mask's penalty must be libqrencode's, and the symbol chosen
// its symbol, byte for byte, also when the frame is given to ChooseMaskOfRows as rows of bits. Built in the fuzz configuration (TILEMINT_FUZZ=ON, clang).
#include "chartd/symbol/MaskChoice.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <qrencode.h>

// libqrencode 4 exports these but declares them only in its private headers.
extern "C" {
unsigned char* QRspec_newFrame(int version);
unsigned char* Mask_makeMask(int width, unsigned char* frame, int mask, QRecLevel level);
unsigned char* Mask_mask(int width, unsigned char* frame, QRecLevel level);
int Mask_evaluateSymbol(int width, unsigned char* frame);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tilemint::chartd;
    if (size < 3) return 0;
    const int version = 1 + data[0] % 40, width = 17 + 4 * version;
    const QRecLevel level = QRecLevel(data[1] % 4);
    constexpr FormatLevel formatLevels[] = {FormatLevel::L, FormatLevel::M, FormatLevel::Q, FormatLevel::H};
    unsigned char* frame = QRspec_newFrame(version);
    if (frame == nullptr) std::abort();
    std::size_t bit = 0;
    const std::size_t bits = (size - 2) * 8;
    for (int i = 0; i < width * width; ++i)
        if ((frame[i] & 0x80) == 0) {
            frame[i] = (data[2 + bit / 8] >> (bit % 8)) & 1;
            bit = (bit + 1) % bits;
        }
    for (int mask = 0; mask < 8; ++mask) {
        unsigned char* masked = Mask_makeMask(width, frame, mask, level);
        if (masked == nullptr || PatternPenalty(masked, width) != Mask_evaluateSymbol(width, masked)) std::abort();
        std::free(masked);
    }
    unsigned char* searched = Mask_mask(width, frame, level);
    unsigned char* chosen = Mask_makeMask(width, frame, 0, level);
    if (searched == nullptr || chosen == nullptr) std::abort();
    ApplyBestMask(chosen, width, formatLevels[int(level)]);
    if (std::memcmp(chosen, searched, std::size_t(width) * std::size_t(width)) != 0) std::abort();
    const std::size_t words = std::size_t(RowWords(width)), side = std::size_t(width);
    std::vector<std::uint64_t> dark(side * words), dataModules(side * words);
    for (std::size_t i = 0; i < side * side; ++i) {
        const std::size_t word = i / side * words + i % side / 64, shift = i % side % 64;
        dark[word] |= std::uint64_t{frame[i] & 1u} << shift;
        dataModules[word] |= std::uint64_t{(frame[i] & 0x80) == 0} << shift;
    }
    std::vector<unsigned char> written(side * side);
    ChooseMaskOfRows(dark.data(), dataModules.data(), width, formatLevels[int(level)], written.data());
    for (std::size_t i = 0; i < side * side; ++i)
        if (written[i] != (searched[i] & 1)) std::abort();
    std::free(searched);
    std::free(chosen);
    std::free(frame);
    return 0;
}
