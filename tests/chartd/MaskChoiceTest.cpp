// The mask choice against libqrencode's own eight-mask search, byte for byte: on symbols of random
// text at every version and level, and on frames whose data modules are drawn to hold the patterns the
// penalties look for (runs, blocks, 1:1:3:1:1 of every unit, one colour throughout), where each mask's
// penalty is also compared with libqrencode's.
#include "chartd/symbol/MaskChoice.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <qrencode.h>

// libqrencode 4 exports these but declares them only in its private headers.
extern "C" {
QRcode* QRcode_encodeMask(QRinput* input, int mask);
unsigned char* QRspec_newFrame(int version);
int QRspec_getDataLength(int version, QRecLevel level);
unsigned char* Mask_makeMask(int width, unsigned char* frame, int mask, QRecLevel level);
unsigned char* Mask_mask(int width, unsigned char* frame, QRecLevel level);
int Mask_evaluateSymbol(int width, unsigned char* frame);
}

namespace {

using namespace tilemint::chartd;

constexpr QRecLevel QrLevels[] = {QR_ECLEVEL_L, QR_ECLEVEL_M, QR_ECLEVEL_Q, QR_ECLEVEL_H};
constexpr FormatLevel FormatLevels[] = {FormatLevel::L, FormatLevel::M, FormatLevel::Q, FormatLevel::H};

struct FreeC {
    void operator()(void* p) const { std::free(p); }
};
using CBytes = std::unique_ptr<unsigned char[], FreeC>;
struct FreeCode {
    void operator()(QRcode* code) const { QRcode_free(code); }
};
using Code = std::unique_ptr<QRcode, FreeCode>;
struct FreeInput {
    void operator()(QRinput* input) const { QRinput_free(input); }
};
using Input = std::unique_ptr<QRinput, FreeInput>;

std::size_t Differing(const unsigned char* a, const unsigned char* b, int width) {
    std::size_t differing = 0;
    for (int i = 0; i < width * width; ++i) differing += a[i] != b[i];
    return differing;
}

// An input of one segment of random text in mode, at most `bytes` long, that fits version at level;
// null if none does.
Input RandomInput(std::mt19937& random, int version, QRecLevel level, QRencodeMode mode, std::size_t bytes) {
    static const std::string alphanumeric = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:";
    for (std::size_t size = bytes; size > 0; size /= 2) {
        std::vector<unsigned char> text(size);
        for (unsigned char& c : text)
            c = mode == QR_MODE_NUM  ? static_cast<unsigned char>('0' + random() % 10)
                : mode == QR_MODE_AN ? static_cast<unsigned char>(alphanumeric[random() % alphanumeric.size()])
                                     : static_cast<unsigned char>(random());
        Input input(QRinput_new2(version, level));
        if (!input || QRinput_append(input.get(), mode, int(size), text.data()) != 0) continue;
        // libqrencode takes a larger version when the text does not fit the one asked for.
        const Code code(QRcode_encodeMask(input.get(), 0));
        if (code && code->version == version) return input;
    }
    return nullptr;
}

// A symbol up to 64 modules wide has its masks scored several at a time, in as many lanes as the CPU's
// vectors hold (8 counted with VPOPCNTDQ or without): each scorer this CPU runs (2 lanes always) gives
// libqrencode's symbol too.
void ExpectEveryLaneCountChooses(const unsigned char* masked0, const unsigned char* searched, int width, int level) {
    if (width > 64) return;
    const struct {
        int Lanes;
        bool Popcount;
    } scorers[] = {{2, false}, {4, false}, {8, false}, {8, true}};
    for (const auto& scorer : scorers) {
        std::vector<unsigned char> chosen(masked0, masked0 + width * width);
        const int mask =
            ApplyBestMaskScoringLanes(chosen.data(), width, FormatLevels[level], scorer.Lanes, scorer.Popcount);
        if (mask < 0 && scorer.Lanes != 2) continue;  // the CPU has no such vectors
        const std::string name = std::to_string(scorer.Lanes) + " lanes" + (scorer.Popcount ? ", VPOPCNTDQ" : "");
        EXPECT_GE(mask, 0) << name;
        EXPECT_EQ(Differing(chosen.data(), searched, width), 0u) << name;
    }
}

// ChooseMaskOfRows on the same symbol given as rows of bits, the frame's modules unmasked: it must write
// libqrencode's symbol as dark bytes.
void ExpectRowsChoose(const unsigned char* frame, const unsigned char* searched, int width, int level) {
    const std::size_t words = std::size_t(RowWords(width)), side = std::size_t(width);
    std::vector<std::uint64_t> dark(side * words), data(side * words);
    for (std::size_t y = 0; y < side; ++y)
        for (std::size_t x = 0; x < side; ++x) {
            const unsigned char module = frame[y * side + x];
            dark[y * words + x / 64] |= std::uint64_t{module & 1u} << (x % 64);
            data[y * words + x / 64] |= std::uint64_t{(module & 0x80) == 0} << (x % 64);
        }
    std::vector<unsigned char> written(side * side, 0xFF), expected(side * side);
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = searched[i] & 1;
    EXPECT_GE(ChooseMaskOfRows(dark.data(), data.data(), width, FormatLevels[level], written.data()), 0);
    EXPECT_EQ(Differing(written.data(), expected.data(), width), 0u) << "as rows";
}

TEST(ChartdMaskChoice, ChoosesLibqrencodesMaskForEncodedText) {
    std::mt19937 random(20261226);
    const QRencodeMode modes[] = {QR_MODE_8, QR_MODE_AN, QR_MODE_NUM};
    for (int version = 1; version <= 40; ++version)
        for (int level = 0; level < 4; ++level)
            for (int i = 0; i < 6; ++i) {
                const QRencodeMode mode = modes[i % 3];
                // Short texts leave most of the symbol to libqrencode's padding, long ones fill it.
                const std::size_t capacity =
                    std::size_t(QRspec_getDataLength(version, QrLevels[level])) * (mode == QR_MODE_NUM  ? 3
                                                                                   : mode == QR_MODE_AN ? 2
                                                                                                        : 1);
                const std::size_t bytes = i < 3 ? 1 + random() % 8 : capacity;
                SCOPED_TRACE("version " + std::to_string(version) + ", level " + "LMQH"[level] + ", text " +
                             std::to_string(i));
                const Input input = RandomInput(random, version, QrLevels[level], mode, bytes);
                ASSERT_TRUE(input);
                const Code searched(QRcode_encodeMask(input.get(), -1));
                Code chosen(QRcode_encodeMask(input.get(), 0));
                ASSERT_TRUE(searched && chosen);
                ASSERT_EQ(chosen->width, 17 + 4 * version);
                ExpectEveryLaneCountChooses(chosen->data, searched->data, chosen->width, level);
                const int mask = ApplyBestMask(chosen->data, chosen->width, FormatLevels[level]);
                EXPECT_EQ(Differing(chosen->data, searched->data, chosen->width), 0u);
                const Code applied(QRcode_encodeMask(input.get(), mask));
                ASSERT_TRUE(applied);
                EXPECT_EQ(Differing(chosen->data, applied->data, chosen->width), 0u) << "returned mask " << mask;
            }
}

// Data modules drawn run by run along rows (or, transposed, along columns) as one mask will show them,
// so that its score meets the patterns and the others' do not: each run's colour and length from the
// style, with 1:1:3:1:1 patterns of unit 1 to 8 planted among them, each with light of 0 to 5 units
// either side. Styles 0 and 1 are all light and all dark.
void DrawData(std::mt19937& random, unsigned char* frame, int width, int style) {
    std::vector<unsigned char> dark(std::size_t(width) * std::size_t(width));
    for (int y = 0; y < width; ++y)
        for (int x = 0; x < width;) {
            const auto put = [&](int count, bool isDark) {
                for (int i = 0; i < count && x < width; ++i) dark[std::size_t(y * width + x++)] = isDark;
            };
            if (style < 2) {
                put(width, style == 1);
            } else if (random() % 3 == 0) {
                const int unit = 1 + int(random() % 8);
                put(int(random() % (5 * unit + 1)), false);
                for (int run = 0; run < 5; ++run) put((run == 2 ? 3 : 1) * unit, run % 2 == 0);
                put(int(random() % (5 * unit + 1)), false);
            } else {
                put(1 + int(random() % (style == 2 ? 3 : 14)), (random() & 1) != 0);
            }
        }
    const bool transpose = (random() & 1) != 0;
    const int shownBy = int(random() % 8);
    for (int y = 0; y < width; ++y)
        for (int x = 0; x < width; ++x) {
            unsigned char& module = frame[y * width + x];
            const bool drawn = dark[std::size_t(transpose ? x * width + y : y * width + x)] != 0;
            if ((module & 0x80) == 0) module = drawn != MaskInverts(shownBy, y, x);
        }
}

// Each mask's penalty as libqrencode scores it, so that a pattern counted wrongly shows even where it
// would not change the choice; then the choice.
TEST(ChartdMaskChoice, ScoresAndChoosesAsLibqrencodeForDrawnPatterns) {
    std::mt19937 random(20261227);
    for (int version = 1; version <= 40; ++version)
        for (int level = 0; level < 4; ++level)
            for (int style = 0; style < 8; ++style) {
                SCOPED_TRACE("version " + std::to_string(version) + ", level " + "LMQH"[level] + ", style " +
                             std::to_string(style));
                const int width = 17 + 4 * version;
                const CBytes frame(QRspec_newFrame(version));
                ASSERT_TRUE(frame);
                DrawData(random, frame.get(), width, style % 4);
                for (int mask = 0; mask < 8; ++mask) {
                    const CBytes masked(Mask_makeMask(width, frame.get(), mask, QrLevels[level]));
                    ASSERT_TRUE(masked);
                    EXPECT_EQ(PatternPenalty(masked.get(), width), Mask_evaluateSymbol(width, masked.get()))
                        << "mask " << mask;
                }
                const CBytes searched(Mask_mask(width, frame.get(), QrLevels[level]));
                const CBytes chosen(Mask_makeMask(width, frame.get(), 0, QrLevels[level]));
                ASSERT_TRUE(searched && chosen);
                ExpectEveryLaneCountChooses(chosen.get(), searched.get(), width, level);
                ApplyBestMask(chosen.get(), width, FormatLevels[level]);
                EXPECT_EQ(Differing(chosen.get(), searched.get(), width), 0u);
                ExpectRowsChoose(frame.get(), searched.get(), width, level);
            }
}

TEST(ChartdMaskChoice, LeavesOtherWidthsAndLaneCountsAlone) {
    std::vector<unsigned char> symbol(21 * 21, 0x03);
    for (const int lanes : {0, 1, 3, 16})
        EXPECT_EQ(ApplyBestMaskScoringLanes(symbol.data(), 21, FormatLevel::L, lanes), -1);
    for (const int lanes : {2, 4})  // VPOPCNTDQ counts eight lanes only
        EXPECT_EQ(ApplyBestMaskScoringLanes(symbol.data(), 21, FormatLevel::L, lanes, true), -1);
    EXPECT_EQ(symbol, std::vector<unsigned char>(symbol.size(), 0x03));
    for (const int width : {0, 17, 20, 22, 23, 24, 178, 181}) {
        std::vector<unsigned char> modules(std::size_t(width) * std::size_t(width), 0x03);
        EXPECT_EQ(ApplyBestMask(modules.data(), width, FormatLevel::L), -1) << width;
        EXPECT_EQ(PatternPenalty(modules.data(), width), -1) << width;
        const std::vector<std::uint64_t> rows(std::size_t(width) * 3);
        EXPECT_EQ(ChooseMaskOfRows(rows.data(), rows.data(), width, FormatLevel::L, modules.data()), -1) << width;
        EXPECT_EQ(ApplyBestMaskScoringLanes(modules.data(), width, FormatLevel::L, 2), -1) << width;
        EXPECT_EQ(modules, std::vector<unsigned char>(modules.size(), 0x03)) << width;
    }
}

}  // namespace
