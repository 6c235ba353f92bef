// The chart request: what a /chart request asks for, its limits, and how it can be wrong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace tilemint::chartd {

// Why a request is not answered with a chart: the one way a request is refused.
struct Refusal {
    int Status = 400;              // 400, 413 or 414
    std::string Message;           // a short English sentence fit for a text/plain body, naming the fault
    std::string_view Parameter{};  // the parameter at fault ("chl", "chs", ...), empty for the request as a whole
};

// A value made from a request, or the refusal saying why the request cannot give one. Exactly one of
// the two is set.
template <typename T>
struct OrRefusal {
    std::optional<T> Value;
    chartd::Refusal Refused;
};

enum class EcLevel { L, M, Q, H };

// The level's letter as chld writes it: "L", "M", "Q" or "H".
constexpr const char* LevelLetter(EcLevel level) {
    constexpr const char* letters[] = {"L", "M", "Q", "H"};
    return letters[int(level)];
}
enum class Charset { Utf8, Latin1, ShiftJis };

// Whether the symbol names its charset with an ECI designator (UTF-8 26, ISO-8859-1 3, Shift_JIS 20) in
// front of data that is not plain ASCII (ASCII never gets one): Auto for UTF-8 only, which readers
// otherwise guess wrong; Always in every charset; None never, for readers that mishandle designators.
enum class EciChoice { Auto, Always, None };

// Limits of the parameters, in pixels and modules.
inline constexpr int MaxSide = 1000;
inline constexpr int DefaultMargin = 4;
inline constexpr int MaxMargin = 100;
// The longest request target (path and query) answered; longer ones get 414.
inline constexpr std::size_t MaxTargetBytes = 32 * 1024;
// The longest query string read at all, the target's limit; longer ones are refused with 414 before any
// decoding.
inline constexpr std::size_t MaxQueryBytes = MaxTargetBytes;
// The longest request body read, for POST's form parameters; a longer one gets 413. The transport
// refuses a body declared longer before reading it, and never hands a longer one to the service.
inline constexpr std::size_t MaxBodyBytes = 16 * 1024;

// What the answer is: a picture (PNG, GIF or SVG), a description of the code (JSON), or a report on
// the parameters (plain text). Everything else about a format is its row of formats/Formats.hpp.
enum class ChartFormat { Png, Gif, Svg, Json, Validate };
// The formats' names, as chof gives them, by ChartFormat: the one list of them.
inline constexpr std::string_view FormatNames[] = {"png", "gif", "svg", "json", "validate"};
static_assert(std::size(FormatNames) == std::size_t(ChartFormat::Validate) + 1, "a format without a name");
constexpr std::string_view FormatName(ChartFormat format) {
    return FormatNames[std::size_t(format)];
}

// A colour with straight (not premultiplied) alpha; A = 0 is fully transparent.
struct Colour {
    std::uint8_t R = 0, G = 0, B = 0, A = 255;
    friend bool operator==(const Colour&, const Colour&) = default;
};
inline constexpr Colour Black{0, 0, 0, 255};
inline constexpr Colour White{255, 255, 255, 255};

struct ChartRequest {
    int Width = 0;   // 1..MaxSide
    int Height = 0;  // 1..MaxSide
    EcLevel Level = EcLevel::L;
    int Margin = DefaultMargin;  // 0..MaxMargin, in modules
    chartd::Charset Charset = chartd::Charset::Utf8;
    EciChoice Eci = EciChoice::Auto;
    Colour Dark = Black;   // the dark modules
    Colour Light = White;  // the light modules, the margin and the rest of the picture
    ChartFormat Format = ChartFormat::Png;
    std::string Data;  // the decoded bytes of chl, as sent (UTF-8 text); never empty
};

}  // namespace tilemint::chartd
