// Turning a chart request into its picture: the QR code (libqrencode), where it sits in the
// picture, and the PNG file (written here, its rows compressed by AppendZlibRows).
#pragma once

#include "chartd/request/Query.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tilemint::chartd {

// Where a code of `modules` × `modules` with a quiet zone of `margin` modules sits in a width ×
// height picture. scale is the largest whole number of pixels a module such that the code and its
// margin fit in min(width, height); the square of side (modules + 2·margin)·scale is centred (an
// odd pixel left over goes to the right or bottom). CodeLeft/CodeTop is the first pixel of the
// first module, past the margin.
struct Layout {
    int Width = 0;
    int Height = 0;
    int Modules = 0;
    int Margin = 0;
    int Scale = 0;
    int CodeLeft = 0;
    int CodeTop = 0;
};

// modules 21..177, margin 0..MaxMargin, width and height 1..MaxSide. Throws RequestError(400) when
// the code and its margin do not fit at one pixel a module.
Layout LayoutChart(int modules, int margin, int width, int height);

// Converts UTF-8 text to the charset asked for by choe. UTF-8 is passed through unchecked, byte for
// byte. Throws RequestError(400) when the text is not valid UTF-8 or holds a character the target
// charset lacks; std::runtime_error (with iconv's reason) if iconv itself cannot start.
std::string ConvertCharset(std::string_view utf8, Charset charset);

// A QR code symbol as libqrencode built it: Modules × Modules modules, row by row from the top left.
struct QrSymbol {
    int Version = 0;  // 1..40
    int Modules = 0;  // 17 + 4 · Version
    EcLevel Level = EcLevel::L;
    std::vector<std::uint8_t> Dark;  // Modules · Modules entries: 1 for a dark module, 0 for a light one
};

// The data of a valid request converted to its charset and encoded at exactly the level asked, in the
// smallest version that holds it (numeric, alphanumeric and byte segments mixed as is shortest;
// Shift_JIS double-byte characters in Kanji mode). Throws RequestError(400) when the data cannot be
// converted or does not fit at that level; std::runtime_error with the library's reason otherwise.
QrSymbol EncodeSymbol(const ChartRequest& request);

// The symbol placed by Layout (from LayoutChart with the symbol's module count) as a 1-bit PNG of Layout's
// width × height, the margin and the rest of the picture in the light colour. With dark Black and light
// White (the defaults) it is greyscale; with any other pair it is indexed, palette entry 0 dark and 1
// light, with a tRNS chunk when either alpha is below 255. The image data is one IDAT
// chunk from AppendZlibRows.
// Throws std::bad_alloc.
std::vector<unsigned char> WritePng(const QrSymbol& symbol, const Layout& layout, Colour dark = Black,
                                    Colour light = White);

// Builds the whole answer of a valid request: the data converted to its charset, encoded at
// exactly the level asked in the smallest QR version that holds it (numeric, alphanumeric and
// byte segments mixed as is shortest; Shift_JIS double-byte characters in Kanji mode), laid out by
// LayoutChart, in the request's Dark and Light colours, as WritePng writes it.
// Throws RequestError(400) when the data cannot be converted, does not fit in a QR code at that
// level, or the code does not fit in the picture; std::runtime_error (with the library's message)
// when libqrencode fails otherwise, and std::bad_alloc when memory runs out.
std::vector<unsigned char> RenderChart(const ChartRequest& request);

// Process-wide glibc malloc policy for serving: freed memory is kept for the next picture instead
// of going back to the kernel after each one (a large picture's rows of some hundred KiB otherwise
// cost a brk shrink and page faults per request). Memory stays
// bounded by the peak in use. Call once, before the threads start; harmless to call again.
void KeepFreedMemoryForReuse() noexcept;

}  // namespace tilemint::chartd
