// Where a chart is drawn: on the I/O thread that read its request, or on the render pool. The hop to
// the pool and back costs some 16 µs, and a render on an I/O thread holds up that thread's other
// connections; so a render goes to the pool only when it would take longer than RenderBudgetNs.
#pragma once

#include "chartd/request/Query.hpp"

#include <cstddef>

namespace tilemint::chartd {

enum class RenderPlace { IoThread, Pool };

// The longest render answered on an I/O thread, in nanoseconds: about what the largest one answered
// there before took (61 modules in a picture 400 pixels wide).
inline constexpr long RenderBudgetNs = 75'000;

// Where a picture of `format` with a symbol of `modules` modules a side (21..177, or more for an
// estimate past the largest symbol) and width × height pixels (1..MaxSide each) is drawn, by its
// measured cost: about 5 ns a module squared for the symbol (encoding, the mask choice), and for the
// picture its format's Cost (formats/Formats.hpp). Never fails.
RenderPlace PlaceRender(ChartFormat format, int modules, int width, int height) noexcept;

// The modules a side of the smallest symbol whose byte mode holds `bytes` bytes at level: the most a
// text of that many bytes takes, as the other modes take less and converting UTF-8 to Latin-1 or
// Shift_JIS shortens it. 178 (one step past the largest) when no symbol holds it.
int ModulesForBytes(std::size_t bytes, EcLevel level) noexcept;

}  // namespace tilemint::chartd
