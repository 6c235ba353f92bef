#pragma once
// UTF-8 and UTF-16 text as the Win32 calls take it.

#include <string>
#include <string_view>

namespace tilemint::win {

// UTF-8 to UTF-16 (wchar_t) with MultiByteToWideChar; a byte sequence that is not UTF-8 becomes U+FFFD.
std::wstring Widen(std::string_view text);

// UTF-16 (wchar_t) as the std::u16string the shared code takes, unit for unit.
inline std::u16string ToU16(std::wstring_view text) {
    return std::u16string(text.begin(), text.end());
}

}  // namespace tilemint::win
