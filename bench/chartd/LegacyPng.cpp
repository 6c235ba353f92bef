#include "LegacyPng.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include <png.h>

namespace tilemint::chartd::bench {
namespace {

// libpng reports errors by calling this and expects it never to return; the jump lands in
// WriteImage, whose frame holds only trivially destructible values.
struct PngErrorText {
    char text[256] = "libpng failed";
};

void OnPngError(png_structp png, png_const_charp message) {
    auto* sink = static_cast<PngErrorText*>(png_get_error_ptr(png));
    if (sink != nullptr) std::snprintf(sink->text, sizeof sink->text, "libpng: %s", message);
    png_longjmp(png, 1);
}

void OnPngWarning(png_structp, png_const_charp) {}

void OnPngWrite(png_structp png, png_bytep data, size_t length) {
    bool failed = false;
    try {
        auto* out = static_cast<std::vector<unsigned char>*>(png_get_io_ptr(png));
        out->insert(out->end(), data, data + length);
    } catch (...) {
        failed = true;
    }
    if (failed) png_error(png, "out of memory while writing the picture");
}

void OnPngFlush(png_structp) {}

class PngWriteHandle {
public:
    explicit PngWriteHandle(PngErrorText& errors)
            : png_(png_create_write_struct(PNG_LIBPNG_VER_STRING, &errors, OnPngError, OnPngWarning)) {
        if (png_ == nullptr) throw std::bad_alloc();
        info_ = png_create_info_struct(png_);
        if (info_ == nullptr) {
            png_destroy_write_struct(&png_, nullptr);
            throw std::bad_alloc();
        }
    }
    PngWriteHandle(PngWriteHandle&& other) noexcept
            : png_(std::exchange(other.png_, nullptr)), info_(std::exchange(other.info_, nullptr)) {}
    PngWriteHandle& operator=(PngWriteHandle&& other) noexcept {
        std::swap(png_, other.png_);
        std::swap(info_, other.info_);
        return *this;
    }
    PngWriteHandle(const PngWriteHandle&) = delete;
    PngWriteHandle& operator=(const PngWriteHandle&) = delete;
    ~PngWriteHandle() {
        if (png_ != nullptr) png_destroy_write_struct(&png_, &info_);
    }
    png_structp png() const noexcept { return png_; }
    png_infop info() const noexcept { return info_; }

private:
    png_structp png_;
    png_infop info_ = nullptr;
};

void ClearBits(unsigned char* row, int first, int count) {
    for (int x = first; x < first + count; ++x) row[x >> 3] &= static_cast<unsigned char>(~(0x80u >> (x & 7)));
}

// Everything libpng may jump out of happens here, with no object that has a destructor in scope.
bool WriteImage(png_structp png, png_infop info, const Layout& layout, const QrSymbol& symbol, unsigned char* row,
                unsigned char* whiteRow, std::size_t rowBytes) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_IHDR(png, info, png_uint_32(layout.Width), png_uint_32(layout.Height), 1, PNG_COLOR_TYPE_GRAY,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Bilevel rows repeat module by module: no filter and the fastest zlib level keep the file small enough.
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_compression_level(png, 1);
    png_write_info(png, info);
    const int codePixels = layout.Modules * layout.Scale;
    int preparedModuleRow = -1;
    for (int y = 0; y < layout.Height; ++y) {
        const int inCode = y - layout.CodeTop;
        if (inCode < 0 || inCode >= codePixels) {
            png_write_row(png, whiteRow);
            continue;
        }
        const int moduleRow = inCode / layout.Scale;
        if (moduleRow != preparedModuleRow) {
            std::memcpy(row, whiteRow, rowBytes);
            const std::uint8_t* modules = symbol.Dark.data() + std::size_t(moduleRow) * std::size_t(symbol.Modules);
            for (int column = 0; column < layout.Modules; ++column)
                if (modules[column] != 0) ClearBits(row, layout.CodeLeft + column * layout.Scale, layout.Scale);
            preparedModuleRow = moduleRow;
        }
        png_write_row(png, row);
    }
    png_write_end(png, nullptr);
    return true;
}

}  // namespace

std::vector<unsigned char> LegacyWritePng(const QrSymbol& symbol, const Layout& layout) {
    const std::size_t rowBytes = (std::size_t(layout.Width) + 7) / 8;
    std::vector<unsigned char> row(rowBytes);
    std::vector<unsigned char> whiteRow(rowBytes, 0xFF);
    std::vector<unsigned char> png;
    png.reserve(1024 + rowBytes * std::size_t(layout.Height) / 8);

    PngErrorText errors;
    PngWriteHandle writer(errors);
    png_set_write_fn(writer.png(), &png, OnPngWrite, OnPngFlush);
    if (!WriteImage(writer.png(), writer.info(), layout, symbol, row.data(), whiteRow.data(), rowBytes))
        throw std::runtime_error(errors.text);
    return png;
}

}  // namespace tilemint::chartd::bench
