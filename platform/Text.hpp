#pragma once
// Text and number conversion. Wide text is UTF-16 (std::u16string); narrow text is UTF-8.

#include <cstdint>
#include <string>
#include <string_view>

namespace tilemint {

// text without the characters of code 32 or less (blanks and control characters) at both ends.
std::u16string Trim(std::u16string_view text);

// Converts decimal text, an optional "+" or "-" and at least one digit and nothing else (no blanks),
// to a 32-bit signed integer. Throws ConvertError with the message "''TEXT'' is not a valid integer value"
// (two apostrophes on each side of the given text) on any other text and on a value outside the range.
std::int32_t StrToInt(std::u16string_view text);

// UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD.
// Cannot fail; empty stays empty.
std::string ToNarrow(std::u16string_view text);

}  // namespace tilemint
