#include "ui/PictureImage.hpp"

#include "platform/Errors.hpp"

#include <cstring>

namespace tilemint {

QImage ToImage(const Picture& picture) {
    const int width = static_cast<int>(picture.Width);
    const int height = static_cast<int>(picture.Height);
    if (width == 0 || height == 0) return {};
    QImage image(width, height, picture.Format == PixelFormat::Rgba8 ? QImage::Format_RGBA8888 : QImage::Format_RGB32);
    if (image.isNull()) throw OutOfMemoryError();
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* row = picture.Pixels.data() + static_cast<std::size_t>(y) * picture.Stride;
        auto* out = reinterpret_cast<QRgb*>(image.scanLine(y));
        switch (picture.Format) {
            case PixelFormat::Grey1:
                for (int x = 0; x < width; ++x)
                    out[x] = (row[x >> 3] >> (7 - (x & 7))) & 1 ? qRgb(255, 255, 255) : qRgb(0, 0, 0);
                break;
            case PixelFormat::Grey8:
                for (int x = 0; x < width; ++x) out[x] = qRgb(row[x], row[x], row[x]);
                break;
            case PixelFormat::Rgba8:
                std::memcpy(out, row, std::size_t{picture.Width} * 4);
                break;
        }
    }
    if (picture.Format != PixelFormat::Rgba8) return image;
    image.convertTo(QImage::Format_ARGB32);
    if (image.isNull()) throw OutOfMemoryError();
    return image;
}

}  // namespace tilemint
