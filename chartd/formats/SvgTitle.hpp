// The accessible name of an SVG picture: the text of its <title>.
#pragma once

#include <string>
#include <string_view>

namespace tilemint::chartd {

// The title of the picture of data (the request's chl, UTF-8), as UTF-8 ready for XML character
// data: the name the window gives its picture (base::PictureName: "QR code: " and the text folded
// and cut at 40 UTF-16 code units), or "QR code" alone for a text that LooksLikeSecret, which must
// not be copied into the markup. Bytes that are not UTF-8, and characters XML 1.0 does not allow,
// become U+FFFD; &, <, > and " are written as entities. Throws std::bad_alloc only.
std::string SvgTitle(std::string_view data);

}  // namespace tilemint::chartd
