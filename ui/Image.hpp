#pragma once
// The window's image area, TImage.

#include "platform/Png.hpp"

#include <QImage>
#include <QString>
#include <QWidget>

#include <memory>
#include <optional>

class QAction;
class QMimeData;

namespace tilemint {

// The image area: draws its picture at the picture's own size from its top-left corner, clipped at its
// own edges, never scaled; draws nothing at all (the parent's colour shows) while it holds no picture.
// It keeps the picture once, as decoded, and beside it only the part it draws, in the form the screen takes.
// Screen readers see it as an image named by the description given with the picture, or "No picture".
// The picture can be copied or saved from its context menu, whose items show their keys, and dragged out,
// at its own size, as "image/png". The keys of both items, and the menu key and Shift+F10 that open the
// menu, work wherever the focus is in the window.
class TImage : public QWidget {
    Q_OBJECT

public:
    explicit TImage(QWidget* parent = nullptr);

    // The picture held, at its own size, made afresh from Decoded(): a null QImage when empty. Throws
    // OutOfMemoryError when the image cannot be had.
    QImage Picture() const;
    // The picture held as it was decoded; null when empty.
    const tilemint::Picture* Decoded() const noexcept { return decoded_ ? &*decoded_ : nullptr; }
    // Takes decoded (a picture of any size; one of no pixels leaves the area empty) and description, its
    // accessible name, and repaints. Throws OutOfMemoryError when the part to draw cannot be had; the area is
    // then empty.
    void SetPicture(tilemint::Picture decoded, const QString& description);
    void ClearPicture();

    // The picture held, at its own size, as clipboard and drag data: "image/png" (the PNG bytes) and an
    // image, both made for the call. Null while the area is empty or when memory for the image runs out;
    // without "image/png" if the PNG cannot be written.
    std::unique_ptr<QMimeData> PictureMimeData() const;

    // Opens the context menu with its top-left corner at the point at, in the area's coordinates; returns when
    // it closes.
    void PopUpMenu(QPoint at);

    // "Copy Picture", Ctrl+Shift+C: puts PictureMimeData on the clipboard. Enabled only while a picture is held.
    QAction* const CopyPictureAction;
    // "Save Picture…", the platform's Save key (Ctrl+S): its owner saves Decoded(). Enabled only while a
    // picture is held.
    QAction* const SavePictureAction;

protected:
    void paintEvent(QPaintEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void CopyPicture();
    QImage ShownPart() const;

    std::optional<tilemint::Picture> decoded_;
    QImage shown_;  // the part of decoded_ inside the area, as it is drawn
    QPoint pressedAt_;
};

}  // namespace tilemint
