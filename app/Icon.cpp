#include "app/Icon.hpp"

#include "platform/Png.hpp"
#include "platform/ResponseBuffer.hpp"
#include "ui/PictureImage.hpp"

#include <QApplication>
#include <QEvent>
#include <QMetaObject>
#include <QObject>
#include <QPixmap>
#include <QResource>
#include <QString>

#include <exception>
#include <span>

namespace tilemint {

QIcon WindowIcon() {
    // Decoded here rather than through QImageReader, which first reads the metadata of every image format
    // plugin installed: most of the icon's cost at start-up.
    QIcon icon;
    for (const int size : WindowIconSizes) {
        const QByteArray png =
            QResource(QStringLiteral(":/tilemint/icons/tilemint-%1.png").arg(size)).uncompressedData();
        ResponseBuffer bytes(
            std::span(reinterpret_cast<const std::uint8_t*>(png.constData()), static_cast<std::size_t>(png.size())));
        icon.addPixmap(QPixmap::fromImage(ToImage(DecodePng(bytes))));
    }
    return icon;
}

namespace {

class FirstPaintWatch final : public QObject {
public:
    using QObject::QObject;

    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint && !seen_) {
            seen_ = true;
            // Queued, so that the frame being painted reaches the screen first.
            QMetaObject::invokeMethod(this, &FirstPaintWatch::SetIcon, Qt::QueuedConnection);
        }
        return false;
    }

private:
    void SetIcon() {
        try {
            QApplication::setWindowIcon(WindowIcon());
        } catch (const std::exception&) {}  // nothing may pass into the event loop; the icon stays unset
        deleteLater();
    }

    bool seen_ = false;
};

}  // namespace

void SetWindowIconAfterFirstPaint() {
    qApp->installEventFilter(new FirstPaintWatch(qApp));
}

}  // namespace tilemint
