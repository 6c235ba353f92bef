// Writing the PNG picture straight into the buffer that is sent.
#pragma once

#include "chartd/symbol/Render.hpp"

#include <string>

namespace tilemint::chartd {

// Appends to out the PNG file WritePng(symbol, layout, dark, light) returns, byte for byte, with no
// copy between. Throws std::bad_alloc.
void AppendPng(std::string& out, const QrSymbol& symbol, const Layout& layout, Colour dark = Black,
               Colour light = White);

}  // namespace tilemint::chartd
