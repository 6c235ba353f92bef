#include "LegacyPng.hpp"

#include "base/LibPng.hpp"

#include <csetjmp>
#include <cstring>
#include <stdexcept>
#include <string>

#include <png.h>
#include <qrencode.h>

namespace tilemint::chartd::bench {

QrSymbol LegacyEncodeSymbol(const ChartRequest& request) {
    const QRecLevel levels[] = {QR_ECLEVEL_L, QR_ECLEVEL_M, QR_ECLEVEL_Q, QR_ECLEVEL_H};
    QRcode* code = QRcode_encodeString(request.Data.c_str(), 0, levels[int(request.Level)], QR_MODE_8, 1);
    if (code == nullptr) throw std::runtime_error("libqrencode cannot encode the text");
    QrSymbol symbol;
    symbol.Version = code->version;
    symbol.Modules = code->width;
    symbol.Level = request.Level;
    symbol.Dark.resize(std::size_t(code->width) * std::size_t(code->width));
    for (std::size_t i = 0; i < symbol.Dark.size(); ++i) symbol.Dark[i] = code->data[i] & 1;
    QRcode_free(code);
    return symbol;
}

namespace {

void ClearBits(unsigned char* row, int first, int count) {
    for (int x = first; x < first + count; ++x) row[x >> 3] &= static_cast<unsigned char>(~(0x80u >> (x & 7)));
}

// Everything libpng may jump out of happens here, with no object that has a destructor in scope: libpng
// reports errors through base::PngErrorContext, which jumps back to the setjmp below.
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

    base::PngErrorContext errors;
    const base::PngWriteHandle writer = base::CreatePngWriter(errors);
    png_set_write_fn(writer.Get().Png, &png, base::AppendPngBytes, base::FlushNothing);
    if (!WriteImage(writer.Get().Png, writer.Get().Info, layout, symbol, row.data(), whiteRow.data(), rowBytes))
        throw std::runtime_error(std::string("libpng: ") + errors.Message);
    return png;
}

}  // namespace tilemint::chartd::bench
