/*
 * Turns the raw query and body into one verdict for each known parameter and the request those
 * verdicts fill. A first pass splits both texts into pairs and notes, for each row of the
 * parameter table, the last raw value, how often it came and from where; a second pass decodes and
 * reads the values in table order. Both texts must be collected before anything is judged, because
 * a parameter given in each of them is refused. An oversized text or a broken escape in a key ends
 * the reading with no verdicts, while a bad value costs its own parameter a refusal and the others
 * are still judged.
 */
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

// Folds only A to Z, whatever the process locale, and compares all other bytes as they are.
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

// Splits at the first x, so "300x200" gives width 300 and height 200. Without an x both halves
// count as unreadable and share the one refusal. The fields are written only once both numbers are
// good, so a refused size changes nothing in request.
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

// "Q|10" splits at index 1 into the letter "Q" and the margin 10. The letter must be upper case
// and stand alone before the bar. Level is written before the margin is read, so a refusal over
// the margin leaves the new level in request.
Fault ParseLevelAndMargin(std::string_view value, ChartRequest& request) {
    const auto bad = [] {
        return "the error correction level (chld) must be L, M, Q or H, optionally followed by | and a margin from 0 "
               "to " +
               std::to_string(MaxMargin);
    };
    const auto bar = value.find('|');
    // With no bar, find gives npos and substr takes the whole value as the letter.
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
        return bad();
    // A letter alone leaves Margin at the value request already holds.
    if (bar == std::string_view::npos) return std::nullopt;
    const auto margin = ParseDecimal(value.substr(bar + 1), 0, MaxMargin, DecimalDigits(MaxMargin));
    if (!margin) return bad();
    request.Margin = *margin;
    return std::nullopt;
}

// Exactly RRGGBB or RRGGBBAA, hexadecimal digits of either case.
std::optional<Colour> ParseColour(std::string_view text) {
    // Only even lengths pass, which is what lets the loop below read text[i + 1] without a check
    // of its own.
    if (text.size() != 6 && text.size() != 8) return std::nullopt;
    // The fourth channel starts at 255, so six digits give an opaque colour: "FF0000" becomes 255,
    // 0, 0, 255, while "FF000080" ends in 8 * 16 + 0 = 128.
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
    // The first substr is clamped to the length of value, so a short value just fails the
    // comparison. The second runs only after the prefix matched, when its start is known to be
    // within value.
    const auto colour = value.substr(0, solidBackground.size()) == solidBackground
                            ? ParseColour(value.substr(solidBackground.size()))
                            : std::nullopt;
    if (!colour) return "the background (chf) must be bg,s, and a colour RRGGBB or RRGGBBAA in hexadecimal";
    request.Light = *colour;
    return std::nullopt;
}

// "a, b, ... or z" of the format names.
std::string FormatChoices() {
    std::string choices;
    for (std::size_t i = 0; i < std::size(FormatNames); ++i) {
        if (i > 0) choices += i + 1 == std::size(FormatNames) ? " or " : ", ";
        choices += FormatNames[i];
    }
    return choices;
}

