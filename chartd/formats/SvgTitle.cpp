/*
 * Makes a picture's title from the raw bytes of a request. The text is first tested for secrets,
 * then decoded to UTF-16 for base::PictureName, and the resulting name is walked once to join
 * surrogate pairs, escape markup and encode UTF-8. Malformed input is not an error: it turns into
 * U+FFFD on the way in or on the way out.
 */
#include "chartd/formats/SvgTitle.hpp"

#include "chartd/request/Secrets.hpp"

#include "base/PictureName.hpp"

#include <cstdint>

namespace tilemint::chartd {
namespace {

constexpr char32_t Replacement = 0xFFFD;

// UTF-8 to UTF-16, each maximal ill-formed part becoming U+FFFD as WHATWG's decoder does it.
std::u16string ToUtf16(std::string_view utf8) {
    std::u16string out;
    // Enough for any input: four bytes become at most two units, and each shorter or broken
    // sequence becomes one.
    out.reserve(utf8.size());
    const auto put = [&](char32_t c) {
        if (c >= 0x10000) {
            // U+1F600 less 0x10000 is 0xF600, which splits into D83D and DE00.
            out.push_back(char16_t(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(char16_t(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(char16_t(c));
        }
    };
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = std::uint8_t(utf8[i]);
        if (lead < 0x80) {
            put(lead);
            ++i;
            continue;
        }
        int more = 0;
        char32_t c = 0;
        std::uint8_t low = 0x80, high = 0xBF;  // the allowed range of the second byte
        // A lead byte that fits no branch, such as a stray 0x80 or 0xC0, leaves more at 0 and
        // becomes one U+FFFD.
        if (lead >= 0xC2 && lead <= 0xDF) {
            more = 1, c = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            more = 2, c = lead & 0x0F;
            // The narrower ranges keep out overlong forms after E0 and F0, surrogates after ED and
            // values above U+10FFFF after F4.
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            more = 3, c = lead & 0x07;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        }
        ++i;
        bool whole = more > 0;
        for (int k = 0; k < more; ++k, low = 0x80, high = 0xBF) {
            const auto next = i < utf8.size() ? std::uint8_t(utf8[i]) : 0;
            // The offending byte is not consumed, so it is read again as a lead: E2 82 41 gives
            // U+FFFD and then A.
            if (i >= utf8.size() || next < low || next > high) {
                whole = false;
                break;
            }
            c = (c << 6) | (next & 0x3F);
            ++i;
        }
        put(whole ? c : Replacement);
    }
    return out;
}

bool AllowedInXml(char32_t c) {
    return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           c >= 0x10000;
}

void AppendUtf8(std::string& out, char32_t c) {
    // Done before the length is chosen, so a control character such as 0x01 goes out as the three
    // bytes of U+FFFD.
    if (!AllowedInXml(c)) c = Replacement;
    if (c < 0x80) {
        out.push_back(char(c));
    } else if (c < 0x800) {
        out.push_back(char(0xC0 | (c >> 6)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(char(0xE0 | (c >> 12)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (c >> 18)));
        out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    }
}

}  // namespace

std::string SvgTitle(std::string_view data) {
    // Tested before anything is converted, so that no part of such a text reaches the output.
    if (LooksLikeSecret(data)) return "QR code";
    const std::u16string name = base::PictureName(ToUtf16(data));
    std::string out;
    out.reserve(name.size() + 16);
    for (std::size_t i = 0; i < name.size(); ++i) {
        char32_t c = name[i];
        // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600, and the ++i steps over its
        // second half. A half without its partner falls to the next branch.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF)
            c = 0x10000 + ((c - 0xD800) << 10) + (name[++i] - 0xDC00);
        else if (c >= 0xD800 && c <= 0xDFFF)
            c = Replacement;
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                AppendUtf8(out, c);
        }
    }
    return out;
}

}  // namespace tilemint::chartd
