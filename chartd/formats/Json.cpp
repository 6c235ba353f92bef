#include "chartd/formats/Json.hpp"

#include "chartd/symbol/SymbolContents.hpp"

#include <stdexcept>

namespace tilemint::chartd {
namespace {

const char* ModeName(SegmentMode mode) {
    static constexpr const char* names[] = {"numeric", "alphanumeric", "byte", "kanji"};
    return names[int(mode)];
}

// "name":value, with a comma before it unless it opens an object.
void Field(std::string& out, const char* name, int value) {
    if (out.back() != '{') out += ',';
    out += '"';
    out += name;
    out += "\":";
    out += std::to_string(value);
}

void Field(std::string& out, const char* name, const char* text) {
    if (out.back() != '{') out += ',';
    out += '"';
    out += name;
    out += "\":\"";
    out += text;
    out += '"';
}

}  // namespace

std::string WriteJson(const QrSymbol& symbol, const Layout& layout, const std::string& expectedBytes) {
    const SymbolContents contents = ReadSymbol(symbol);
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
        Field(out, "characters", segment.Characters);
        out += '}';
    }
    out += "],\"levels\":[";
    const int used = (contents.UsedBits + 7) / 8;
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
    out += "}}\n";
    return out;
}

}  // namespace tilemint::chartd
