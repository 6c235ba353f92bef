#pragma once
// A decoded picture as the image the screen draws as it is.

#include "platform/Png.hpp"

#include <QImage>
#include <QSize>

namespace tilemint {

// picture's pixels, exactly, as a QImage of the same size: RGB32 for grey pictures, the form the window
// system paints without converting it, and ARGB32 for colour ones (Rgba8). A picture of no pixels gives a
// null image. Throws OutOfMemoryError when the image cannot be had.
QImage ToImage(const Picture& picture);

// The same for picture's top-left part (of any size; cut to the picture's own): the part's pixels alone are
// converted. An empty part gives a null image.
QImage ToImage(const Picture& picture, QSize part);

}  // namespace tilemint
