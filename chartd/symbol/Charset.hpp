// The text of a request in the charset its code carries (choe).
#pragma once

#include "chartd/request/ChartRequest.hpp"

#include <string>
#include <string_view>

namespace tilemint::chartd {

// Converts UTF-8 text to the charset asked for by choe. UTF-8 is passed through unchecked, byte for
// byte. Refused (400, chl) when the text is not valid UTF-8 or holds a character the target charset
// lacks; throws std::runtime_error (with iconv's reason) if iconv itself fails, and std::bad_alloc.
OrRefusal<std::string> ConvertCharset(std::string_view utf8, Charset charset);

}  // namespace tilemint::chartd
