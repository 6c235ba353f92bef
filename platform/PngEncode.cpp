/*
 * Turns a picture into PNG bytes in memory through libpng. EncodePng checks the picture's
 * measurements, builds the row pointers and the output vector in its own frame, then passes them
 * to Write, which holds the setjmp point. A libpng error during writing therefore comes back as a
 * plain false, and the exception is thrown from ordinary C++ code.
 */
#include "platform/PngEncode.hpp"

#include "base/LibPng.hpp"
#include "platform/Errors.hpp"

#include <png.h>

#include <csetjmp>
#include <new>
#include <string>

namespace tilemint {
namespace {

int ColorType(PixelFormat format) {
    switch (format) {
        case PixelFormat::Grey1:
        case PixelFormat::Grey8:
            return PNG_COLOR_TYPE_GRAY;
        case PixelFormat::Rgba8:
            break;
    }
    return PNG_COLOR_TYPE_RGB_ALPHA;
}

// Bytes of pixels in one row, without padding. The width is widened before the arithmetic; 9 Grey1
// pixels take (9 + 7) / 8 = 2 bytes.
std::size_t RowBytes(const Picture& picture) {
    switch (picture.Format) {
        case PixelFormat::Grey1:
            return (std::size_t{picture.Width} + 7) / 8;
        case PixelFormat::Grey8:
            return picture.Width;
        case PixelFormat::Rgba8:
            break;
    }
    return std::size_t{picture.Width} * 4;
}

// Holds only trivially destructible locals, as libpng may longjmp out of it; the row pointers and the
// output live in the caller's frame.
bool Write(png_structp png, png_infop info, const Picture& picture, png_bytepp rows, std::vector<std::uint8_t>& out) {
    // Gives 0 when set and non-zero when libpng jumps back here, so it has to come before the
    // calls below.
    if (setjmp(png_jmpbuf(png)) != 0) return false;
    png_set_write_fn(png, &out, base::AppendPngBytes, base::FlushNothing);
    png_set_IHDR(png, info, picture.Width, picture.Height, picture.Format == PixelFormat::Grey1 ? 1 : 8,
                 ColorType(picture.Format), PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_rows(png, info, rows);
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    return true;
}

}  // namespace

std::vector<std::uint8_t> EncodePng(const Picture& picture) {
    // libpng reads each row's bytes through its pointer: a picture short of them is refused before.
    if (picture.Width == 0 || picture.Height == 0 || picture.Stride < RowBytes(picture) ||
        picture.Pixels.size() / picture.Height < picture.Stride)
        throw Error("The picture could not be written as PNG: its pixels are missing.");
    // Lives outside the try block so that it outlasts the writer created with it.
    base::PngErrorContext errors;
    try {
        base::PngWriteHandle writer = base::CreatePngWriter(errors);
        std::vector<png_bytep> rows(picture.Height);
        for (std::uint32_t y = 0; y < picture.Height; ++y)
            rows[y] = const_cast<png_bytep>(picture.Pixels.data() + std::size_t{y} * picture.Stride);
        std::vector<std::uint8_t> out;
        // Only a first guess to save reallocations.
        out.reserve(picture.Pixels.size() / 2 + 1024);
        if (!Write(writer.Get().Png, writer.Get().Info, picture, rows.data(), out))
            throw Error(std::string("The picture could not be written as PNG: ") + errors.Message + ".");
        return out;
    } catch (const std::bad_alloc&) {
        throw OutOfMemoryError();
    }
}

}  // namespace tilemint
