#pragma once
// The sample request: what the window asks for as it opens (the sample text, 300 × 300, level L).

#include <string_view>

namespace tilemint::test {

inline constexpr std::string_view SampleTarget = "/chart?chs=300x300&cht=qr&chld=L&chl=Sample+Data%0D%0A";
// Its query alone.
inline constexpr std::string_view SampleQuery = SampleTarget.substr(SampleTarget.find('?') + 1);

}  // namespace tilemint::test
