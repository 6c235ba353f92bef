/*
 * Builds the JSON text by appending to one string, after reading the symbol back and comparing it
 * with the chart. The helpers keep no state for commas: they look at the last character written,
 * so an opening brace or bracket means that the next item is the first. Level, mask, segments and
 * used bits come from the read-back contents, the version and size from the symbol itself, and the
 * warnings and readsBack are passed on from the check.
 */
#include "chartd/formats/Json.hpp"

#include "chartd/symbol/SymbolContents.hpp"

#include <cstdio>
#include <stdexcept>
#include <string_view>

namespace tilemint::chartd {
namespace {

// The mode's value is the index, so the names must stand in SegmentMode's order.
const char* ModeName(SegmentMode mode) {
    static constexpr const char* names[] = {"numeric", "alphanumeric", "byte", "kanji", "eci"};
    return names[int(mode)];
}

// "name":value, with a comma before it unless it opens an object.
void Field(std::string& out, const char* name, int value) {
    // Needs out to be non-empty, which holds as a brace is written before an object's first field.
    if (out.back() != '{') out += ',';
    out += '"';
    out += name;
    out += "\":";
    out += std::to_string(value);
}

// Adds text without escaping, which suits fixed words such as ModeName's; free text goes through
// AppendString.
void Field(std::string& out, const char* name, const char* text) {
    if (out.back() != '{') out += ',';
    out += '"';
    out += name;
    out += "\":\"";
    out += text;
    out += '"';
}

// text as a JSON string: quoted, with quotes, backslashes and control characters escaped.
void AppendString(std::string& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", unsigned(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    out += '"';
}

}  // namespace

std::string WriteJson(const Chart& chart, const ChartCheck& check) {
    const std::vector<std::string>& warnings = check.Warnings;
    const bool readsBack = check.ReadsBack;
    const QrSymbol& symbol = chart.Symbol;
    const Layout& layout = chart.Layout;
    const std::string& expectedBytes = chart.Bytes;
    const SymbolContents contents = ReadSymbol(symbol);
    // Comes before any output, so no partial description is returned. It tests the symbol's
    // modules, whereas readsBack tells of the picture.
    if (contents.Bytes != expectedBytes || contents.Level != symbol.Level)
        throw std::runtime_error("the QR code symbol does not read back as the data encoded");

    std::string out = "{";
    Field(out, "version", symbol.Version);
    Field(out, "modules", symbol.Modules);
    Field(out, "level", LevelLetter(contents.Level));
    Field(out, "mask", contents.Mask);
    out += ",\"segments\":[";
    for (const Segment& segment : contents.Segments) {
        out += out.back() == '[' ? "{" : ",{";
        Field(out, "mode", ModeName(segment.Mode));
        // An Eci segment carries a designator and no characters, so its object has a different
        // second field.
        if (segment.Mode == SegmentMode::Eci)
            Field(out, "designator", segment.Designator);
        else
            Field(out, "characters", segment.Characters);
        out += '}';
    }
    out += "],\"levels\":[";
    // Rounds up to whole bytes: 116 bits give 123 / 8 = 15.
    const int used = (contents.UsedBits + 7) / 8;
    // Each level is measured at the symbol's own version, to show which others the same size could
    // hold. In version 1, 15 bytes used against the 9 of level H leave -6.
    for (EcLevel level : {EcLevel::L, EcLevel::M, EcLevel::Q, EcLevel::H}) {
        const int capacity = DataCodewords(symbol.Version, level);
        out += out.back() == '[' ? "{" : ",{";
        Field(out, "level", LevelLetter(level));
        Field(out, "capacity", capacity);
        Field(out, "used", used);
        Field(out, "left", capacity - used);
        out += '}';
    }
    out += "],\"layout\":{";
    Field(out, "width", layout.Width);
    Field(out, "height", layout.Height);
    Field(out, "margin", layout.Margin);
    Field(out, "scale", layout.Scale);
    Field(out, "left", layout.CodeLeft);
    Field(out, "top", layout.CodeTop);
    out += "},\"warnings\":[";
    for (const std::string& warning : warnings) {
        if (out.back() != '[') out += ',';
        AppendString(out, warning);
    }
    out += "],\"readsBack\":";
    out += readsBack ? "true" : "false";
    out += "}\n";
    return out;
}

}  // namespace tilemint::chartd
