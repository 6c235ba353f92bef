#pragma once
// The program's own icon, built into the program so that it needs neither an icon theme nor an SVG reader.

#include <QIcon>

namespace tilemint {

// The sizes of the window's icon, in pixels square. The window system scales from these; larger renditions
// are installed with the desktop entry. The window system is sent every one at once.
inline constexpr int WindowIconSizes[] = {16, 32, 48, 64};

// The icon in its PNG renditions of WindowIconSizes, read from the program's embedded resources by this
// call. Never null; needs a QGuiApplication. Throws PngError only for renditions damaged in the build.
QIcon WindowIcon();

// Makes WindowIcon the application's window icon once the first widget has painted, and before the next
// events are handled: no first frame waits for it. Renditions damaged in the build leave the icon unset.
// Call once, with a QApplication.
void SetWindowIconAfterFirstPaint();

}  // namespace tilemint
