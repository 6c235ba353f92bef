/*
 * Turns a decoded picture, or its top-left part, into a QImage row by row, choosing the path by
 * pixel format. Grey pictures are expanded directly into opaque 32-bit pixels; Rgba8 rows are
 * copied as bytes and the finished image is then converted to ARGB32. Both overloads end in the
 * one that takes a size, so clipping and allocation checks sit in one place.
 */
#include "ui/PictureImage.hpp"

#include "platform/Errors.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

namespace tilemint {
namespace {

// The eight pixels of each byte of a 1-bit grey row, most significant bit first: a start-up picture has
// 90,000 of them, and a pixel at a time takes a good part of a millisecond.
constexpr auto EightPixels = [] {
    // Byte 0xA0, binary 10100000, gives white, black, white and then five black pixels.
    std::array<std::array<QRgb, 8>, 256> pixels{};
    for (std::size_t byte = 0; byte < pixels.size(); ++byte)
        for (std::size_t bit = 0; bit < 8; ++bit)
            pixels[byte][bit] = (byte >> (7 - bit)) & 1 ? 0xFFFFFFFFu : 0xFF000000u;
    return pixels;
}();

}  // namespace

QImage ToImage(const Picture& picture) {
    return ToImage(picture, QSize(static_cast<int>(picture.Width), static_cast<int>(picture.Height)));
}

QImage ToImage(const Picture& picture, QSize part) {
    const int width = std::min(part.width(), static_cast<int>(picture.Width));
    const int height = std::min(part.height(), static_cast<int>(picture.Height));
    if (width <= 0 || height <= 0) return {};
    QImage image(width, height, picture.Format == PixelFormat::Rgba8 ? QImage::Format_RGBA8888 : QImage::Format_RGB32);
    if (image.isNull()) throw OutOfMemoryError();
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* row = picture.Pixels.data() + static_cast<std::size_t>(y) * picture.Stride;
        auto* out = reinterpret_cast<QRgb*>(image.scanLine(y));
        switch (picture.Format) {
            case PixelFormat::Grey1:
                // The last byte of a row may be used in part: at width 300 the step at x = 296
                // copies four pixels, so nothing is written past the row's end.
                for (int x = 0; x < width; x += 8)
                    std::memcpy(out + x, EightPixels[row[x >> 3]].data(), sizeof(QRgb) * std::min(8, width - x));
                break;
            case PixelFormat::Grey8:
                for (int x = 0; x < width; ++x) out[x] = qRgb(row[x], row[x], row[x]);
                break;
            case PixelFormat::Rgba8:
                std::memcpy(out, row, static_cast<std::size_t>(width) * 4);
                break;
        }
    }
    if (picture.Format != PixelFormat::Rgba8) return image;
    image.convertTo(QImage::Format_ARGB32);
    if (image.isNull()) throw OutOfMemoryError();
    return image;
}

}  // namespace tilemint
