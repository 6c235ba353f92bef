#include "chartd/formats/Svg.hpp"

#include <cstdio>

namespace tilemint::chartd {
namespace {

// fill="#rrggbb", with fill-opacity when the colour is not opaque.
void AppendFill(std::string& out, Colour colour) {
    char text[48];
    std::snprintf(text, sizeof text, " fill=\"#%02x%02x%02x\"", colour.R, colour.G, colour.B);
    out += text;
    // An alpha of 128 gives 128 / 255, written as 0.502; an opaque colour needs no attribute,
    // since SVG's default opacity is 1.
    if (colour.A != 255) {
        std::snprintf(text, sizeof text, " fill-opacity=\"%.4g\"", colour.A / 255.0);
        out += text;
    }
}

void AppendNumber(std::string& out, int number) {
    out += std::to_string(number);
}

// Each row's runs of dark modules as closed rectangles, in pixels.
std::string DarkRuns(const QrSymbol& symbol, const Layout& layout) {
    std::string runs;
    runs.reserve(std::size_t(symbol.Modules) * std::size_t(symbol.Modules) * 4);
    const std::string moduleHeight = std::to_string(layout.Scale);
    for (int row = 0; row < symbol.Modules; ++row) {
        const std::uint8_t* modules = symbol.Dark.data() + std::size_t(row) * std::size_t(symbol.Modules);
        for (int column = 0; column < symbol.Modules;) {
            if (modules[column] == 0) {
                ++column;
                continue;
            }
            const int first = column;
            while (column < symbol.Modules && modules[column] != 0) ++column;
            // With Scale 3 and CodeLeft and CodeTop 12, dark modules 2 to 4 of row 1 leave first =
            // 2 and column = 5, which appends M18 15h9v3h-9z.
            const int runWidth = (column - first) * layout.Scale;
            runs += 'M';
            AppendNumber(runs, layout.CodeLeft + first * layout.Scale);
            runs += ' ';
            AppendNumber(runs, layout.CodeTop + row * layout.Scale);
            runs += 'h';
            AppendNumber(runs, runWidth);
            runs += 'v';
            runs += moduleHeight;
            runs += 'h';
            AppendNumber(runs, -runWidth);
            runs += 'z';
        }
    }
    return runs;
}

}  // namespace

std::string WriteSvg(const Chart& chart, std::string_view title) {
    const QrSymbol& symbol = chart.Symbol;
    const Layout& layout = chart.Layout;
    const Colour dark = chart.Dark, light = chart.Light;
    const std::string runs = DarkRuns(symbol, layout);
    const std::string width = std::to_string(layout.Width), height = std::to_string(layout.Height);
    std::string out;
    // The runs go in twice only under a translucent dark colour; an answer held while it is sent keeps
    // all it reserved.
    const bool runsTwice = light.A != 0 && dark.A != 255;
    out.reserve(512 + title.size() + (runsTwice ? 2 : 1) * runs.size());
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\"";
    out += " width=\"" + width + "\" height=\"" + height + "\" viewBox=\"0 0 " + width + " " + height + "\"";
    out += " shape-rendering=\"crispEdges\" role=\"img\">\n<title>";
    out += title;
    out += "</title>\n";
    if (light.A != 0) {
        // Under a dark colour that lets it through, the background has holes where the dark modules are,
        // so that they show their own colour alone, as in the PNG and GIF pictures.
        const std::string frame = "M0 0h" + width + "v" + height + "h-" + width + "z";
        out += dark.A == 255 ? "<path d=\"" + frame + "\"" : "<path fill-rule=\"evenodd\" d=\"" + frame + runs + "\"";
        AppendFill(out, light);
        out += "/>\n";
    }
    out += "<path d=\"" + runs + "\"";
    AppendFill(out, dark);
    out += "/>\n</svg>\n";
    return out;
}

}  // namespace tilemint::chartd