Fault ParseFormat(std::string_view value, std::optional<ChartFormat> pathFormat, ChartRequest& request) {
    const auto named = std::find(std::begin(FormatNames), std::end(FormatNames), value);
    if (named == std::end(FormatNames)) return "the output format (chof) must be " + FormatChoices();
    // The position of a name in FormatNames is taken as the enumerator's value, so the names and
    // the enumerators of ChartFormat must stay in the same order.
    const ChartFormat format = ChartFormat(named - std::begin(FormatNames));
    // A chof that repeats the path's format is accepted; only a different one is refused.
    if (pathFormat && *pathFormat != format)
        return "the output format (chof) differs from the path's ." + std::string(FormatName(*pathFormat));
    request.Format = format;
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

// Writes no field, as the request is the same for the one accepted type. The unused parameters are
// there to match the table's Read pointer.
Fault ParseType(std::string value, std::optional<ChartFormat>, ChartRequest&) {
    if (value != "qr") return "the chart type (cht) must be qr";
    return std::nullopt;
}

// Serves both as the table's text for an absent chl and as the refusal of an empty one, so the two
// cases read alike.
constexpr std::string_view NoText = "there is no text to encode (chl is missing or empty)";

// Takes the decoded string by value and moves it into the request, so a long text is not copied
// again.
Fault ParseData(std::string value, std::optional<ChartFormat>, ChartRequest& request) {
    if (value.empty()) return std::string(NoText);
    request.Data = std::move(value);
    return std::nullopt;
}

// A reader that needs neither the whole decoded string nor the path's format.
template <Fault (*Read)(std::string_view, ChartRequest&)>
Fault Plain(std::string value, std::optional<ChartFormat>, ChartRequest& request) {
    // The view points into this call's own value, so a reader wrapped here must not keep it after
    // returning.
    return Read(value, request);
}

Fault ReadFormat(std::string value, std::optional<ChartFormat> pathFormat, ChartRequest& request) {
    return ParseFormat(value, pathFormat, request);
}

// Ignores the path's format, which it takes only to fit the table's Default pointer.
std::string LevelDefault(std::optional<ChartFormat>) {
    return "L|" + std::to_string(DefaultMargin);
}

// Gives "png" when the path names no format, and for a path ending in .svg "svg, from the path".
std::string FormatDefault(std::optional<ChartFormat> pathFormat) {
    return std::string(FormatName(pathFormat.value_or(ChartFormat::Png))) + (pathFormat ? ", from the path" : "");
}

// One row a parameter, in the order the validate report lists them.
struct ParameterRow {
    std::string_view Name;
    // Required parameters: the refusal when it is left out. Others: the value it stands for then
    // (Defaulted's detail), from Default when that depends on the path.
    std::string_view Missing;
    std::string_view Stands;
    std::string (*Default)(std::optional<ChartFormat> pathFormat);
    // Sets its field of the request from the decoded value, or says why the value is refused.
    Fault (*Read)(std::string value, std::optional<ChartFormat> pathFormat, ChartRequest& request);
};

// A default here is only text for the report: Judge writes no field for an absent parameter, so
// these texts must agree with the values a new ChartRequest starts with. A row needs either
// Missing or a default, since an empty Missing is what marks a parameter as optional. A row's
// index is also its slot in the array of Given.
constexpr ParameterRow Parameters[] = {
    {"cht", "the chart type (cht=qr) is missing", {}, nullptr, ParseType},
    {"chs", "the picture size (chs=WIDTHxHEIGHT) is missing", {}, nullptr, Plain<ParseSize>},
    {"chl", NoText, {}, nullptr, ParseData},
    {"chld", {}, {}, LevelDefault, Plain<ParseLevelAndMargin>},
    {"choe", {}, "UTF-8", nullptr, Plain<ParseCharset>},
    {"eci", {}, "auto", nullptr, Plain<ParseEci>},
    {"chco", {}, "000000", nullptr, Plain<ParseDarkColour>},
    {"chf", {}, "bg,s,FFFFFF", nullptr, Plain<ParseFill>},
    {"chof", {}, {}, FormatDefault, ReadFormat},
};
constexpr std::size_t ParameterCount = std::size(Parameters);

struct Given {
    // A view into the caller's query or body, which must therefore outlive the judging.
    std::string_view raw;  // the value of the last one seen, still form-encoded
    int count = 0;
    bool inQuery = false;
    bool inBody = false;
};

// Where the first byte that form decoding changes ("+" or "%") is in encoded; its size when there is none.
std::size_t FirstEncoded(std::string_view encoded) noexcept {
    std::size_t i = 0;
    while (i < encoded.size() && encoded[i] != '+' && encoded[i] != '%') ++i;
    return i;
}

// Undoes form encoding: "+" becomes a blank and "%XX" (either case of hex digit) the byte XX; every
// other byte stays. nullopt for a "%" not followed by two hex digits.
std::optional<std::string> Decode(std::string_view encoded) {
    // For "a+b%2F" the loop copies "a", adds a blank, copies "b", then turns 2F into 2 * 16 + 15 =
    // 47, the slash, and returns "a b/".
    std::size_t plain = FirstEncoded(encoded);
    std::string out;
    // Decoding never makes text longer, so this one reservation is enough.
    out.reserve(encoded.size());
    // The stretches between encoded bytes are copied whole.
    while (true) {
        out.append(encoded.substr(0, plain));
        encoded.remove_prefix(plain);
        // Tested after each plain stretch is copied, so encoded[0] below exists and is a "+" or a
        // "%".
        if (encoded.empty()) return out;
        if (encoded[0] == '+') {
            out.push_back(' ');
            encoded.remove_prefix(1);
        } else {
            // The length is tested first, so a "%" or "%2" at the end is refused without reading
            // past it.
            if (encoded.size() < 3 || HexValue(encoded[1]) < 0 || HexValue(encoded[2]) < 0) return std::nullopt;
            out.push_back(char(HexValue(encoded[1]) * 16 + HexValue(encoded[2])));
            encoded.remove_prefix(3);
        }
        plain = FirstEncoded(encoded);
    }
}

// Collects the known pairs of form into given; the refusal when a key has a broken % escape.
std::optional<Refusal> CollectPairs(std::string_view form, bool fromBody, std::array<Given, ParameterCount>& given) {
    while (!form.empty()) {
        const auto amp = form.find('&');
        const std::string_view pair = form.substr(0, amp);
        // form moves on before the pair is looked at, so skipping the empty pair in "a=1&&b=2"
        // cannot loop forever.
        form = amp == std::string_view::npos ? std::string_view{} : form.substr(amp + 1);
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        // A key is decoded only when it has something to decode, as the known ones are sent plain.
        std::string_view key = pair.substr(0, eq);
        // Declared outside the if because key may view this string until the lookup below is done.
        std::optional<std::string> decoded;
        if (FirstEncoded(key) != key.size()) {
            decoded = Decode(key);
            if (!decoded)
                return Refusal{400, std::string("a % in the ") + (fromBody ? "body" : "query") +
                                        " must be followed by two hexadecimal digits"};
            key = *decoded;
        }
        // The lookup uses the decoded key, so "ch%6C" (6 * 16 + 12 = 108, the letter l) counts as
        // chl and cannot slip past the check for repeats.
        const auto known = std::find_if(std::begin(Parameters), std::end(Parameters),
                                        [&](const ParameterRow& row) { return row.Name == key; });
        if (known == std::end(Parameters)) continue;
        Given& slot = given[std::size_t(known - std::begin(Parameters))];
        // A key without "=" gets an empty value, so "chl" reads like "chl=". A repeat overwrites
        // the earlier value, which does no harm as Judge refuses any count above one.
        slot.raw = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        ++slot.count;
        (fromBody ? slot.inBody : slot.inQuery) = true;
    }
    return std::nullopt;
}

// The verdict on parameter row, setting its field of request when it is accepted.
ParameterVerdict Judge(const ParameterRow& row, const Given& given, std::optional<ChartFormat> pathFormat,
                       ChartRequest& request) {
    const std::string_view name = row.Name;
    const auto refused = [&](std::string why) {
        return ParameterVerdict{row.Name, ParameterVerdict::Outcome::Refused, std::move(why)};
    };
    if (given.count == 0) {
        if (!row.Missing.empty()) return refused(std::string(row.Missing));
        return ParameterVerdict{row.Name, ParameterVerdict::Outcome::Defaulted,
                                row.Default ? row.Default(pathFormat) : std::string(row.Stands)};
    }
    // Repeats are refused before decoding, even when the values are equal. When both texts give
    // the parameter, that reason wins over a repeat within one of them.
    if (given.count > 1)
        return refused(given.inQuery && given.inBody ? "the query and the body both give " + std::string(name)
                       : given.inBody                ? "the body gives " + std::string(name) + " more than once"
                                                     : "the query gives " + std::string(name) + " more than once");
    std::optional<std::string> value = Decode(given.raw);
    if (!value) return refused("a % in " + std::string(name) + " must be followed by two hexadecimal digits");
    // A reader returns nullopt for success, so the branch is taken only when there is a reason to
    // refuse.
    if (Fault fault = row.Read(std::move(*value), pathFormat, request)) return refused(std::move(*fault));
    return ParameterVerdict{row.Name, ParameterVerdict::Outcome::Accepted, {}};
}

}  // namespace

