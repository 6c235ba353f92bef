#include "chartd/symbol/Encode.hpp"

#include "base/CHandle.hpp"
#include "base/ErrnoText.hpp"
#include "chartd/symbol/MaskChoice.hpp"
#include "chartd/symbol/ReedSolomon.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <qrencode.h>

// libqrencode exports these steps of QRcode_encodeString (since 3.2.0, as Debian's symbols file
// records; the build asks for that version) but declares them only in its private headers. The
// known-answer tests check the result against QRcode_encodeString symbol for symbol.
extern "C" {
int Split_splitStringToQRinput(const char* string, QRinput* input, QRencodeMode hint, int casesensitive);
unsigned char* QRinput_getByteStream(QRinput* input);
void QRspec_getEccSpec(int version, QRecLevel level, int blocks[5]);
unsigned char* QRspec_newFrame(int version);
}

namespace tilemint::chartd {
namespace {

using base::ErrnoText;

QRecLevel ToQrLevel(EcLevel level) {
    switch (level) {
        case EcLevel::L:
            return QR_ECLEVEL_L;
        case EcLevel::M:
            return QR_ECLEVEL_M;
        case EcLevel::Q:
            return QR_ECLEVEL_Q;
        case EcLevel::H:
            return QR_ECLEVEL_H;
    }
    return QR_ECLEVEL_L;
}

using QrInput = base::CHandle<QRinput*, QRinput_free>;

FormatLevel ToFormatLevel(EcLevel level) {
    switch (level) {
        case EcLevel::L:
            return FormatLevel::L;
        case EcLevel::M:
            return FormatLevel::M;
        case EcLevel::Q:
            return FormatLevel::Q;
        case EcLevel::H:
            return FormatLevel::H;
    }
    return FormatLevel::L;
}

void FreeBytes(unsigned char* bytes) noexcept {
    std::free(bytes);
}
using Bytes = base::CHandle<unsigned char*, FreeBytes>;

// The most codewords a symbol holds (version 40's), and the most blocks it splits them into.
constexpr std::size_t MaxCodewords = 3706;
constexpr std::size_t MaxBlocks = 81;
constexpr int MaxVersion = 40;

// What a version's symbols share, as rows of bits (RowWords(width) words a row, module x of row y bit
// x % 64 of word y · RowWords + x / 64): libqrencode's frame of function modules, its data modules, and
// the data modules' bits in the order the codewords' bits fill them (two columns at a time from the
// bottom right, up then down, the vertical timing column skipped), as libqrencode's frame filler
// visits them.
struct VersionPlan {
    std::vector<std::uint64_t> Frame, Data;
    std::vector<std::uint16_t> Places;
};

constexpr std::size_t MaxRowWords = std::size_t(RowWords(17 + 4 * MaxVersion));

VersionPlan MakePlan(int version) {
    const int width = 17 + 4 * version;
    const std::size_t words = std::size_t(RowWords(width));
    const Bytes frame(QRspec_newFrame(version));
    if (!frame) throw std::bad_alloc();
    const auto moduleAt = [&](int row, int column) {
        return frame.Get()[std::size_t(row) * std::size_t(width) + std::size_t(column)];
    };
    const auto bitOf = [words](int row, int column) { return std::size_t(row) * words * 64 + std::size_t(column); };
    VersionPlan plan;
    plan.Frame.assign(std::size_t(width) * words, 0);
    plan.Data.assign(std::size_t(width) * words, 0);
    for (int row = 0; row < width; ++row)
        for (int column = 0; column < width; ++column) {
            const std::size_t bit = bitOf(row, column);
            plan.Frame[bit / 64] |= std::uint64_t{moduleAt(row, column) & 1u} << (bit % 64);
            plan.Data[bit / 64] |= std::uint64_t{(moduleAt(row, column) & 0x80) == 0} << (bit % 64);
        }
    bool upward = true;
    for (int right = width - 1; right > 0; right -= 2) {
        if (right == 6) right = 5;
        for (int step = 0; step < width; ++step) {
            const int row = upward ? width - 1 - step : step;
            for (const int column : {right, right - 1})
                if ((moduleAt(row, column) & 0x80) == 0) plan.Places.push_back(std::uint16_t(bitOf(row, column)));
        }
        upward = !upward;
    }
    return plan;
}

const VersionPlan& PlanFor(int version) {
    static std::array<std::once_flag, MaxVersion + 1> made;
    static std::array<VersionPlan, MaxVersion + 1> plans;
    std::call_once(made[std::size_t(version)], [version] { plans[std::size_t(version)] = MakePlan(version); });
    return plans[std::size_t(version)];
}

// The data codewords split into blocks, each block's error correction codewords found, the blocks
// interleaved codeword by codeword and their bits laid, unmasked, into dark (the frame's rows, as the
// plan's): what QRcode_encodeMask does after the byte stream and before the mask, in a fraction of its
// time. Returns the version's plan.
const VersionPlan& LayCodewords(const unsigned char* data, int version, QRecLevel level, std::uint64_t* dark) {
    // The shorter blocks' count and data codewords, every block's error correction codewords, then the
    // longer blocks' count and data codewords.
    int table[5];
    QRspec_getEccSpec(version, level, table);
    const std::size_t blocks1 = std::size_t(table[0]), data1 = std::size_t(table[1]), ecc = std::size_t(table[2]);
    const std::size_t blocks2 = std::size_t(table[3]), data2 = std::size_t(table[4]);
    const std::size_t blocks = blocks1 + blocks2;
    const std::size_t total = blocks1 * data1 + blocks2 * data2 + blocks * ecc;
    if (blocks == 0 || blocks > MaxBlocks || ecc == 0 || ecc > MaxBlockEcc || total > MaxCodewords ||
        (blocks2 != 0 && data2 < data1))
        throw std::runtime_error("libqrencode gives an unknown block structure for version " + std::to_string(version));

    const auto blockData = [&](std::size_t block) {
        const std::size_t start = block < blocks1 ? block * data1 : blocks1 * data1 + (block - blocks1) * data2;
        return data + start;
    };
    std::array<std::uint8_t, MaxBlocks * MaxBlockEcc> eccs;
    for (std::size_t block = 0; block < blocks; ++block)
        ReedSolomonRemainder(std::span(blockData(block), block < blocks1 ? data1 : data2),
                             std::span(eccs.data() + block * ecc, ecc));
    std::array<std::uint8_t, MaxCodewords> codewords;
    std::size_t next = 0;
    const std::size_t longest = blocks2 != 0 ? data2 : data1;
    for (std::size_t i = 0; i < longest; ++i)
        for (std::size_t block = i < data1 ? 0 : blocks1; block < blocks; ++block)
            codewords[next++] = blockData(block)[i];
    for (std::size_t i = 0; i < ecc; ++i)
        for (std::size_t block = 0; block < blocks; ++block) codewords[next++] = eccs[block * ecc + i];

    const VersionPlan& plan = PlanFor(version);
    if (plan.Places.size() < total * 8)
        throw std::runtime_error("libqrencode's frame for version " + std::to_string(version) +
                                 " has too few data modules");
    std::memcpy(dark, plan.Frame.data(), plan.Frame.size() * sizeof(std::uint64_t));
    const std::uint16_t* place = plan.Places.data();
    // The eight bits written out, each shift by a constant.
    const auto lay = [&]<int... Bit>(std::integer_sequence<int, Bit...>) {
        for (std::size_t i = 0; i < total; ++i, place += 8) {
            const unsigned codeword = codewords[i];
            ((dark[place[Bit] / 64] |= std::uint64_t{codeword >> (7 - Bit) & 1} << (place[Bit] % 64)), ...);
        }
    };
    lay(std::make_integer_sequence<int, 8>{});
    return plan;
}

// What QRcode_encodeString and QRcode_encodeData do, with the mask chosen by ChooseMaskOfRows, which gives
// the same symbol in a fraction of libqrencode's own search, and the ECI designator eci (none when 0) in
// front of the data. False with libqrencode's errno when it fails (ERANGE: the data does not fit at level).
bool EncodeWithBestMask(const std::string& bytes, EcLevel level, Charset charset, unsigned eci, QrSymbol& symbol) {
    const QRecLevel qrLevel = ToQrLevel(level);
    const QrInput input(QRinput_new2(0, qrLevel));
    if (!input) return false;
    if (eci != 0 && QRinput_appendECIheader(input.Get(), eci) != 0) return false;
    // encodeString picks the shortest mix of segments but stops at a NUL; such data goes all in byte mode.
    const int split = bytes.find('\0') == std::string::npos
                          ? Split_splitStringToQRinput(bytes.c_str(), input.Get(),
                                                       charset == Charset::ShiftJis ? QR_MODE_KANJI : QR_MODE_8, 1)
                          : QRinput_append(input.Get(), QR_MODE_8, int(bytes.size()),
                                           reinterpret_cast<const unsigned char*>(bytes.data()));
    if (split < 0) return false;
    const Bytes stream(QRinput_getByteStream(input.Get()));
    if (!stream) return false;
    const int version = QRinput_getVersion(input.Get());
    if (version < 1 || version > MaxVersion) {
        errno = EINVAL;
        return false;
    }
    symbol.Version = version;
    symbol.Modules = 17 + 4 * version;
    symbol.Level = level;
    std::array<std::uint64_t, MaxRowWords*(17 + 4 * MaxVersion)> dark;
    const VersionPlan& plan = LayCodewords(stream.Get(), version, qrLevel, dark.data());
    symbol.Dark.resize(std::size_t(symbol.Modules) * std::size_t(symbol.Modules));
    ChooseMaskOfRows(dark.data(), plan.Data.data(), symbol.Modules, ToFormatLevel(level), symbol.Dark.data());
    return true;
}

}  // namespace

unsigned EciDesignator(Charset charset, EciChoice choice, std::string_view bytes) {
    if (choice == EciChoice::None || (choice == EciChoice::Auto && charset != Charset::Utf8)) return 0;
    if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return 0;
    switch (charset) {
        case Charset::Utf8:
            return 26;
        case Charset::Latin1:
            return 3;
        case Charset::ShiftJis:
            return 20;
    }
    return 0;
}

OrRefusal<QrSymbol> EncodeSymbol(const std::string& bytes, EcLevel level, Charset charset, EciChoice eci) {
    QrSymbol symbol;
    errno = 0;
    if (!EncodeWithBestMask(bytes, level, charset, EciDesignator(charset, eci, bytes), symbol)) {
        const int code = errno;
        if (code == ENOMEM) throw std::bad_alloc();
        if (code != ERANGE) throw std::runtime_error("libqrencode cannot encode the text: " + ErrnoText(code));
        return {std::nullopt,
                {400,
                 "the text (" + std::to_string(bytes.size()) + " bytes) does not fit in a QR code at level " +
                     LevelLetter(level),
                 "chl"}};
    }
    return {std::move(symbol), {}};
}

}  // namespace tilemint::chartd
