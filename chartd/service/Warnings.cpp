/*
 * Measures a laid-out chart against limits for colour, module size and quiet zone, and looks for
 * unescaped characters in Wi-Fi texts. ChartWarnings collects the sentences in a fixed order. For
 * the text, WifiWarnings cuts it at semicolons, joins pieces that StartsWithKey does not recognise
 * to the field before, and has Escape measure the joined value.
 */
#include "chartd/service/Warnings.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

namespace tilemint::chartd {
namespace {

// A figure written with two decimals, cut rather than rounded, so that a value under a threshold is
// never shown as the threshold itself.
std::string Figure(double value) {
    char text[32];
    // 4.499 becomes floor(449.9) / 100 and prints as 4.49; rounding would give "4.50:1, below
    // 4.50:1".
    std::snprintf(text, sizeof text, "%.2f", std::floor(value * 100) / 100);
    return text;
}

double Linear(double channel) {
    const double c = channel / 255.0;
    // The sRGB curve is a straight line near black and a power above it: channel 10 is about 0.039
    // and takes the line, 11 is about 0.043 and takes the power.
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

bool IsWifiSpecial(char c) {
    return c == ';' || c == ',' || c == ':' || c == '\\';
}

// The Wi-Fi fields of MECARD-like "WIFI:K:value;K:value;;" texts this looks into, and their names.
struct WifiField {
    char Key;
    const char* Name;
};
// Keys are single capitals: WifiWarnings raises a field's first letter before searching here, and
// skips exactly 2 bytes to reach the value.
constexpr WifiField CheckedFields[] = {{'S', "network name"}, {'P', "password"}, {'H', "hidden flag"}};
// Every key of the format; a piece after ';' that starts with none of them continues the field before.
constexpr std::string_view WifiKeys[] = {"T", "S", "P", "H", "E", "A", "I", "PH2", "R", "K"};

bool StartsWithKey(std::string_view piece) {
    for (std::string_view key : WifiKeys) {
        // The strict size test keeps the index valid. The ':' must follow the key directly, so
        // "PH2:x" does not match P.
        if (piece.size() <= key.size() || piece[key.size()] != ':') continue;
        bool same = true;
        for (std::size_t i = 0; i < key.size(); ++i)
            same = same && (piece[i] == key[i] || piece[i] == key[i] - 'A' + 'a');
        if (same) return true;
    }
    return false;
}

// The field's value as written, from after its "K:" to the ';' that really ends it. The length of
// its escaped form, and whether anything in it needed escaping.
struct Escaping {
    std::size_t EscapedLength = 0;
    bool Unescaped = false;
};

// Counts without building the string: an escaped pair counts as the 2 bytes it has, a bare special
// as the 2 it would take. The value a;b\:c gives 1 + 2 + 1 + 2 + 1 = 7, with Unescaped set by the
// semicolon.
Escaping Escape(std::string_view value) {
    Escaping escaping;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size() && IsWifiSpecial(value[i + 1])) {
            escaping.EscapedLength += 2;
            // Steps over the escaped character, which would otherwise count as a bare one.
            ++i;
        } else if (IsWifiSpecial(value[i])) {
            escaping.EscapedLength += 2;
            escaping.Unescaped = true;
        } else {
            escaping.EscapedLength += 1;
        }
    }
    return escaping;
}

void WifiWarnings(std::string_view data, std::vector<std::string>& warnings) {
    if (data.size() < 5) return;
    for (std::size_t i = 0; i < 4; ++i)
        if (std::toupper(static_cast<unsigned char>(data[i])) != "WIFI"[i]) return;
    if (data[4] != ':') return;
    // The pieces between unescaped semicolons; those after the last field are the closing ";;".
    std::vector<std::string_view> pieces;
    std::size_t start = 5;
    for (std::size_t i = 5; i <= data.size(); ++i) {
        if (i < data.size() && data[i] == '\\') {
            // Passes over the byte after the backslash, so an escaped semicolon does not end a
            // piece.
            ++i;
            continue;
        }
        if (i == data.size() || data[i] == ';') {
            pieces.push_back(data.substr(start, i - start));
            start = i + 1;
        }
    }
    while (!pieces.empty() && pieces.back().empty()) pieces.pop_back();
    // Each field with the pieces that continue it: its value held a ';' that ended it too soon.
    for (std::size_t i = 0; i < pieces.size();) {
        std::size_t end = i + 1;
        while (end < pieces.size() && !StartsWithKey(pieces[end])) ++end;
        if (StartsWithKey(pieces[i])) {
            const std::string_view first = pieces[i];
            const char key = char(std::toupper(static_cast<unsigned char>(first[0])));
            const auto field = std::find_if(std::begin(CheckedFields), std::end(CheckedFields),
                                            [&](const WifiField& f) { return f.Key == key && first[1] == ':'; });
            if (field != std::end(CheckedFields)) {
                // The pieces are views into data, so pointer differences give offsets, and the
                // value is cut anew with its inner semicolons. In "WIFI:S:net;P:a;b;;" field P has
                // the pieces "P:a" and "b", so its value is "a;b", 4 bytes when escaped.
                const std::size_t from = std::size_t(first.data() - data.data()) + 2;
                const std::size_t to = std::size_t(pieces[end - 1].data() - data.data()) + pieces[end - 1].size();
                const Escaping escaping = Escape(data.substr(from, to - from));
                if (escaping.Unescaped)
                    warnings.push_back("the Wi-Fi " + std::string(field->Name) + " (" + key +
                                       ":) holds a ; , : or \\ not escaped by a backslash, so phones may join the "
                                       "wrong network; escaped, it is " +
                                       std::to_string(escaping.EscapedLength) + " bytes");
            }
        }
        i = end;
    }
}

}  // namespace

