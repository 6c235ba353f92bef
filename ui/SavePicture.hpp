#pragma once
// Saving the picture shown to a file the user picks.

#include "platform/Png.hpp"

#include <QString>

#include <functional>

class QWidget;

namespace tilemint {

// Name the save dialog suggests.
inline constexpr const char* SaveFileName = "QR code.png";

// The file the save dialog starts at: SaveFileName in the user's Pictures folder, or in the home folder when
// there is no Pictures folder.
QString DefaultSavePath();

// Asks where to save picture, in a modal save dialog (the platform's own where it has one) over parent that
// starts at DefaultSavePath and offers PNG files, then writes the picture there as PNG, at its own size,
// replacing the file only once the whole picture is written (ReplaceFile). Choosing nothing does nothing. A
// failure to write is handed to showMessage as "The picture could not be saved as “PATH”: REASON.", REASON
// being the system's own text (memory running out, or a picture that cannot be encoded, as that error's
// text); nothing is left of a file not wholly written.
void SavePictureAs(QWidget* parent, const Picture& picture,
                   const std::function<void(QWidget* parent, const QString& text)>& showMessage);

}  // namespace tilemint
