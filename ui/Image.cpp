/*
 * Holds one decoded picture and derives from it whatever the screen, the clipboard or a drag
 * needs. Setting or resizing recomputes the cached part that painting draws, so a paint does no
 * conversion. Copying and dragging both build their data afresh from the full decoded picture, so
 * what leaves the window is not clipped to the area. The enabled state of the two actions and the
 * accessible name change together with the picture held.
 */
#include "ui/Image.hpp"

#include "ui/Accessible.hpp"
#include "ui/PictureImage.hpp"

#include "platform/Errors.hpp"
#include "platform/PngEncode.hpp"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDrag>
#include <QGuiApplication>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>

#include <cstdint>
#include <new>
#include <utility>
#include <vector>

namespace tilemint {
namespace {

// Largest size of the picture's thumbnail that follows the pointer while it is dragged.
constexpr QSize DragPreviewSize(96, 96);

const QString NoPictureName = QStringLiteral("No picture");

// Keys that open the image area's menu from anywhere in the window: the menu key, and Shift+F10 for
// keyboards without one.
const QList<QKeySequence> MenuKeys{QKeySequence(Qt::Key_Menu), QKeySequence(Qt::SHIFT | Qt::Key_F10)};
const QKeySequence CopyPictureKey(Qt::CTRL | Qt::SHIFT | Qt::Key_C);

// An action of the image area whose keys work wherever the focus is in the window, and show in its menu.
QAction* WindowAction(const QString& text, const QList<QKeySequence>& keys, QWidget* owner) {
    auto* action = new QAction(text, owner);
    action->setShortcuts(keys);
    action->setShortcutContext(Qt::WindowShortcut);
    action->setShortcutVisibleInContextMenu(true);
    // A shortcut works only once its action is added to a widget; the parent given above merely
    // owns it.
    owner->addAction(action);
    return action;
}

}  // namespace

TImage::TImage(QWidget* parent)
        : QWidget(parent),
          CopyPictureAction(WindowAction(QStringLiteral("Copy Picture"), {CopyPictureKey}, this)),
          SavePictureAction(
              WindowAction(QStringLiteral("Save Picture\u2026"), QKeySequence::keyBindings(QKeySequence::Save), this)) {
    InstallAccessibleFactory();
    CopyPictureAction->setEnabled(false);
    SavePictureAction->setEnabled(false);
    connect(CopyPictureAction, &QAction::triggered, this, &TImage::CopyPicture);
    // Kept out of the menu itself, and never disabled, so the menu opens on an empty area too,
    // with both items greyed.
    QAction* menuKeys = WindowAction(QString(), MenuKeys, this);
    connect(menuKeys, &QAction::triggered, this, [this] { PopUpMenu(rect().center()); });
    setAccessibleName(NoPictureName);
}

// Clearing first means that an empty or failed picture leaves the actions disabled and the name
// reset; only success enables them again.
void TImage::SetPicture(tilemint::Picture decoded, const QString& description) {
    ClearPicture();
    if (decoded.Width == 0 || decoded.Height == 0) return;
    decoded_ = std::move(decoded);
    try {
        // ShownPart reads decoded_, so that is set first and taken back if this throws.
        shown_ = ShownPart();
    } catch (...) {
        decoded_.reset();
        throw;
    }
    CopyPictureAction->setEnabled(true);
    SavePictureAction->setEnabled(true);
    setAccessibleName(description);
    update();
}

void TImage::ClearPicture() {
    decoded_.reset();
    shown_ = QImage();
    CopyPictureAction->setEnabled(false);
    SavePictureAction->setEnabled(false);
    setAccessibleName(NoPictureName);
    update();
}

QImage TImage::ShownPart() const {
    if (!decoded_) return {};
    const QImage part = ToImage(*decoded_, size());
    // Drawn in the form the screen takes: another would be converted at every paint, on a pool of threads
    // started for the purpose. An opaque RGB32 part is kept as it is.
    if (part.isNull() || part.format() == QImage::Format_RGB32) return part;
    QImage shown =
        part.convertToFormat(part.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    // The part was not null before the conversion, so a null result means memory ran out.
    if (shown.isNull()) throw OutOfMemoryError();
    return shown;
}

void TImage::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (!decoded_) return;
    try {
        // The part depends on the area's size: growing may uncover pixels the old part lacks. An
        // Error is caught here because Qt does not support exceptions leaving an event handler.
        shown_ = ShownPart();
    } catch (const Error&) {
        ClearPicture();
    }
}

QImage TImage::Picture() const {
    return decoded_ ? ToImage(*decoded_) : QImage();
}

std::unique_ptr<QMimeData> TImage::PictureMimeData() const {
    if (!decoded_) return nullptr;
    QImage picture;
    try {
        picture = ToImage(*decoded_);
    } catch (const Error&) {
        return nullptr;
    }
    auto mime = std::make_unique<QMimeData>();
    // The same encoder as a saved picture's.
    try {
        const std::vector<std::uint8_t> png = EncodePng(*decoded_);
        // The bytes are copied, as png ends with this block. If encoding fails, the image alone is
        // still offered.
        mime->setData(QStringLiteral("image/png"),
                      QByteArray(reinterpret_cast<const char*>(png.data()), static_cast<qsizetype>(png.size())));
    } catch (const Error&) {}
    mime->setImageData(picture);
    return mime;
}

void TImage::CopyPicture() {
    // The clipboard takes ownership of the data.
    if (std::unique_ptr<QMimeData> mime = PictureMimeData()) QGuiApplication::clipboard()->setMimeData(mime.release());
}

void TImage::paintEvent(QPaintEvent*) {
    if (shown_.isNull()) return;
    QPainter painter(this);
    painter.drawImage(QPoint(0, 0), shown_);
}

void TImage::PopUpMenu(QPoint at) {
    // The actions belong to the area, so they outlive this menu.
    QMenu menu(this);
    menu.addAction(CopyPictureAction);
    menu.addAction(SavePictureAction);
    menu.exec(mapToGlobal(at));
}

void TImage::contextMenuEvent(QContextMenuEvent* event) {
    PopUpMenu(event->pos());
}

void TImage::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) pressedAt_ = event->position().toPoint();
    QWidget::mousePressEvent(event);
}

void TImage::mouseMoveEvent(QMouseEvent* event) {
    // Distance is horizontal plus vertical travel: with a start distance of 10, moving 6 across
    // and 3 down is still a click, 6 and 4 a drag.
    if (!(event->buttons() & Qt::LeftButton) || !decoded_ ||
        (event->position().toPoint() - pressedAt_).manhattanLength() < QApplication::startDragDistance())
        return;
    std::unique_ptr<QMimeData> mime = PictureMimeData();
    if (!mime) return;
    // A 300x150 picture gives a 96x48 preview.
    const QPixmap preview =
        QPixmap::fromImage(qvariant_cast<QImage>(mime->imageData()).scaled(DragPreviewSize, Qt::KeepAspectRatio));
    // Not deleted here: Qt disposes of the drag object after exec, and the drag owns its data.
    auto* drag = new QDrag(this);
    drag->setMimeData(mime.release());
    drag->setPixmap(preview);
    drag->exec(Qt::CopyAction);
}

}  // namespace tilemint
