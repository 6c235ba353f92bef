#include "chartd/service/ReadBack.hpp"

// Result.h asks, by a #pragma message, for text() as UTF-8; only bytes() is used here.
#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <new>
#include <vector>

namespace tilemint::chartd {
namespace {

// zxing-cpp 2 renamed DecodeHints to ReaderOptions and changed some defaults (it tries inverted pictures
// itself): every option that decides what is read is set here, so that each version reads alike.
#if __has_include(<ZXing/ReaderOptions.h>)
using ReaderOptions = ZXing::ReaderOptions;
#else
using ReaderOptions = ZXing::DecodeHints;
#endif

ReaderOptions QrReaderOptions() {
    ReaderOptions options;
    options.setFormats(ZXing::BarcodeFormat::QRCode)
        .setTryHarder(true)
        .setTryRotate(true)
        .setTryDownscale(true)
        .setIsPure(false)
        .setBinarizer(ZXing::Binarizer::LocalAverage)
        .setReturnErrors(false);
#if __has_include(<ZXing/ReaderOptions.h>)
    options.setTryInvert(false);  // done below, the same way on every version
#endif
    return options;
}

// The bytes of a valid QR code found in the picture, or none; an exception of the decoder's, other than
// running out of memory, is finding none.
std::optional<std::string> Read(const std::vector<std::uint8_t>& pixels, int width, int height) {
    static const ReaderOptions options = QrReaderOptions();
    ZXing::Result result;
    try {
        result = ZXing::ReadBarcode(ZXing::ImageView(pixels.data(), width, height, ZXing::ImageFormat::Lum), options);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!result.isValid()) return std::nullopt;
    const ZXing::ByteArray& bytes = result.bytes();
    return std::string(bytes.begin(), bytes.end());
}

// The grey zxing-cpp itself makes of an RGB pixel, of the colour over white.
std::uint8_t Grey(Colour colour) {
    // Blends one channel over white by its alpha: black at alpha 128 gives 255 * 127 / 255 = 127.
    const auto over = [&](std::uint8_t channel) { return unsigned(channel * colour.A + 255 * (255 - colour.A)) / 255; };
    return ZXing::RGBToLum(over(colour.R), over(colour.G), over(colour.B));
}

}  // namespace

std::optional<std::string> ReadBackPicture(const QrSymbol& symbol, const Layout& layout, Colour dark, Colour light) {
    const auto width = std::size_t(layout.Width);
    std::vector<std::uint8_t> pixels(width * std::size_t(layout.Height), Grey(light));
    const std::uint8_t darkGrey = Grey(dark);
    for (int row = 0; row < symbol.Modules; ++row)
        for (int column = 0; column < symbol.Modules; ++column) {
            if (symbol.Dark[std::size_t(row) * std::size_t(symbol.Modules) + std::size_t(column)] == 0) continue;
            const std::size_t left = std::size_t(layout.CodeLeft + column * layout.Scale);
            for (int y = 0; y < layout.Scale; ++y) {
                std::uint8_t* line = pixels.data() + std::size_t(layout.CodeTop + row * layout.Scale + y) * width;
                std::fill(line + left, line + left + std::size_t(layout.Scale), darkGrey);
            }
        }
    if (auto read = Read(pixels, layout.Width, layout.Height)) return read;
    // Light modules on dark, which the cameras of phones read as well.
    for (std::uint8_t& pixel : pixels) pixel = std::uint8_t(255 - pixel);
    return Read(pixels, layout.Width, layout.Height);
}

std::optional<std::string> ReadBackWarning(const Chart& chart) {
    const std::string_view encoded = chart.Bytes;
    const std::optional<std::string> read = ReadBackPicture(chart.Symbol, chart.Layout, chart.Dark, chart.Light);
    if (!read) return "the picture does not read back: zxing-cpp finds no QR code in it";
    if (*read == encoded) return std::nullopt;
    const auto differ = std::mismatch(read->begin(), read->end(), encoded.begin(), encoded.end());
    return "the picture reads back as " + std::to_string(read->size()) + " bytes, not the " +
           std::to_string(encoded.size()) + " encoded, differing from byte " +
           std::to_string(differ.first - read->begin()) + " on";
}

}  // namespace tilemint::chartd
