// The chart request: what a query string of /chart asks for, and how it is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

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
enum class Charset { Utf8, Latin1, ShiftJis };

// Limits of the parameters, in pixels and modules.
inline constexpr int MaxSide = 1000;
inline constexpr int DefaultMargin = 4;
inline constexpr int MaxMargin = 100;
// The longest query string read at all; longer ones are refused with 414 before any decoding.
inline constexpr std::size_t MaxQueryBytes = 32 * 1024;
// The longest request target (path and query) answered; longer ones get 414.
inline constexpr std::size_t MaxTargetBytes = 32 * 1024;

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
    std::string Data;      // the decoded bytes of chl, as sent (UTF-8 text); never empty
};

// Undoes form encoding: "+" becomes a blank and "%XX" (either case of hex digit) the byte XX; every
// other byte stays. Throws RequestError(400) for a "%" not followed by two hex digits.
std::string FormDecode(std::string_view encoded);

// Reads the query string of /chart (the part after "?", without it): "&"-separated key=value
// pairs, each form-decoded. Knows cht (must be "qr"), chs ("WxH", each 1..1000), chl (required, not
// empty), chld (L, M, Q or H, optionally "|margin" with margin 0..100; default L|4) and choe
// (UTF-8, ISO-8859-1 or Shift_JIS, any letter case; default UTF-8). Other keys are ignored, as the
// chart API's other parameters are. Throws RequestError(414) for a query longer than
// MaxQueryBytes and RequestError(400), naming the parameter, for anything missing, repeated or
// wrong.
ChartRequest ParseChartQuery(std::string_view query);

// A key equal for two requests exactly when they ask for the same answer, however they were spelled
// (parameter order, percent-encoding, defaults written out or left off): every field of ChartRequest in
// a fixed binary layout, the data last with its length. A field added to ChartRequest that changes the
// answer must be added here too, or requests that differ in it would share a cached answer.
std::string MeaningKey(const ChartRequest& request);

// True when Data looks like a secret that must not be kept in any cache: an otpauth:// address (any
// letter case), or a Wi-Fi configuration ("WIFI:" ...) that carries a password field "P:".
bool LooksLikeSecret(std::string_view data);

}  // namespace tilemint::chartd
