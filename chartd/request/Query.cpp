#include "chartd/request/Query.hpp"

#include "base/Decimal.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <iterator>
#include <utility>

namespace tilemint::chartd {

namespace {

// The value (0 to 15) of a hexadecimal digit in either case; -1 for any other character.
int HexValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

using base::DecimalDigits;
using base::ParseDecimal;

// Each reader below sets its field of request, or returns why the value is refused.
using Fault = std::optional<std::string>;

Fault ParseSize(std::string_view value, ChartRequest& request) {
    const auto x = value.find('x');
    const auto width = x == std::string_view::npos
                           ? std::nullopt
                           : ParseDecimal(value.substr(0, x), 1, MaxSide, DecimalDigits(MaxSide));
    const auto height = x == std::string_view::npos
                            ? std::nullopt
                            : ParseDecimal(value.substr(x + 1), 1, MaxSide, DecimalDigits(MaxSide));
    if (!width || !height)
        return "the picture size (chs) must be WIDTHxHEIGHT pixels, each from 1 to " + std::to_string(MaxSide);
    request.Width = *width;
    request.Height = *height;
    return std::nullopt;
}

Fault ParseLevelAndMargin(std::string_view value, ChartRequest& request) {
    const Fault bad =
        "the error correction level (chld) must be L, M, Q or H, optionally followed by | and a margin from 0 to " +
        std::to_string(MaxMargin);
    const auto bar = value.find('|');
    const std::string_view letter = value.substr(0, bar);
    if (letter == "L")
        request.Level = EcLevel::L;
    else if (letter == "M")
        request.Level = EcLevel::M;
    else if (letter == "Q")
        request.Level = EcLevel::Q;
    else if (letter == "H")
        request.Level = EcLevel::H;
    else
        return bad;
    if (bar == std::string_view::npos) return std::nullopt;
    const auto margin = ParseDecimal(value.substr(bar + 1), 0, MaxMargin, DecimalDigits(MaxMargin));
    if (!margin) return bad;
    request.Margin = *margin;
    return std::nullopt;
}

// Exactly RRGGBB or RRGGBBAA, hexadecimal digits of either case.
std::optional<Colour> ParseColour(std::string_view text) {
    if (text.size() != 6 && text.size() != 8) return std::nullopt;
    std::uint8_t channels[4] = {0, 0, 0, 255};
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = HexValue(text[i]), low = HexValue(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        channels[i / 2] = std::uint8_t(high * 16 + low);
    }
    return Colour{channels[0], channels[1], channels[2], channels[3]};
}

Fault ParseDarkColour(std::string_view value, ChartRequest& request) {
    const auto colour = ParseColour(value);
    if (!colour) return "the dark colour (chco) must be RRGGBB or RRGGBBAA in hexadecimal";
    request.Dark = *colour;
    return std::nullopt;
}

Fault ParseFill(std::string_view value, ChartRequest& request) {
    constexpr std::string_view solidBackground = "bg,s,";
    const auto colour = value.substr(0, solidBackground.size()) == solidBackground
                            ? ParseColour(value.substr(solidBackground.size()))
                            : std::nullopt;
    if (!colour) return "the background (chf) must be bg,s, and a colour RRGGBB or RRGGBBAA in hexadecimal";
    request.Light = *colour;
    return std::nullopt;
}

constexpr std::pair<std::string_view, ChartFormat> FormatNames[] = {
    {"png", ChartFormat::Png},   {"gif", ChartFormat::Gif},           {"svg", ChartFormat::Svg},
    {"json", ChartFormat::Json}, {"validate", ChartFormat::Validate},
};

std::string_view FormatName(ChartFormat format) {
    for (const auto& [name, value] : FormatNames)
        if (value == format) return name;
    return "png";
}

Fault ParseFormat(std::string_view value, std::optional<ChartFormat> pathFormat, ChartRequest& request) {
    const auto named = std::find_if(std::begin(FormatNames), std::end(FormatNames),
                                    [&](const auto& entry) { return entry.first == value; });
    if (named == std::end(FormatNames)) return "the output format (chof) must be png, gif, svg, json or validate";
    if (pathFormat && *pathFormat != named->second)
        return "the output format (chof) differs from the path's ." + std::string(FormatName(*pathFormat));
    request.Format = named->second;
    return std::nullopt;
}

Fault ParseCharset(std::string_view value, ChartRequest& request) {
    if (EqualsIgnoringCase(value, "UTF-8"))
        request.Charset = Charset::Utf8;
    else if (EqualsIgnoringCase(value, "ISO-8859-1"))
        request.Charset = Charset::Latin1;
    else if (EqualsIgnoringCase(value, "Shift_JIS"))
        request.Charset = Charset::ShiftJis;
    else
        return "the text encoding (choe) must be UTF-8, ISO-8859-1 or Shift_JIS";
    return std::nullopt;
}

Fault ParseEci(std::string_view value, ChartRequest& request) {
    if (value == "auto")
        request.Eci = EciChoice::Auto;
    else if (value == "always")
        request.Eci = EciChoice::Always;
    else if (value == "none")
        request.Eci = EciChoice::None;
    else
        return "the charset designator (eci) must be auto, always or none";
    return std::nullopt;
}

// The parameters read, and their names in the same order.
enum class Parameter { Type, Size, Data, Level, Charset, Eci, DarkColour, Fill, Format };
constexpr std::string_view Known[] = {"cht", "chs", "chl", "chld", "choe", "eci", "chco", "chf", "chof"};

struct Given {
    std::string_view raw;  // the value of the last one seen, still form-encoded
    int count = 0;
    bool inQuery = false;
    bool inBody = false;
};

// Undoes form encoding: "+" becomes a blank and "%XX" (either case of hex digit) the byte XX; every
// other byte stays. nullopt for a "%" not followed by two hex digits.
std::optional<std::string> Decode(std::string_view encoded) {
    std::string out;
    out.reserve(encoded.size());
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        const char c = encoded[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%') {
            if (encoded.size() - i < 3 || HexValue(encoded[i + 1]) < 0 || HexValue(encoded[i + 2]) < 0)
                return std::nullopt;
            out.push_back(char(HexValue(encoded[i + 1]) * 16 + HexValue(encoded[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Collects the known pairs of form into given; the refusal when a key has a broken % escape.
std::optional<Refusal> CollectPairs(std::string_view form, bool fromBody, std::array<Given, std::size(Known)>& given) {
    while (!form.empty()) {
        const auto amp = form.find('&');
        const std::string_view pair = form.substr(0, amp);
        form = amp == std::string_view::npos ? std::string_view{} : form.substr(amp + 1);
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        const std::optional<std::string> key = Decode(pair.substr(0, eq));
        if (!key)
            return Refusal{400, std::string("a % in the ") + (fromBody ? "body" : "query") +
                                    " must be followed by two hexadecimal digits"};
        const auto known = std::find(std::begin(Known), std::end(Known), *key);
        if (known == std::end(Known)) continue;
        Given& slot = given[std::size_t(known - std::begin(Known))];
        slot.raw = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        ++slot.count;
        (fromBody ? slot.inBody : slot.inQuery) = true;
    }
    return std::nullopt;
}

std::string Missing(Parameter key) {
    switch (key) {
        case Parameter::Type:
            return "the chart type (cht=qr) is missing";
        case Parameter::Size:
            return "the picture size (chs=WIDTHxHEIGHT) is missing";
        default:
            return "there is no text to encode (chl is missing or empty)";
    }
}

// The value a parameter left out stands for; nullopt for those that are required.
std::optional<std::string> Default(Parameter key, std::optional<ChartFormat> pathFormat) {
    switch (key) {
        case Parameter::Type:
        case Parameter::Size:
        case Parameter::Data:
            return std::nullopt;
        case Parameter::Level:
            return "L|" + std::to_string(DefaultMargin);
        case Parameter::Charset:
            return "UTF-8";
        case Parameter::Eci:
            return "auto";
        case Parameter::DarkColour:
            return "000000";
        case Parameter::Fill:
            return "bg,s,FFFFFF";
        case Parameter::Format:
            return pathFormat ? std::string(FormatName(*pathFormat)) + ", from the path" : "png";
    }
    return std::nullopt;
}

// Kept out of line: GCC 12, inlining it into Judge, takes a returned message's short-string buffer for
// uninitialized (-Wmaybe-uninitialized, a false positive).
[[gnu::noinline]] Fault Interpret(Parameter key, std::string value, std::optional<ChartFormat> pathFormat,
                                  ChartRequest& request) {
    switch (key) {
        case Parameter::Type:
            if (value != "qr") return "the chart type (cht) must be qr";
            return std::nullopt;
        case Parameter::Size:
            return ParseSize(value, request);
        case Parameter::Data:
            if (value.empty()) return Missing(key);
            request.Data = std::move(value);
            return std::nullopt;
        case Parameter::Level:
            return ParseLevelAndMargin(value, request);
        case Parameter::Charset:
            return ParseCharset(value, request);
        case Parameter::Eci:
            return ParseEci(value, request);
        case Parameter::DarkColour:
            return ParseDarkColour(value, request);
        case Parameter::Fill:
            return ParseFill(value, request);
        case Parameter::Format:
            return ParseFormat(value, pathFormat, request);
    }
    return std::nullopt;
}

// The verdict on parameter i, setting its field of request when it is accepted.
ParameterVerdict Judge(std::size_t i, const Given& given, std::optional<ChartFormat> pathFormat,
                       ChartRequest& request) {
    const Parameter key = Parameter(i);
    const std::string name(Known[i]);
    const auto refused = [&](std::string why) {
        return ParameterVerdict{Known[i], ParameterVerdict::Outcome::Refused, std::move(why)};
    };
    if (given.count == 0) {
        if (auto value = Default(key, pathFormat))
            return ParameterVerdict{Known[i], ParameterVerdict::Outcome::Defaulted, std::move(*value)};
        return refused(Missing(key));
    }
    if (given.count > 1)
        return refused(given.inQuery && given.inBody ? "the query and the body both give " + name
                       : given.inBody                ? "the body gives " + name + " more than once"
                                                     : "the query gives " + name + " more than once");
    std::optional<std::string> value = Decode(given.raw);
    if (!value) return refused("a % in " + name + " must be followed by two hexadecimal digits");
    if (Fault fault = Interpret(key, std::move(*value), pathFormat, request)) return refused(std::move(*fault));
    return ParameterVerdict{Known[i], ParameterVerdict::Outcome::Accepted, {}};
}

}  // namespace

Refusal BodyTooLong() {
    return Refusal{413, "the request body is longer than " + std::to_string(MaxBodyBytes / 1024) + " KiB"};
}

const ParameterVerdict* ChartParameters::FirstRefusal() const noexcept {
    for (const ParameterVerdict& verdict : Verdicts)
        if (verdict.Result == ParameterVerdict::Outcome::Refused) return &verdict;
    return nullptr;
}

ChartParameters ReadChartParameters(std::string_view query, std::string_view body,
                                    std::optional<ChartFormat> pathFormat) {
    ChartParameters parameters;
    if (query.size() > MaxQueryBytes) {
        parameters.Unread = Refusal{414, "the query is longer than " + std::to_string(MaxQueryBytes) + " bytes"};
        return parameters;
    }
    if (body.size() > MaxBodyBytes) {
        parameters.Unread = BodyTooLong();
        return parameters;
    }
    std::array<Given, std::size(Known)> given{};
    parameters.Unread = CollectPairs(query, false, given);
    if (!parameters.Unread) parameters.Unread = CollectPairs(body, true, given);
    if (parameters.Unread) return parameters;

    ChartRequest& request = parameters.Request;
    if (pathFormat) request.Format = *pathFormat;
    parameters.Verdicts.reserve(std::size(Known));
    for (std::size_t i = 0; i < std::size(Known); ++i)
        parameters.Verdicts.push_back(Judge(i, given[i], pathFormat, request));
    return parameters;
}

}  // namespace tilemint::chartd