// The division drops any remainder, so the message is exact only while MaxBodyBytes is a multiple
// of 1024.
Refusal BodyTooLong() {
    return Refusal{413, "the request body is longer than " + std::to_string(MaxBodyBytes / 1024) + " KiB"};
}

// The pointer leads into Verdicts and is good only while that vector is neither changed nor
// destroyed.
const ParameterVerdict* ChartParameters::FirstRefusal() const noexcept {
    for (const ParameterVerdict& verdict : Verdicts)
        if (verdict.Result == ParameterVerdict::Outcome::Refused) return &verdict;
    return nullptr;
}

ChartParameters ReadChartParameters(std::string_view query, std::string_view body,
                                    std::optional<ChartFormat> pathFormat) {
    ChartParameters parameters;
    // Both limits apply to the text as sent, still encoded, and are checked before any of it is
    // scanned.
    if (query.size() > MaxQueryBytes) {
        parameters.Unread = Refusal{414, "the query is longer than " + std::to_string(MaxQueryBytes) + " bytes"};
        return parameters;
    }
    if (body.size() > MaxBodyBytes) {
        parameters.Unread = BodyTooLong();
        return parameters;
    }
    std::array<Given, ParameterCount> given{};
    parameters.Unread = CollectPairs(query, false, given);
    // The body is scanned only if the query was readable, so a broken key in the query is the one
    // reported.
    if (!parameters.Unread) parameters.Unread = CollectPairs(body, true, given);
    if (parameters.Unread) return parameters;

    ChartRequest& request = parameters.Request;
    // Set before judging, so that an absent chof, which writes nothing, leaves the path's format
    // in place.
    if (pathFormat) request.Format = *pathFormat;
    parameters.Verdicts.reserve(ParameterCount);
    for (std::size_t i = 0; i < ParameterCount; ++i)
        parameters.Verdicts.push_back(Judge(Parameters[i], given[i], pathFormat, request));
    return parameters;
}

}  // namespace tilemint::chartd
