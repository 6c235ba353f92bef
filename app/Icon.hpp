#pragma once
// The program's own icon, built into the program so that it needs neither an icon theme nor an SVG reader.

#include <QIcon>

namespace tilemint {

// The icon in its PNG renditions of 16, 32, 48, 64, 128 and 256 pixels square, read from the program's
// embedded resources when a size is first drawn. Never null; needs a QGuiApplication.
QIcon WindowIcon();

}  // namespace tilemint
