/*
 * Trims UTF-16 text, parses it as an integer and converts it to UTF-8. StrToInt calls ToNarrow
 * only to quote the text in its error; the digits it parses are narrowed one by one after a range
 * check.
 */
#include "platform/Text.hpp"

#include "platform/Errors.hpp"

#include <charconv>
#include <system_error>

namespace tilemint {

std::u16string Trim(std::u16string_view text) {
    std::size_t first = 0, last = text.size();
    while (first < last && text[first] <= u' ') ++first;
    while (last > first && text[last - 1] <= u' ') --last;
    return std::u16string(text.substr(first, last - first));
}

std::int32_t StrToInt(std::u16string_view text) {
    auto fail = [&]() -> ConvertError {
        return ConvertError("''" + ToNarrow(text) + "'' is not a valid integer value");
    };
    // An optional sign, then only ASCII digits: narrowed as they are, for std::from_chars, which takes no "+".
    std::string narrow;
    std::size_t i = 0;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        if (text[i] == u'-') narrow += '-';
        ++i;
    }
    // Reached with empty text or a lone sign.
    if (i == text.size()) throw fail();
    for (; i < text.size(); ++i) {
        if (text[i] < u'0' || text[i] > u'9') throw fail();
        narrow += static_cast<char>(text[i]);
    }
    std::int32_t value = 0;
    // A value out of range is reported through error: "2147483648" fails, "-2147483648" passes.
    const auto [end, error] = std::from_chars(narrow.data(), narrow.data() + narrow.size(), value);
    if (error != std::errc{} || end != narrow.data() + narrow.size()) throw fail();
    return value;
}

std::string ToNarrow(std::u16string_view text) {
    std::string out;
    // Three bytes a unit is the most needed, as a surrogate pair makes four bytes from two units.
    out.reserve(text.size() * 3);
    auto put = [&out](char32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The low half is then
            // skipped.
            put(0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // Catches a high surrogate with no low one after it, and a low one on its own.
            put(0xFFFD);
        } else {
            put(c);
        }
    }
    return out;
}

}  // namespace tilemint
