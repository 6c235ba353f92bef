/*
 * Reads a raw query string into a ChartRequest in a single left-to-right pass, and derives a cache
 * key and a secrecy verdict from the finished data. Each pair is cut out of the raw text before it
 * is decoded, and the decoded value goes to a small parser that checks it and writes into the
 * request being built. Bad input leaves as a RequestError, so a caller receives a complete request
 * or none. The functions share no state beyond their arguments.
 */
#include "chartd/Query.hpp"

#include <cctype>

#include <optional>

namespace tilemint::chartd {
namespace {

// Returns -1 for anything but a hex digit, which FormDecode tests before it combines two digits.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Folds ASCII letters by hand, so the result does not depend on the locale; other bytes must match
// exactly.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Digits only, at most maxDigits of them (so no overflow), value within [low, high].
std::optional<int> ParseBoundedDecimal(std::string_view text, int low, int high, std::size_t maxDigits) {
    // The length test counts leading zeros: with four digits allowed, 0100 reads as 100 and 00100
    // is refused.
    if (text.empty() || text.size() > maxDigits) return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value < low || value > high) return std::nullopt;
    return value;
}

void ParseSize(std::string_view value, ChartRequest& request) {
    const auto x = value.find('x');
    const auto bad = [] {
        return RequestError(400, "chs must be WIDTHxHEIGHT, each a whole number from 1 to " + std::to_string(MaxSide));
    };
    // Only the first x splits, so 300x200x1 leaves 200x1 for the height, which fails on its x.
    if (x == std::string_view::npos) throw bad();
    const auto width = ParseBoundedDecimal(value.substr(0, x), 1, MaxSide, 4);
    const auto height = ParseBoundedDecimal(value.substr(x + 1), 1, MaxSide, 4);
    if (!width || !height) throw bad();
    request.Width = *width;
    request.Height = *height;
}

void ParseLevelAndMargin(std::string_view value, ChartRequest& request) {
    const auto bad = [] {
        return RequestError(400, "chld must be L, M, Q or H, optionally followed by | and a margin from 0 to " +
                                     std::to_string(MaxMargin));
    };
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
        throw bad();
    // Without a bar, substr took the whole value as the letter and the margin keeps its default.
    // With one, a margin must follow: M|2 sets level M and margin 2, while M| is refused.
    if (bar == std::string_view::npos) return;
    const auto margin = ParseBoundedDecimal(value.substr(bar + 1), 0, MaxMargin, 3);
    if (!margin) throw bad();
    request.Margin = *margin;
}

void ParseCharset(std::string_view value, ChartRequest& request) {
    if (EqualsIgnoringCase(value, "UTF-8"))
        request.Charset = Charset::Utf8;
    else if (EqualsIgnoringCase(value, "ISO-8859-1"))
        request.Charset = Charset::Latin1;
    else if (EqualsIgnoringCase(value, "Shift_JIS"))
        request.Charset = Charset::ShiftJis;
    else
        throw RequestError(400, "choe must be UTF-8, ISO-8859-1 or Shift_JIS");
}

}  // namespace

