/*
 * Writes a QR symbol as an SVG document: an optional background rectangle, then a single path
 * holding the dark modules. Neighbouring dark modules in a row are merged into one closed
 * rectangle, which keeps the path short. Coordinates are whole pixels taken from the layout, so
 * the code sits where the same layout puts it in a PNG.
 */
#include "chartd/Svg.hpp"

#include <cstdio>

namespace tilemint::chartd {
namespace {

// fill="#rrggbb", with fill-opacity when the colour is not opaque.
void AppendFill(std::string& out, Colour colour) {
    char text[48];
    std::snprintf(text, sizeof text, " fill=\"#%02x%02x%02x\"", colour.R, colour.G, colour.B);
    out += text;
    if (colour.A != 255) {
        // Scales 0..255 to 0..1 with four significant digits: 128 gives 0.502.
        std::snprintf(text, sizeof text, " fill-opacity=\"%.4g\"", colour.A / 255.0);
        out += text;
    }
}

void AppendNumber(std::string& out, int number) {
    out += std::to_string(number);
}

}  // namespace

std::string WriteSvg(const QrSymbol& symbol, const Layout& layout, Colour dark, Colour light) {
    std::string out;
    out.reserve(512 + std::size_t(symbol.Modules) * std::size_t(symbol.Modules) * 6);
    const std::string width = std::to_string(layout.Width), height = std::to_string(layout.Height);
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\"";
    out += " width=\"" + width + "\" height=\"" + height + "\" viewBox=\"0 0 " + width + " " + height + "\"";
    out += " shape-rendering=\"crispEdges\">\n";
    // A fully transparent light colour needs no rectangle; whatever lies behind the picture shows
    // through.
    if (light.A != 0) {
        out += "<rect width=\"" + width + "\" height=\"" + height + "\"";
        AppendFill(out, light);
        out += "/>\n";
    }
    out += "<path";
    AppendFill(out, dark);
    out += " d=\"";
    const std::string moduleHeight = std::to_string(layout.Scale);
    for (int row = 0; row < symbol.Modules; ++row) {
        const std::uint8_t* modules = symbol.Dark.data() + std::size_t(row) * std::size_t(symbol.Modules);
        // The header has no increment because both branches advance column themselves, the second
        // by a whole run.
        for (int column = 0; column < symbol.Modules;) {
            if (modules[column] == 0) {
                ++column;
                continue;
            }
            const int first = column;
            while (column < symbol.Modules && modules[column] != 0) ++column;
            // With scale 4 and the code at 16,16, seven dark modules at the start of row 0 give
            // M16 16h28v4h-28z: right, down, back left and closed.
            const int runWidth = (column - first) * layout.Scale;
            out += 'M';
            AppendNumber(out, layout.CodeLeft + first * layout.Scale);
            out += ' ';
            AppendNumber(out, layout.CodeTop + row * layout.Scale);
            out += 'h';
            AppendNumber(out, runWidth);
            out += 'v';
            out += moduleHeight;
            out += 'h';
            AppendNumber(out, -runWidth);
            out += 'z';
        }
    }
    out += "\"/>\n</svg>\n";
    return out;
}

}  // namespace tilemint::chartd
