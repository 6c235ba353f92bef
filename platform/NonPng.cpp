/*
 * Turns the bytes of a non-PNG answer into a one-line message. The bytes are decoded strictly to
 * code points, so that searching, trimming and cutting work on whole characters, and the chosen
 * words are encoded back to UTF-8 at the end. The first non-blank character decides the path: '<'
 * leads to the title search, anything else to the first line with words. Both paths pass through
 * Clean, and an empty result at any stage selects the fixed ending instead.
 */
#include "platform/NonPng.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

namespace tilemint {
namespace {

constexpr std::string_view Lead = "The answer is not a PNG picture: ";
constexpr std::string_view NoWords = "its header is invalid.";

// Code points of Bytes, or nothing when they hold a NUL or a malformed sequence; a sequence cut short by
// the end is dropped when Cut says the bytes were cut there.
std::optional<std::u32string> DecodeUtf8(std::span<const std::uint8_t> bytes, bool cut) {
    std::u32string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::uint8_t lead = bytes[i];
        if (lead == 0) return std::nullopt;
        if (lead < 0x80) {
            out += lead;
            ++i;
            continue;
        }
        std::size_t length = 0;
        // The smallest code point that needs this length; anything below it is an overlong form.
        // C0 80, for example, decodes to 0, under 0x80, and is refused.
        char32_t point = 0, least = 0;
        if ((lead & 0xE0) == 0xC0) {
            length = 2, point = lead & 0x1F, least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, point = lead & 0x0F, least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, point = lead & 0x07, least = 0x10000;
        } else {
            return std::nullopt;
        }
        const std::size_t available = std::min(length, bytes.size() - i);
        for (std::size_t k = 1; k < available; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) return std::nullopt;
            point = point << 6 | (bytes[i + k] & 0x3F);
        }
        // Continuation bytes that are present have already been checked, so a cut excuses only
        // missing bytes, not wrong ones. E2 82 at the end is dropped when cut, and otherwise makes
        // the whole text invalid.
        if (available < length) {
            if (cut) break;
            return std::nullopt;
        }
        if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return std::nullopt;
        out += point;
        i += length;
    }
    return out;
}

// Does no validation: the code points must be valid already, as DecodeUtf8 and DecodeReferences
// ensure. U+00E9 becomes C3 A9: 0xC0 | 3, then 0x80 | 0x29.
std::string EncodeUtf8(std::u32string_view text) {
    std::string out;
    for (const char32_t c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | c >> 12);
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | c >> 18);
            out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Includes the no-break space and U+FEFF, so a byte order mark ahead of '<' doesn't hide markup.
bool IsBlank(char32_t c) {
    return c == ' ' || (c >= '\t' && c <= '\r') || c == 0xA0 || c == 0xFEFF;
}

// Control characters, and the invisible marks that reorder the text shown around them.
bool IsControl(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

char32_t AsciiLower(char32_t c) {
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

// Where Word (lower-case ASCII) starts in Text at From or after, ignoring case.
std::size_t Find(std::u32string_view text, std::string_view word, std::size_t from) {
    // Adding to i rather than subtracting the word's size from the text's keeps the unsigned
    // arithmetic from wrapping when the text is shorter than the word.
    for (std::size_t i = from; i + word.size() <= text.size(); ++i)
        if (std::equal(word.begin(), word.end(), text.begin() + static_cast<std::ptrdiff_t>(i),
                       [](char w, char32_t t) { return static_cast<char32_t>(w) == AsciiLower(t); }))
            return i;
    return std::u32string_view::npos;
}

// Text with "&amp;", "&#233;", "&#xE9;" and the like replaced by their characters; unknown ones stay.
std::u32string DecodeReferences(std::u32string_view text) {
    static constexpr std::pair<std::string_view, char32_t> Named[] = {{"amp", '&'},  {"lt", '<'},    {"gt", '>'},
                                                                      {"quot", '"'}, {"apos", '\''}, {"nbsp", 0xA0}};
    std::u32string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::size_t end = text[i] == '&' ? text.find(';', i) : std::u32string_view::npos;
        // The limit still admits the longest plain numeric forms, such as "&#x10FFFF;" with its
        // semicolon at distance 9, while a stray '&' isn't paired with a distant semicolon.
        if (end == std::u32string_view::npos || end - i > 10) {
            out += text[i];
            continue;
        }
        const std::u32string_view name = text.substr(i + 1, end - i - 1);
        std::optional<char32_t> decoded;
        if (name.size() > 1 && name[0] == '#') {
            const bool hex = name[1] == 'x' || name[1] == 'X';
            char32_t value = 0;
            // At least one digit must follow the prefix, so "&#x;" stays as written.
            bool digits = name.size() > (hex ? 2u : 1u);
            for (const char32_t c : name.substr(hex ? 2 : 1)) {
                const int digit = c >= '0' && c <= '9'          ? static_cast<int>(c - '0')
                                  : hex && c >= 'a' && c <= 'f' ? static_cast<int>(c - 'a' + 10)
                                  : hex && c >= 'A' && c <= 'F' ? static_cast<int>(c - 'A' + 10)
                                                                : -1;
                // Testing value before it is multiplied stops long digit strings from overflowing:
                // it can reach at most 0x10FFFF * 16 + 15. For "&#xE9;" it goes 14, then 14 * 16 +
                // 9 = 233.
                if (digit < 0 || value > 0x10FFFF) digits = false;
                if (!digits) break;
                value = value * (hex ? 16 : 10) + static_cast<char32_t>(digit);
            }
            if (digits && value != 0 && value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF)) decoded = value;
        } else {
            for (const auto& [word, c] : Named)
                if (name.size() == word.size() && std::equal(word.begin(), word.end(), name.begin())) decoded = c;
        }
        // Only the '&' is copied and the scan resumes right after it, so a real reference inside
        // the rejected span is still found: "& &amp;" gives "& &".
        if (!decoded) {
            out += text[i];
            continue;
        }
        out += *decoded;
        // Skips to the semicolon, and the decoded character isn't scanned again: "&amp;lt;"
        // becomes "&lt;", not "<".
        i = end;
    }
    return out;
}