std::string FormDecode(std::string_view encoded) {
    std::string out;
    out.reserve(encoded.size());
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        const char c = encoded[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%') {
            // Since i is below the size, the subtraction cannot wrap, and it keeps both look-ahead
            // reads inside the text: for a trailing %4 it gives 2 and the request is refused.
            if (encoded.size() - i < 3 || HexValue(encoded[i + 1]) < 0 || HexValue(encoded[i + 2]) < 0)
                throw RequestError(400, "a % in the query must be followed by two hexadecimal digits");
            out.push_back(char(HexValue(encoded[i + 1]) * 16 + HexValue(encoded[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

ChartRequest ParseChartQuery(std::string_view query) {
    if (query.size() > MaxQueryBytes)
        throw RequestError(414, "the query is longer than " + std::to_string(MaxQueryBytes) + " bytes");

    ChartRequest request;
    // Flags, because the values cannot show repetition: a first chld=L|4 leaves the request at its
    // defaults.
    bool seenType = false, seenSize = false, seenData = false, seenLevel = false, seenCharset = false;
    const auto once = [](bool& seen, const char* key) {
        if (seen) throw RequestError(400, std::string(key) + " is given more than once");
        seen = true;
    };

    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        // The last pair needs its own case: npos + 1 wraps to 0, which would keep the whole query
        // and loop for ever.
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        // Splitting comes before decoding, so an encoded %26 or %3D stays part of the data, and
        // chl=a=b keeps a=b as its value. The key is decoded too, so %63hs counts as chs.
        const std::string key = FormDecode(pair.substr(0, eq));
        const std::string_view rawValue = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);

        if (key == "cht") {
            once(seenType, "cht");
            if (FormDecode(rawValue) != "qr") throw RequestError(400, "cht must be qr");
        } else if (key == "chs") {
            once(seenSize, "chs");
            // The decoded string is a temporary that lives until this call ends, so the parser
            // must not keep a view of it.
            ParseSize(FormDecode(rawValue), request);
        } else if (key == "chl") {
            once(seenData, "chl");
            request.Data = FormDecode(rawValue);
        } else if (key == "chld") {
            once(seenLevel, "chld");
            ParseLevelAndMargin(FormDecode(rawValue), request);
        } else if (key == "choe") {
            once(seenCharset, "choe");
            ParseCharset(FormDecode(rawValue), request);
        }
    }

    if (!seenType) throw RequestError(400, "cht is missing; it must be qr");
    if (!seenSize) throw RequestError(400, "chs is missing; it must be WIDTHxHEIGHT");
    if (request.Data.empty()) throw RequestError(400, "chl is missing or empty; it holds the text to encode");
    return request;
}

std::string MeaningKey(const ChartRequest& request) {
    std::string key;
    key.reserve(32 + request.Data.size());
    // Two bytes, high one first: a width of 300 becomes 0x01 0x2C. This holds values up to 65535,
    // well above MaxSide and MaxMargin.
    const auto put16 = [&](int value) {
        key.push_back(static_cast<char>(value >> 8));
        key.push_back(static_cast<char>(value));
    };
    put16(request.Width);
    put16(request.Height);
    put16(request.Margin);
    key.push_back(static_cast<char>(request.Level));
    key.push_back(static_cast<char>(request.Charset));
    for (const Colour& colour : {request.Dark, request.Light})
        for (const std::uint8_t channel : {colour.R, colour.G, colour.B, colour.A})
            key.push_back(static_cast<char>(channel));
    const auto size = std::uint32_t(request.Data.size());
    for (int shift = 24; shift >= 0; shift -= 8) key.push_back(static_cast<char>(size >> shift));
    key += request.Data;
    return key;
}

bool LooksLikeSecret(std::string_view data) {
    // The prefix must be given in lower case, as only the data is folded.
    const auto startsWithNoCase = [&](std::string_view prefix) {
        if (data.size() < prefix.size()) return false;
        for (std::size_t i = 0; i < prefix.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(data[i])) != prefix[i]) return false;
        return true;
    };
    if (startsWithNoCase("otpauth://")) return true;
    if (!startsWithNoCase("wifi:")) return false;
    // Fields are "K:value;" with ';', ',', ':' and '\\' escaped by a backslash; P: may stand anywhere.
    for (std::size_t i = 5; i < data.size(); ++i) {
        if (data[i] == '\\') {
            ++i;
            continue;
        }
        // Starting at 5 puts the prefix's colon at i - 1 in the first round, so a password field
        // right after WIFI: is found too.
        const bool fieldStart = data[i - 1] == ':' || data[i - 1] == ';';
        if (fieldStart && (data[i] == 'P' || data[i] == 'p') && i + 1 < data.size() && data[i + 1] == ':') return true;
    }
    return false;
}

}  // namespace tilemint::chartd
