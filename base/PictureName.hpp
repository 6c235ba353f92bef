// The accessible name of a QR code picture, from the text it holds: the window names its picture so,
// and the service titles its SVG pictures so.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tilemint::base {

// The most UTF-16 code units of the text that a picture's name keeps.
inline constexpr std::size_t PictureNameLength = 40;

// True for the UTF-16 code units that PictureName folds as white space: the ones QChar::isSpace
// knows (tab to carriage return, blank, U+0085, U+00A0 and Unicode's space, line and paragraph
// separators), so that the name is the one QString::simplified gave.
constexpr bool IsFoldedSpace(char16_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// "QR code: " and text (UTF-16) with its leading and trailing white space dropped and each run of it
// inside made one blank (IsFoldedSpace), cut after PictureNameLength code units with "…" (U+2026)
// appended, one unit sooner where the cut would split a surrogate pair; "QR code" alone when nothing
// but white space is left. Any text is taken; lone surrogates pass through as they are.
inline std::u16string PictureName(std::u16string_view text) {
    std::u16string folded;
    folded.reserve(text.size() < PictureNameLength ? text.size() : PictureNameLength + 1);
    bool blank = false;
    for (const char16_t c : text) {
        if (IsFoldedSpace(c)) {
            blank = !folded.empty();
            continue;
        }
        if (blank) folded.push_back(u' ');
        blank = false;
        folded.push_back(c);
        if (folded.size() > PictureNameLength) break;  // enough to know it is cut
    }
    if (folded.empty()) return u"QR code";
    if (folded.size() > PictureNameLength) {
        std::size_t keep = PictureNameLength;
        if (folded[keep - 1] >= 0xD800 && folded[keep - 1] <= 0xDBFF) --keep;
        folded.resize(keep);
        folded.push_back(u'\u2026');
    }
    return u"QR code: " + folded;
}

}  // namespace tilemint::base
