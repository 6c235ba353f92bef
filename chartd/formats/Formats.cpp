/*
 * Keeps a constant table with one row for each ChartFormat and answers lookups in it by enum value
 * or by path. The functions ahead of the table bring writers with different signatures to the one
 * form FormatRow's Write points to, each leaving unnamed the arguments its writer has no use for.
 * Lookup by value is a plain index, so the table must follow the enum's order, and two
 * compile-time checks hold it there. The rows are constants, so a reference or pointer to one
 * stays valid for the whole run.
 */
#include "chartd/formats/Formats.hpp"

#include "chartd/formats/Gif.hpp"
#include "chartd/formats/PngWriter.hpp"
#include "chartd/formats/Svg.hpp"
#include "chartd/formats/SvgTitle.hpp"

#include <iterator>
#include <vector>

namespace tilemint::chartd {
namespace {

void WritePngBody(std::string& body, const ChartRequest&, const Chart& chart, const ChartCheck&) {
    AppendPng(body, chart);
}
void WriteGifBody(std::string& body, const ChartRequest&, const Chart& chart, const ChartCheck&) {
    const std::vector<unsigned char> picture = WriteGif(chart);
    body.assign(picture.begin(), picture.end());
}
void WriteSvgBody(std::string& body, const ChartRequest& request, const Chart& chart, const ChartCheck&) {
    body = WriteSvg(chart, SvgTitle(request.Data));
}
void WriteJsonBody(std::string& body, const ChartRequest&, const Chart& chart, const ChartCheck& check) {
    body = WriteJson(chart, check);
}

// The costs: 1 ns a module per pixel of width for PNG (the distinct rows), 6.3 ns a pixel for GIF (every
// pixel is compressed), 21 ns a module squared for SVG and 4 ns for the json description.
constexpr FormatRow Rows[] = {
    {ChartFormat::Png, "/chart.png", "image/png",
     [](long modules, long width, long) noexcept { return modules * width; }, false, WritePngBody},
    {ChartFormat::Gif, "/chart.gif", "image/gif",
     [](long, long width, long height) noexcept { return 63 * width * height / 10; }, false, WriteGifBody},
    {ChartFormat::Svg, "/chart.svg", "image/svg+xml",
     [](long modules, long, long) noexcept { return 21 * modules * modules; }, false, WriteSvgBody},
    // json and validate read their picture back: the read-back's cost decides where they run.
    {ChartFormat::Json,
     {},
     "application/json",
     [](long modules, long, long) noexcept { return 4 * modules * modules; },
     true,
     WriteJsonBody},
    {ChartFormat::Validate,
     {},
     "text/plain; charset=utf-8",
     [](long modules, long, long) noexcept { return 4 * modules * modules; },
     true,
     nullptr},
};
// InOrder looks only at the rows there are, so alone it would accept a table that lacks its last
// one.
static_assert(std::size(Rows) == std::size(FormatNames), "a format without its row");
constexpr bool InOrder() {
    for (std::size_t i = 0; i < std::size(Rows); ++i)
        if (Rows[i].Format != ChartFormat(i)) return false;
    return true;
}
static_assert(InOrder(), "the rows follow ChartFormat's order");

}  // namespace

// The index is not checked: format must be one of the enum's own values.
const FormatRow& FormatOf(ChartFormat format) noexcept {
    return Rows[std::size_t(format)];
}

const FormatRow* FormatAtPath(std::string_view path) noexcept {
    // Json and Validate have an empty Path, so without this line an empty path would match Json's
    // row.
    if (path.empty()) return nullptr;
    for (const FormatRow& row : Rows)
        if (row.Path == path) return &row;
    return nullptr;
}

std::string ChartPaths() {
    std::vector<std::string_view> paths{"/chart"};
    for (const FormatRow& row : Rows)
        if (!row.Path.empty()) paths.push_back(row.Path);
    std::string text;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        // With four paths, i = 1 and 2 put a comma before theirs, and i = 3, where i + 1 reaches
        // 4, puts " and ".
        if (i > 0) text += i + 1 == paths.size() ? " and " : ", ";
        text += paths[i];
    }
    return text;
}

}  // namespace tilemint::chartd