// Words fit for a message: runs of blanks as one space, control characters gone, trimmed and cut.
std::u32string Clean(std::u32string_view text) {
    std::u32string out;
    for (const char32_t c : text) {
        // Blanks are tested before controls because tab and line breaks are both; they must
        // separate words, not vanish and join them.
        if (IsBlank(c)) {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else if (!IsControl(c)) {
            out += c;
        }
    }
    // Counts code points, not bytes. The ellipsis comes on top of the limit, and one pop_back is
    // enough since runs of blanks are already single spaces.
    if (out.size() > NonPngWordsLimit) {
        out.resize(NonPngWordsLimit);
        if (out.back() == ' ') out.pop_back();
        out += U'\u2026';
    } else if (!out.empty() && out.back() == ' ') {
        out.pop_back();
    }
    return out;
}

std::u32string Title(std::u32string_view markup) {
    for (std::size_t at = Find(markup, "<title", 0); at != std::u32string_view::npos;
         at = Find(markup, "<title", at + 1)) {
        const std::size_t after = at + 6;
        if (after < markup.size() && markup[after] != '>' && !IsBlank(markup[after])) continue;  // <titles>
        const std::size_t open = markup.find('>', after);
        // A tag that never closes gives no title, whereas a missing "</title" lets the title run
        // to the end of the text read.
        if (open == std::u32string_view::npos) return {};
        const std::size_t close = Find(markup, "</title", open + 1);
        // References are decoded before cleaning, so that a "&nbsp;" or "&#10;" is collapsed and
        // an encoded control character is removed like a literal one.
        return Clean(DecodeReferences(markup.substr(
            open + 1, close == std::u32string_view::npos ? std::u32string_view::npos : close - open - 1)));
    }
    return {};
}

// A line counts as blank if nothing is left after Clean, so one of control characters alone is
// skipped too. The '\r' of a CRLF ending is trimmed as a blank: "\r\n Busy\r\n" gives "Busy".
std::u32string FirstLine(std::u32string_view text) {
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::u32string line = Clean(text.substr(start, end - start));
        if (!line.empty()) return line;
        start = end + 1;
    }
    return {};
}

}  // namespace

std::string DescribeNonPng(std::span<const std::uint8_t> bytes) {
    // Tells DecodeUtf8 whether an incomplete last character comes from the read limit or from the
    // answer itself.
    const bool cut = bytes.size() > NonPngReadLimit;
    const auto text = DecodeUtf8(bytes.first(std::min(bytes.size(), NonPngReadLimit)), cut);
    std::u32string words;
    if (text) {
        const auto first = std::find_if_not(text->begin(), text->end(), IsBlank);
        // Markup without a usable title doesn't fall back to its first line, which would put tags
        // in the message.
        words = first != text->end() && *first == '<' ? Title(*text) : FirstLine(*text);
    }
    return std::string(Lead) + (words.empty() ? std::string(NoWords) : EncodeUtf8(words));
}

}  // namespace tilemint