double RelativeLuminance(Colour colour) noexcept {
    const double alpha = colour.A / 255.0;
    // Blends with white before Linear, on the encoded channel values. At alpha 0 each channel
    // becomes 255, so the luminance is 1 whatever the colour.
    const auto over = [&](std::uint8_t channel) { return Linear(channel * alpha + 255.0 * (1 - alpha)); };
    return 0.2126 * over(colour.R) + 0.7152 * over(colour.G) + 0.0722 * over(colour.B);
}

double ContrastRatio(Colour a, Colour b) noexcept {
    const double la = RelativeLuminance(a), lb = RelativeLuminance(b);
    // Putting the lighter on top makes the order of a and b irrelevant, and 0.05 keeps the divisor
    // above zero: white and black give 1.05 / 0.05 = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

std::vector<std::string> ChartWarnings(const ChartRequest& request, const Layout& layout) {
    std::vector<std::string> warnings;
    const double dark = RelativeLuminance(request.Dark), light = RelativeLuminance(request.Light);
    if (dark > light)
        warnings.push_back("the dark colour (chco) is lighter than the background (chf), relative luminance " +
                           Figure(dark) + " against " + Figure(light) + "; many decoders read only dark on light");
    // Not covered by the test above: white on black warns there but passes here, since the ratio
    // ignores which colour is lighter.
    if (const double ratio = ContrastRatio(request.Dark, request.Light); ratio < MinContrastRatio)
        warnings.push_back("the contrast ratio of chco and chf is " + Figure(ratio) + ":1, below " +
                           Figure(MinContrastRatio) + ":1 (WCAG relative luminance)");
    if (layout.Scale < MinModulePixels)
        warnings.push_back("a module is " + std::to_string(layout.Scale) + " pixel at this size (chs), below " +
                           std::to_string(MinModulePixels) + " pixels; printing and cameras blur it");
    const int code = layout.Modules * layout.Scale;
    // With 21 modules of 4 pixels, CodeLeft 8 and Width 100, the right side has 100 - 8 - 84 = 8
    // pixels; that is 2.00 modules, under the 16 pixels wanted.
    const int quiet = std::min({layout.CodeLeft, layout.CodeTop, layout.Width - layout.CodeLeft - code,
                                layout.Height - layout.CodeTop - code});
    if (quiet < MinQuietZoneModules * layout.Scale)
        warnings.push_back("the quiet zone is " + Figure(double(quiet) / layout.Scale) + " modules (" +
                           std::to_string(quiet) + " pixels) on its narrowest side, below " +
                           std::to_string(MinQuietZoneModules) + " modules; raise chld's margin");
    WifiWarnings(request.Data, warnings);
    return warnings;
}

}  // namespace tilemint::chartd
