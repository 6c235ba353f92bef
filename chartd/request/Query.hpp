// The chart request: what a query string of /chart asks for, and how it is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tilemint::chartd {

// A request the client got wrong. status is the HTTP status to answer with (400, 404, 405, 413,
// 414); what() is a short English sentence fit for a text/plain body.
class RequestError : public std::runtime_error {
public:
    RequestError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
    int Status() const noexcept { return status_; }

private:
    int status_;
};

enum class EcLevel { L, M, Q, H };

// The level's letter as chld writes it: "L", "M", "Q" or "H".
constexpr const char* LevelLetter(EcLevel level) {
    constexpr const char* letters[] = {"L", "M", "Q", "H"};
    return letters[int(level)];
}
enum class Charset { Utf8, Latin1, ShiftJis };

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
// RequestError(413) saying the body is over MaxBodyBytes; throws std::bad_alloc only.
RequestError BodyTooLong();

// What the answer is: a picture (PNG, GIF or SVG), a description of the code (JSON), or a report on
// the parameters (plain text).
enum class ChartFormat { Png, Gif, Svg, Json, Validate };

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
    Colour Dark = Black;   // the dark modules
    Colour Light = White;  // the light modules, the margin and the rest of the picture
    ChartFormat Format = ChartFormat::Png;
    std::string Data;  // the decoded bytes of chl, as sent (UTF-8 text); never empty
};

// A key equal for two requests exactly when they ask for the same answer, however they were spelled
// (parameter order, percent-encoding, defaults written out or left off, query or form body): every
// field of ChartRequest in a fixed binary layout, the data last with its length. A field added to
// ChartRequest that changes the answer must be added here too. Holds Data itself: not for logs.
std::string MeaningKey(const ChartRequest& request);

// The value (0 to 15) of a hexadecimal digit in either case; -1 for any other character.
int HexValue(char c) noexcept;

// Undoes form encoding: "+" becomes a blank and "%XX" (either case of hex digit) the byte XX; every
// other byte stays. Throws RequestError(400) for a "%" not followed by two hex digits.
std::string FormDecode(std::string_view encoded);

// How reading one parameter went, for the validate report.
struct ParameterVerdict {
    enum class Outcome { Accepted, Defaulted, Refused };
    std::string_view Name;  // "cht", "chs", ...
    Outcome Result = Outcome::Accepted;
    std::string Detail;  // Defaulted: the value used; Refused: why, naming the parameter; else empty
};

// A request refused as a whole, before its parameters are judged one by one.
struct Refusal {
    int Status = 400;     // 400, 413 or 414
    std::string Message;  // a short English sentence fit for a text/plain body
};

struct ChartParameters {
    ChartRequest Request;                    // each field whose parameter was not refused is set
    std::vector<ParameterVerdict> Verdicts;  // cht, chs, chl, chld, choe, chco, chf, chof, in that order
    std::optional<Refusal> Unread;           // set when nothing could be judged; Verdicts is then empty
    // The first refused parameter, or nullptr when every parameter is accepted or defaulted.
    const ParameterVerdict* FirstRefusal() const noexcept;
};

// Reads the parameters of /chart from the query string (the part after "?", without it) and a form
// body (application/x-www-form-urlencoded; empty for GET): "&"-separated key=value pairs, each
// form-decoded. Knows cht (must be "qr"), chs ("WxH", each 1..1000), chl (required, not empty),
// chld (L, M, Q or H, optionally "|margin" with margin 0..100; default L|4), choe (UTF-8,
// ISO-8859-1 or Shift_JIS, any letter case; default UTF-8), chco (dark modules, RRGGBB or
// RRGGBBAA in hexadecimal; default 000000), chf (background, bg,s,RRGGBB or bg,s,RRGGBBAA; default
// FFFFFF) and chof (png, gif, svg, json or validate; default pathFormat, else png). Other keys are
// ignored, as the chart API's other parameters are. A parameter repeated, or given in both the
// query and the body, is refused; so is a chof other than pathFormat when both are given.
// Unread is 414 for a query longer than MaxQueryBytes, 413 for a body longer than MaxBodyBytes, and
// 400 for a broken % escape in a key; every other fault is a refused verdict. Throws std::bad_alloc only.
ChartParameters ReadChartParameters(std::string_view query, std::string_view body = {},
                                    std::optional<ChartFormat> pathFormat = std::nullopt);

// ReadChartParameters, then RequestError with Unread's status and text, or RequestError(400) with the
// first refusal's text, when there is one. For tests and tools; the service judges the verdicts.
ChartRequest ParseChartRequest(std::string_view query, std::string_view body = {},
                               std::optional<ChartFormat> pathFormat = std::nullopt);
// The query alone: ParseChartRequest(query).
ChartRequest ParseChartQuery(std::string_view query);

// True when Data looks like a secret that must not be kept in any cache: an otpauth:// address (any
// letter case), or a Wi-Fi configuration ("WIFI:" ...) that carries a password field "P:".
bool LooksLikeSecret(std::string_view data);

}  // namespace tilemint::chartd
