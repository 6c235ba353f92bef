#pragma once
// The decoder's message for an answer that is not a PNG picture, in the answer's own words when it has some.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tilemint {

// Bytes of an answer read for its words; what follows them is never looked at.
inline constexpr std::size_t NonPngReadLimit = 8192;
// Characters of the answer's words kept; longer words are cut there and end in "…".
inline constexpr std::size_t NonPngWordsLimit = 200;

// The message for bytes, which do not begin with the PNG signature. When the first NonPngReadLimit bytes
// are UTF-8 text without NUL, it is "The answer is not a PNG picture: WORDS", WORDS being
//   for markup (its first non-blank character is '<'): the text of its <title> element, character
//     references decoded and each run of white space made one space;
//   for other text: its first line that is not blank;
// with control characters and Unicode direction controls removed, blanks trimmed from both ends, and cut
// to NonPngWordsLimit characters. Anything else (binary data, text that is not UTF-8, markup without a
// title, blank text, no bytes at all) gives "The answer is not a PNG picture: its header is invalid."
// Cannot fail other than by std::bad_alloc.
std::string DescribeNonPng(std::span<const std::uint8_t> bytes);

}  // namespace tilemint
