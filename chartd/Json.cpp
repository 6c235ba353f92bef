/*
 * Describes a QR symbol and its layout as one JSON object, after checking that the symbol reads
 * back as the expected data. WriteJson takes the level, mask and segments from what ReadSymbol
 * decoded, and the sizes from the symbol and the layout. The Field helpers write a name and value
 * only, so commas and brackets are up to the caller.
 */
#include "chartd/Json.hpp"

#include "chartd/SymbolContents.hpp"

#include <stdexcept>

namespace tilemint::chartd {
namespace {

// The letters are indexed by the enum's value, so their order must follow EcLevel; ModeName
// depends on SegmentMode in the same way.
const char* LevelLetter(EcLevel level) {
    static constexpr const char* letters[] = {"L", "M", "Q", "H"};
    return letters[int(level)];
}

const char* ModeName(SegmentMode mode) {
    static constexpr const char* names[] = {"numeric", "alphanumeric", "byte", "kanji"};
    return names[int(mode)];
}

void Field(std::string& out, const char* name, int value) {
    out += '"';
    out += name;
    out += "\":";
    out += std::to_string(value);
}

// Does no escaping, so it is fit only for text without quotes, backslashes or control characters.
// The callers here pass fixed letters and mode names.
void Field(std::string& out, const char* name, const char* text) {
    out += '"';
    out += name;
    out += "\":\"";
    out += text;
    out += '"';
}

}  // namespace

std::string WriteJson(const QrSymbol& symbol, const Layout& layout, const std::string& expectedBytes) {
    const SymbolContents contents = ReadSymbol(symbol);
    // Checked before anything is written, so a mismatch yields an exception and no partial JSON.
    if (contents.Bytes != expectedBytes || contents.Level != symbol.Level)
        throw std::runtime_error("the QR code symbol does not read back as the data encoded");

    std::string out = "{";
    Field(out, "version", symbol.Version);
    out += ',';
    Field(out, "modules", symbol.Modules);
    out += ',';
    Field(out, "level", LevelLetter(contents.Level));
    out += ',';
    Field(out, "mask", contents.Mask);
    out += ",\"segments\":[";
    for (std::size_t i = 0; i < contents.Segments.size(); ++i) {
        out += i == 0 ? "{" : ",{";
        Field(out, "mode", ModeName(contents.Segments[i].Mode));
        out += ',';
        Field(out, "characters", contents.Segments[i].Characters);
        out += '}';
    }
    out += "],\"levels\":[";
    // Rounds up to whole bytes: 41 bits count as 6.
    const int used = (contents.UsedBits + 7) / 8;
    for (EcLevel level : {EcLevel::L, EcLevel::M, EcLevel::Q, EcLevel::H}) {
        const int capacity = DataCodewords(symbol.Version, level);
        out += level == EcLevel::L ? "{" : ",{";
        Field(out, "level", LevelLetter(level));
        out += ',';
        Field(out, "capacity", capacity);
        out += ',';
        Field(out, "used", used);
        out += ',';
        // Goes negative when the data would not fit this version at that level: 10 used against a
        // capacity of 9 gives -1.
        Field(out, "left", capacity - used);
        out += '}';
    }
    out += "],\"layout\":{";
    Field(out, "width", layout.Width);
    out += ',';
    Field(out, "height", layout.Height);
    out += ',';
    Field(out, "margin", layout.Margin);
    out += ',';
    Field(out, "scale", layout.Scale);
    out += ',';
    Field(out, "left", layout.CodeLeft);
    out += ',';
    Field(out, "top", layout.CodeTop);
    out += "}}\n";
    return out;
}

}  // namespace tilemint::chartd
