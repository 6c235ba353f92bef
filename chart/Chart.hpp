#pragma once
// The chart request: its address, the form encoding of the data, and fetching it into a stream.

#include "chart/Levels.hpp"
#include "chart/ServiceAddress.hpp"
#include "chart/download/Fetch.hpp"
#include "platform/Stream.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace tilemint {

// Path and query appended to the service address, a printf format (NUL-terminated): width, height,
// level letter, encoded data.
inline constexpr std::string_view ChartUrlFormat = "/chart?chs=%dx%d&cht=qr&chld=%s&chl=%s";

// Form encoding of text up to its end or its first zero byte: letters, digits and ! $ ' ( ) * - . @ _
// unchanged, the blank as "+", every other byte as "%" and two upper-case hex digits. At most three
// output bytes per input byte. Cannot fail.
std::string EncodeQueryText(std::string_view text);

// The address of the request for a width x height picture at level level (0..3) of data (UTF-16),
// at the service serviceAddress ("http[s]://host[:port]", no trailing slash). data is sent as UTF-8.
// Throws tilemint::Error for a level above 3; cannot fail otherwise.
std::string ChartRequestUrl(std::uint16_t width, std::uint16_t height, LevelIndex level, std::u16string_view data,
                            std::string_view serviceAddress = ChartServiceAddress);

// Builds the request's address and fetches it into stream with FetchUrl, whose outcome it returns; errors
// from the stream pass on.
FetchOutcome FetchQrCode(std::uint16_t width, std::uint16_t height, LevelIndex level, std::u16string_view data,
                         Stream& stream, std::string_view serviceAddress = ChartServiceAddress);

}  // namespace tilemint
